"""Random sequences of the Python API, checked after every step.

A hypothesis state machine drives table builders through chained operations,
joins, column imports, unions, group-bys, detach, forks (with joined
branches), partitions (with a remaining branch), unpivots and breakdowns.
After every step, for every live builder:

- nothing crashed, and `build_json()` is valid JSON;
- `list_current_columns()` equals the output columns of the graph's last
  Table node, computed here from the JSON alone;
- every [node, column] reference, every join input and every node that a
  GroupBy, Fork, Union or Unpivot reads names a node of the same graph.

A join whose suffix would clash again must refuse with ValueError and leave
both builders exactly as they were.
"""

from __future__ import annotations

import json
import os

from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule

import _quelt_rs as q

# One definition per source column name, so that equal names always mean the
# same column (source columns that differ but share a name are refused).
CATALOG = {
    "a": ("Int", "sales", "a"),
    "b": ("String", "sales", "b"),
    "c": ("Float", "sales", "c"),
    "k": ("Int", "dims", "k"),
    "d": ("String", "dims", "d"),
}
NAMES = st.sampled_from(["a", "b", "c", "k", "d", "x", "a_r", "b_r", "y"])
SUFFIXES = st.sampled_from(["_r", "_s", "_r"])
MODES = st.sampled_from(["Left", "Inner", "Full", "Right", "Semi", "Anti", "Cross"])
RESERVED = {"__LEFT__", "__RIGHT__"}


def source(name):
    data_type, view, projection = CATALOG[name]
    return q.sql_column(name, data_type, view, projection)


def ref_column(ref):
    return ref if isinstance(ref, str) else ref[1]


def table_output_columns(spec):
    """Output column names of a Table spec: value nodes, then its operations."""
    columns = []
    for ref in spec["value_nodes"]:
        name = ref_column(ref)
        if name not in columns:
            columns.append(name)
    for op in spec["table_operations"]:
        if not isinstance(op, dict):
            continue
        ((kind, payload),) = op.items()
        if kind == "Select":
            columns = [name for name, _ in payload]
        elif kind == "WithColumns":
            for name, _ in payload:
                columns = [c for c in columns if c != name] + [name]
        elif kind == "WithRowNumber":
            columns.append(payload[0])
    return columns


def is_pair(value):
    return isinstance(value, list) and len(value) == 2 and all(isinstance(v, str) for v in value)


def node_refs(value, found):
    """Collects every {"Node": ref} below `value`."""
    stack = [value]
    while stack:
        v = stack.pop()
        if isinstance(v, dict):
            if "Node" in v and len(v) == 1 and (isinstance(v["Node"], str) or is_pair(v["Node"])):
                found.append(v["Node"])
            else:
                stack.extend(v.values())
        elif isinstance(v, list):
            stack.extend(v)


def aggregation_refs(aggregation, found):
    ((_, payload),) = aggregation.items()
    if isinstance(payload, str) or is_pair(payload):
        found.append(payload)
    elif isinstance(payload, list):
        found.extend(payload)
    elif isinstance(payload, dict):
        found.extend(payload.values())


def graph_refs(node):
    """The references of one node: (column references, node names it reads)."""
    spec = node["spec"]
    kind = spec["type"]
    refs, inputs = [], []
    node_refs(spec, refs)
    if kind in ("Table", "Fork"):
        refs.extend(spec["value_nodes"])
    elif kind == "Join":
        inputs += [spec["left"], spec["right"]]
    elif kind == "GroupBy":
        refs.extend(spec["attributes"])
        for aggregation in spec["value_nodes"]:
            aggregation_refs(aggregation, refs)
    elif kind == "Union":
        for key in ("inputs", "nodes", "tables"):
            inputs.extend(spec.get(key) or [])
    elif kind == "Unpivot":
        refs.extend(spec["retained_columns"])
        for mapping in spec["column_mappings"]:
            source_ref = mapping["source"]
            if isinstance(source_ref, dict) and "ByName" in source_ref:
                refs.append(source_ref["ByName"])
    return refs, inputs


def check_graph(builder, dangling=frozenset()):
    """`dangling`: tables left behind by detach, which a graph may read without holding."""
    text = builder.build_json()
    graph = json.loads(text)
    assert isinstance(graph, list) and graph
    names = {node["name"] for node in graph}
    for node in graph:
        refs, inputs = graph_refs(node)
        for ref in refs:
            if is_pair(ref) and ref[0] not in RESERVED:
                assert ref[0] in names or ref[0] in dangling, f"{node['name']} reads {ref} of no node"
        for name in inputs:
            assert name in names, f"{node['name']} reads missing node {name}"
    last = graph[-1]
    assert last["spec"]["type"] == "Table"
    assert builder.list_current_columns() == table_output_columns(last["spec"])
    return text


