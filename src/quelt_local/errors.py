"""The one error type of the local engine."""

from __future__ import annotations

import difflib
import re
from collections.abc import Iterable

# Node names the builders make up: a prefix, "@" and seven random letters and digits.
GENERATED = re.compile(r"@[A-Za-z0-9]{7}$")
NAME_HINT = "set_table_name gives a table a name of yours for messages"


def generated(name: str) -> bool:
    """Whether a node's name was made up by the builder (`tbl_from_source_nodes_@uyJihYx`)."""
    return GENERATED.search(name) is not None


class GraphError(ValueError):
    """A graph that cannot be computed here: names the node, its kind and the reason.

    `node` and `kind` are None where the fault is not tied to one node (the
    graph text itself, an unknown target). A node with a generated name is followed by
    the hint that naming tables makes such messages readable.
    """

    def __init__(self, reason: str, node: str | None = None, kind: str | None = None):
        self.reason = reason
        self.node = node
        self.kind = kind
        if node is None:
            text = reason
        elif kind is None:
            text = f"node '{node}': {reason}"
        else:
            text = f"node '{node}' ({kind}): {reason}"
        if node is not None and generated(node):
            text += f" ({NAME_HINT})"
        super().__init__(text)


def closest(name: str, candidates: Iterable[str]) -> str | None:
    matches = difflib.get_close_matches(name, list(candidates), n=1, cutoff=0.6)
    return matches[0] if matches else None


def unknown(what: str, name: str, candidates: Iterable[str]) -> str:
    """'unknown column 'amout'; columns: amount, region; closest: 'amount''"""
    candidates = list(candidates)
    text = f"unknown {what} '{name}'"
    listing = ", ".join(candidates[:50]) + (", …" if len(candidates) > 50 else "")
    text += f"; there are: {listing}" if candidates else "; there are none"
    near = closest(name, candidates)
    if near is not None:
        text += f"; closest: '{near}'"
    return text