def condition_on(columns, literal):
    name = columns[0] if columns else "a"
    return q.col(name) > q.lit_int(literal)


class ApiMachine(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        # Two tables that share the column a, one of them with a column a_r
        # already, so that joins often meet a suffix that clashes again.
        self.builders = [
            q.TableBuilder([source("a"), source("b"), source("c")]).with_column("a_r", q.col("a")),
            q.TableBuilder([source("a"), source("k"), source("d")]),
        ]
        self.detached = set()
        self.serial = 0

    def fresh_name(self, prefix):
        # Names given by the caller are used as they are: two tables given one
        # name would be one node of the graph, so each gets its own.
        self.serial += 1
        return f"{prefix}{self.serial}"

    def pick(self, index):
        return self.builders[index % len(self.builders)]

    @rule(columns=st.lists(st.sampled_from(sorted(CATALOG)), min_size=1, max_size=4, unique=True))
    def new_table(self, columns):
        if len(self.builders) < 6:
            self.builders.append(q.TableBuilder([source(c) for c in columns]))

    @rule(i=st.integers(0, 5), literal=st.integers(-5, 5))
    def filter(self, i, literal):
        b = self.pick(i)
        b.filter(condition_on(b.list_current_columns(), literal))

    @rule(i=st.integers(0, 5), name=NAMES, descending=st.booleans())
    def sort(self, i, name, descending):
        self.pick(i).sort([{"column": name, "sort_direction": "desc" if descending else "asc"}])

    @rule(i=st.integers(0, 5), n=st.integers(0, 100))
    def limit_offset(self, i, n):
        self.pick(i).limit(n).offset(n // 2)

    @rule(i=st.integers(0, 5), name=NAMES, other=NAMES)
    def with_column(self, i, name, other):
        self.pick(i).with_column(name, q.col(other) + q.lit_int(1))

    @rule(i=st.integers(0, 5), name=NAMES)
    def with_row_number(self, i, name):
        self.pick(i).with_row_number(name)

    @rule(i=st.integers(0, 5), old=NAMES, new=NAMES)
    def rename(self, i, old, new):
        self.pick(i).rename(old, new)

    @rule(i=st.integers(0, 5), names=st.lists(NAMES, max_size=2))
    def drop(self, i, names):
        self.pick(i).drop(names)

    @rule(i=st.integers(0, 5), data=st.data())
    def select_columns(self, i, data):
        b = self.pick(i)
        current = b.list_current_columns()
        if current:
            b.select_columns(data.draw(st.lists(st.sampled_from(current), min_size=1, max_size=3)))

    def passed_on(self, *builders):
        """Builders that a join or union copied into another graph go on as copies under a new
        name: changed later under their old one, they would give that graph's name to a different
        table, which building refuses (tests/python/test_graph_faults.py).  copy() draws a new
        name unless the name was given, as here by fresh_name."""
        for k, live in enumerate(self.builders):
            if any(live is b for b in builders):
                copy = live.copy()
                if copy.current_table_name() == live.current_table_name():
                    copy.set_table_name(self.fresh_name("renamed"))
                self.builders[k] = copy

    def refused_or_done(self, call, *builders):
        """Runs a join-like call; a refused suffix must leave every builder as it was."""
        before = [b.build_json() for b in builders]
        try:
            call()
        except ValueError as e:
            message = str(e)
            assert "suffix" in message
            assert [b.build_json() for b in builders] == before

    @rule(i=st.integers(0, 5), j=st.integers(0, 5), mode=MODES, suffix=SUFFIXES)
    def join(self, i, j, mode, suffix):
        left, right = self.pick(i), self.pick(j)
        if left is right:
            return
        key_left = (left.list_current_columns() or ["a"])[0]
        key_right = (right.list_current_columns() or ["a"])[0]
        on = [] if mode == "Cross" else [(q.col(key_left), q.col(key_right))]
        self.refused_or_done(lambda: left.join(right, mode, on, suffix), left, right)
        self.passed_on(right)

    @rule(i=st.integers(0, 5), j=st.integers(0, 5), name=NAMES)
    def with_columns_from(self, i, j, name):
        left, right = self.pick(i), self.pick(j)
        if left is right or not right.list_current_columns():
            return
        column = right.list_current_columns()[0]
        key = (left.list_current_columns() or ["a"])[0]
        self.refused_or_done(
            lambda: left.with_columns_from(right, [(name, q.col(column))], "Left", [(q.col(key), q.col(column))]),
            left,
            right,
        )
        self.passed_on(right)

    @rule(i=st.integers(0, 5), data=st.data())
    def group_by(self, i, data):
        b = self.pick(i)
        current = list(dict.fromkeys(b.list_current_columns()))
        if len(current) < 2:
            return
        key = data.draw(st.sampled_from(current))
        value = data.draw(st.sampled_from([c for c in current if c != key]))
        function = data.draw(st.sampled_from(["sum", "avg", "median", "unique"]))
        b.group_by(key, [(value, function)])

    @rule(i=st.integers(0, 5))
    def detach(self, i):
        b = self.pick(i)
        self.detached.add(b.current_table_name())
        b.detach(self.fresh_name("detached"))

    @rule(indices=st.lists(st.integers(0, 5), min_size=1, max_size=3, unique=True))
    def union(self, indices):
        chosen = list({id(b): b for b in (self.pick(i) for i in indices)}.values())
        result = q.TableBuilder.union(chosen)
        self.passed_on(*chosen)
        self.builders.append(result)
        if len(self.builders) > 6:
            self.builders.pop(0)

    @rule(i=st.integers(0, 5), branches=st.integers(1, 3), join=st.booleans(), suffix=SUFFIXES)
    def fork(self, i, branches, join, suffix):
        b = self.pick(i)
        context = b.fork()
        for n in range(branches):
            branch = context.add_branch()
            branch.with_column(f"x{n}", q.lit_int(n))
            context = branch.finish_branch()
        if join and branches >= 2:
            try:
                context.join_branches(0, 1, "Left", [(q.col("a"), q.col("a"))], suffix)
            except ValueError as e:
                message = str(e)
                assert "suffix" in message
        assert context.union() is b

    @rule(i=st.integers(0, 5), literals=st.lists(st.integers(-3, 3), max_size=2), remaining=st.booleans())
    def partition(self, i, literals, remaining):
        b = self.pick(i)
        current = b.list_current_columns()
        context = b.partition()
        for n, literal in enumerate(literals):
            branch = context.create_branch(condition_on(current, literal))
            branch.with_column(f"p{n}", q.lit_int(n))
            context = branch.finish_branch()
        if remaining or not literals:
            context = context.branch_remaining().finish_branch()
        assert context.union() is b

    @rule(i=st.integers(0, 5), data=st.data())
    def unpivot(self, i, data):
        b = self.pick(i)
        current = list(dict.fromkeys(b.list_current_columns()))
        if len(current) < 2:
            return
        retained = data.draw(st.sampled_from(current))
        unpivot = b.unpivot_builder()
        unpivot.add_retained_column(retained)
        for column in current:
            if column != retained:
                unpivot.add_column_mapping(column, "value")
        unpivot.with_write_unpivoted_column_name("variable")
        self.builders[self.builders.index(b)] = unpivot.into_table()

    @rule(i=st.integers(0, 5), data=st.data())
    def breakdown(self, i, data):
        b = self.pick(i)
        current = list(dict.fromkeys(b.list_current_columns()))
        if len(current) < 2:
            return
        keys = data.draw(st.lists(st.sampled_from(current), min_size=1, max_size=2, unique=True))
        values = [c for c in current if c not in keys]
        if not values:
            return
        sort_level_1 = ((1, 1), {"type": "sort", "by": [{"column": values[0], "sort_direction": "desc"}]})
        operations = data.draw(st.sampled_from([None, {"type": "limit", "limit": 2}, sort_level_1]))
        builder = b.breakdown(self.fresh_name("bd"), keys, [(values[0], "sum")], level_operations=operations)
        # A scalar column may not take the name of a grouping key or of an aggregation's column.
        builder.add_scalar_column("flag" if "flag" not in (*keys, values[0]) else self.fresh_name("flag"), True)
        self.builders[self.builders.index(b)] = builder.to_table_builder()

    @precondition(lambda self: self.builders)
    @invariant()
    def graphs_are_consistent(self):
        for b in self.builders:
            check_graph(b, self.detached)


ApiMachine.TestCase.settings = settings(
    max_examples=int(os.environ.get("QUELT_STATEFUL_EXAMPLES", "60")),
    stateful_step_count=15,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much],
)
TestApiStateMachine = ApiMachine.TestCase
