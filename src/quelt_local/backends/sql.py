"""The typed plan compiled into one SQL query: a common table expression per node.

The query's syntax tree is built with SQLGlot (never by formatting strings), so the same
tree can be rendered in several dialects. Each node becomes a CTE named after it whose
columns are the node's output columns, followed by its ordinal columns: where the
documented meaning depends on row order (sources in view order, join and union order,
stable sorts, row numbers, first and last), the order is carried explicitly by those
columns, compared one after the other, ascending, nulls last. The final SELECT orders
the target's rows by them.

What a backend supplies: the relations its sources are read from (`Sources`), and the
dialect the tree is rendered in.
"""

from __future__ import annotations

import functools
import itertools
import re
import unicodedata
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass, field, fields
from typing import Any, NoReturn, TypeGuard

import polars as pl
from sqlglot import exp

from ..errors import GraphError
from ..plan import A, Agg, C, E, Expr, M, N, Node, Op, Record, Ref, RuleSet, S, V, aggregation_ref, walk
from ..types import BOOL, DATE, DATETIME, FLOAT, INT, NULL, STRING, TIMES, Scope, join_layout, unify, unpivot_attributes
from . import Prepared, portable_regex, unequal_rows

SQL_TYPES = {
    INT: "BIGINT",
    FLOAT: "DOUBLE",
    STRING: "VARCHAR",
    BOOL: "BOOLEAN",
    DATE: "DATE",
    DATETIME: "TIMESTAMP",
    NULL: "INTEGER",
}
ORD = "__quelt_o"
# The compiler's own column and relation names start with these (compared case-folded, as the engines
# compare names); a user's name there is given another name in the query.
OWN_PREFIXES = ("__quelt", "quelt_")


def folded(name: str) -> str:
    """A name as DuckDB and Spark compare names, without regard to case; folded further than either
    folds (Java takes the dotless and the dotted capital i for 'i'), so that two names one engine takes for the
    same fold alike."""
    return "".join(c for c in name.upper().lower().casefold() if not unicodedata.combining(c))


def query_name(name: str, prefix: str) -> str:
    """What the query calls a user's relation or column (before numbering): its own name, or `prefix` and
    the name where it is empty (no engine reads that), lies where the compiler's own names do, or holds
    '${' (which Spark replaces in a query's text)."""
    if name and not folded(name).startswith(OWN_PREFIXES) and "${" not in name:
        return name
    return prefix + name.replace("${", "$_{")


def untaken(base: str, taken: set[str]) -> str:
    """`base`, or `base` numbered, whichever is first not in `taken` (folded); it is taken then."""
    candidate, n = base, 0
    while folded(candidate) in taken:
        n += 1
        candidate = f"{base}__{n}"
    taken.add(folded(candidate))
    return candidate


def ident(name: str) -> exp.Identifier:
    return exp.to_identifier(name, quoted=True)


def col(name: str, table: str | None = None) -> exp.Column:
    return exp.Column(this=ident(name), table=ident(table) if table is not None else None)


def lit(value: Any) -> exp.Expr:
    if value is None:
        return exp.Null()
    if isinstance(value, bool):
        return exp.Boolean(this=value)
    if isinstance(value, (int, float)):
        return exp.Literal.number(value)
    return exp.Literal.string(value)


# Errors the query raises on purpose carry this mark, the node and its kind, so that they are
# reported as that node's GraphError.
MARK = "quelt-node\x1f"


def node_error(node: Node, reason: exp.Expr) -> exp.Expr:
    """An expression that fails the query with a GraphError of `node` whose reason is `reason` (text)."""
    return fn("error", exp.DPipe(this=lit(f"{MARK}{node.name}\x1f{node.kind}\x1f"), expression=reason))


def cast(e: exp.Expr, type_name: str) -> exp.Cast:
    return exp.Cast(this=e, to=exp.DataType.build(SQL_TYPES[type_name]))


def typed_null(type_name: str) -> exp.Expr:
    return cast(exp.Null(), type_name)


def fn(name: str, *args: exp.Expr) -> exp.Anonymous:
    """A function call rendered as written in every dialect."""
    return exp.Anonymous(this=name, expressions=list(args))


def escaped(text: exp.Expr, escapes: tuple[tuple[str, str], ...]) -> exp.Expr:
    """`text` with each (character, escape) pair replaced in order: in Python for a text literal, else by the query."""
    if isinstance(text, exp.Literal) and text.is_string:
        value = text.this
        for character, escape in escapes:
            value = value.replace(character, escape)
        return lit(value)
    for character, escape in escapes:
        text = fn("replace", text, lit(character), lit(escape))
    return text


def concat(*parts: exp.Expr) -> exp.Expr:
    joined = parts[0]
    for part in parts[1:]:
        joined = exp.DPipe(this=joined, expression=part)
    return joined


def paren(e: exp.Expr) -> exp.Paren:
    return exp.Paren(this=e)


# Operators the generator writes as their operands are nested, without parentheses of its own.
OPERATORS = (exp.Binary, exp.Unary, exp.Between, exp.In)


def _operator(e: object) -> TypeGuard[exp.Expr]:
    return isinstance(e, OPERATORS) and not isinstance(e, (exp.Paren, exp.Dot))


def parenthesised(tree: exp.Expr) -> exp.Expr:
    """`tree` (changed in place) with every operand that is itself an operator in parentheses, so that
    the text keeps the tree's nesting whatever the precedence of the operators in a dialect
    (`NOT (a = b) IS NULL` would read as `NOT ((a = b) IS NULL)`, `a > 1 = b > 1` as a chain)."""
    for node in list(tree.walk()):
        if _operator(node):
            for key in ("this", "expression", "low", "high"):
                operand = node.args.get(key)
                if _operator(operand):
                    node.set(key, paren(operand))
    return tree


def ordered(e: exp.Expr, descending: bool = False, nulls_last: bool = True) -> exp.Ordered:
    return exp.Ordered(this=e, desc=descending, nulls_first=not nulls_last)


def window(e: exp.Expr, partition: Sequence[exp.Expr] = (), order: Sequence[exp.Ordered] = ()) -> exp.Window:
    return exp.Window(
        this=e,
        partition_by=list(partition) or None,
        order=exp.Order(expressions=list(order)) if order else None,
        over="OVER",
    )


def case(whens: Sequence[tuple[exp.Expr, exp.Expr]], default: exp.Expr | None) -> exp.Case:
    c = exp.Case()
    for condition, then in whens:
        c = c.when(condition, then)
    return c.else_(default) if default is not None else c


def _window_place(w: exp.Window) -> tuple[exp.Select | None, bool, str]:
    """The SELECT a window is computed in, whether SQL refuses it where it stands (inside another window
    or an aggregate, or in a clause evaluated before windows), and the SELECT's clause holding it."""
    node: exp.Expr = w
    refused = False
    while node.parent is not None and not isinstance(node.parent, exp.Select):
        refused = refused or isinstance(node.parent, (exp.Window, exp.AggFunc))
        node = node.parent
    clause = node.arg_key or ""
    refused = refused or clause in ("where", "group", "having", "joins", "qualify")
    return (node.parent if isinstance(node.parent, exp.Select) else None), refused, clause


def _within(e: exp.Expr, outer: exp.Expr) -> bool:
    """Whether `e` stands inside `outer` (not `outer` itself)."""
    parent = e.parent
    while parent is not None and parent is not outer:
        parent = parent.parent
    return parent is not None


def star_except(table: str | None = None) -> exp.Star:
    return exp.Star()


@dataclass
class Rel:
    """A relation of the query: a CTE (or source) name, its output columns in order, its ordinal columns."""

    name: str
    columns: list[str]
    ords: list[str] = field(default_factory=list)
    # What a source relation reads, for messages ("data view 't'"); None for computed ones.
    origin: str | None = None

    def order(self, table: str | None = None) -> list[exp.Ordered]:
        return [ordered(col(o, table), *direction(o)) for o in self.ords]


# An ordinal column is compared ascending, nulls last, unless its name ends in a direction: sort keys
# carried as ordinals (see Dialect.dense_ordinals) end in _a or _d (ascending, descending), then l or f
# (nulls last, first).
_DIRECTION = re.compile(r"_([ad])([lf])$")


def direction(ordinal: str) -> tuple[bool, bool]:
    """(descending, nulls last) of an ordinal column."""
    found = _DIRECTION.search(ordinal)
    return (False, True) if found is None else (found[1] == "d", found[2] == "l")


def sort_ordinal(number: int, descending: bool, nulls_last: bool) -> str:
    """The name of a sort key carried as an ordinal column."""
    return f"{ORD}k{number}_{'d' if descending else 'a'}{'l' if nulls_last else 'f'}"


def renamed_ordinal(ordinal: str, name: str) -> str:
    """`name` for the ordinal column `ordinal`, keeping its direction."""
    found = _DIRECTION.search(ordinal)
    return name if found is None else name + found[0]


class Sources:
    """Where a backend's source columns come from: one relation per data view (all its source columns of
    the run, read together, as c0, c1, …), HTTP view or parameter."""

    def __init__(self, prepared: Prepared):
        self.prepared = prepared
        self.views: dict[str, Rel] = {}
        self.positions: dict[str, int] = {}

    def relation(self, compiler: Compiler, node: Node) -> tuple[Rel, str]:
        """The relation holding a source node's column, and that column's name in it."""
        spec = node.spec
        if isinstance(spec, N.SqlValueNode):
            view = spec.data_view_name
            if view not in self.views:
                p = self.prepared
                members = [
                    p.graph[n]
                    for n in p.order
                    if isinstance(p.graph[n].spec, N.SqlValueNode) and p.graph[n].spec.data_view_name == view  # type: ignore[attr-defined]
                ]
                for position, member in enumerate(members):
                    self.positions[member.name] = position
                self.views[view] = self.read_view(compiler, view, members)
            return self.views[view], f"c{self.positions[node.name]}"
        return self.single(compiler, node)

    def read_view(self, compiler: Compiler, view: str, members: list[Node]) -> Rel:
        """The relation of a data view's source columns of the run (`members`, in order)."""
        raise NotImplementedError

    def single(self, compiler: Compiler, node: Node) -> tuple[Rel, str]:
        """The relation of an HTTP view's or a parameter's column, and that column's name in it."""
        raise NotImplementedError


class Compiler:
    """Compiles a prepared plan into one query (a SQLGlot Select with a CTE per node)."""

    def __init__(self, prepared: Prepared, sources: Sources, dialect: Dialect | None = None):
        self.p = prepared
        self.sources = sources
        self.dialect = dialect if dialect is not None else DUCKDB
        self.sort_keys = itertools.count()
        self.ctes: list[tuple[str, exp.Expr]] = []
        self.names: set[str] = set()  # relation names taken, folded
        # The user's column names and their names in the query: their own where no other name takes them.
        self.query_names: dict[str, str] = {}
        self.user_names: dict[str, str] = {}
        self.user_folded: set[str] = set()
        self.output: list[str] = []
        # Conditions that fail the run whatever its rows are (row counts of relations lined up).
        self.checks: list[exp.Expr] = []
        self.rels: dict[str, Rel] = {}
        self.source_columns: dict[str, tuple[Rel, str]] = {}
        self.median_index: dict[int, int] = {}
        self.ordered = ordered_nodes(prepared)
        # CTE name -> the node it computes (part of) and where in the node, for locating a fault.
        self.owner: dict[str, tuple[Node, str | None]] = {}
        self.current: tuple[Node, str | None] | None = None
        self.helpers = itertools.count()
        self.taken: set[str] | None = None  # every column name of the graph, once a helper column needs it

    # -------------------------------------------------------------------- the query

    def compile(self) -> exp.Select:
        for name in self.p.order:
            node = self.p.graph[name]
            if isinstance(node.spec, SOURCE_KINDS):
                self.source_columns[name] = self.sources.relation(self, node)
            else:
                self.current = (node, None)
                self.rels[name] = NODES[type(node.spec)](self, node)
                self.current = None
        target = self.rels.get(self.p.target)
        if target is None:  # the target is a source column: read it on its own
            target = self.read(
                self.p.graph[self.p.target], [Ref(self.p.target, self.source_column_name(self.p.target))]
            )
        # The result's columns keep their names in the query; `named` gives them the user's names.
        self.output = [self.user_names[c] for c in target.columns]
        outputs: list[exp.Expr] = [col(c) for c in target.columns] or [exp.Null().as_("__quelt_none")]
        query = exp.select(*outputs).from_(exp.Table(this=ident(target.name)))
        if self.checks:
            # The checks stand in a row of their own that the result always holds, joined to the target's
            # rows (marked present): no optimizer leaves them out, whatever later operations keep of the
            # rows checked (none, for a filter true for no row, a limit of 0 or a join's unread side).
            checked = exp.select(*[c.as_(f"__quelt_check{i}") for i, c in enumerate(self.checks)])
            rows = query.select(*[col(o) for o in target.ords], lit(1).as_("__quelt_present"))
            names = [c.alias_or_name for c in outputs]
            query = (
                exp.select(*[col(n, "t") for n in names], col("__quelt_present", "t"))
                .select(*[col(f"__quelt_check{i}", "c") for i in range(len(self.checks))])
                .from_(exp.Subquery(this=checked, alias=exp.TableAlias(this=ident("c"))))
                .join(exp.Subquery(this=rows, alias=exp.TableAlias(this=ident("t"))), on=exp.true(), join_type="LEFT")
            )
        if target.ords:
            query = query.order_by(*target.order("t" if self.checks else None))
        # Built at once: adding CTEs one by one copies the growing query each time.
        self.ctes = [(name, parenthesised(body)) for name, body in self.ctes]
        ctes = [exp.CTE(this=body, alias=exp.TableAlias(this=ident(name))) for name, body in self.ctes]
        if ctes:
            query.set("with_", exp.With(expressions=ctes))
        return query

    def source_column_name(self, name: str) -> str:
        spec: Any = self.p.graph[name].spec
        return spec.column(name)

    def named(self, frame: pl.DataFrame) -> pl.DataFrame:
        """The compiled query's result under the user's column names."""
        if self.checks:  # the checks' row, and the target's rows in it where it has some
            helpers = frame.columns[-1 - len(self.checks) :]
            frame = frame.filter(pl.col(helpers[0]).is_not_null()).drop(helpers)
        if not self.output:  # the query's one column stands for none: only the rows count
            return frame.drop(frame.columns)
        frame.columns = list(self.output)
        return frame

    def relation_name(self, name: str) -> str:
        """A relation name not taken yet, compared as the engines compare names: `name` where free. A user's
        name never lies where the names of relations handed to the engine do (registered or shipped ones)."""
        return untaken(query_name(name, "n"), self.names)

    def column_name(self, name: str) -> str:
        """The user's column `name` in the query: its own name unless that lies where the compiler's own
        column names do or another column's name takes it (compared as the engines compare names)."""
        found = self.query_names.get(name)
        if found is None:
            found = untaken(query_name(name, "c_"), self.user_folded)
            self.query_names[name] = found
            self.user_names[found] = name
        return found

    def column_names(self, names: Iterable[str]) -> list[str]:
        return [self.column_name(n) for n in names]

    def cte(self, name: str, body: exp.Expr) -> str:
        """Adds a CTE under a name not taken yet (the node's own name where free)."""
        candidate = self.relation_name(name)
        self.ctes.append((candidate, self.unnest_windows(body)))
        if self.current is not None:
            self.owner[candidate] = self.current
        return candidate

    def unnest_windows(self, body: exp.Expr) -> exp.Expr:
        """`body` with each window SQL refuses where it stands (inside another window or an aggregate, or
        in a clause evaluated before windows: WHERE, GROUP BY, HAVING, a join's ON) computed first, as a
        helper column of the rows it is computed over, and read from there.

        The innermost ones go first: each round computes them in a SELECT of their own around the
        relation they read, until no window is left where SQL refuses it."""
        while True:
            steps: dict[int, tuple[exp.Expr, dict[exp.Expr, str]]] = {}
            for w in list(body.find_all(exp.Window)):
                select, refused, clause = _window_place(w)
                if not refused or any(inner is not w for inner in w.find_all(exp.Window)):
                    continue
                relation, alias = self.window_relation(body, select, w, clause)
                _, helpers = steps.setdefault(id(relation), (relation, {}))
                if w not in helpers:
                    helpers[w] = self.helper_column()
                w.replace(col(helpers[w], alias))
            if not steps:
                return body
            for relation, helpers in steps.values():
                alias = relation.alias_or_name
                reads = exp.select(exp.Star(), *[w.as_(ident(n)) for w, n in helpers.items()])
                relation.replace(
                    exp.Subquery(this=reads.from_(relation.copy()), alias=exp.TableAlias(this=ident(alias)))
                )

    def window_relation(
        self, body: exp.Expr, select: exp.Select | None, w: exp.Window, clause: str
    ) -> tuple[exp.Expr, str | None]:
        """The relation (table or subquery) a refused window of `select` reads, and the alias it is read by
        (None where its columns are written without one); a window whose rows would change by being
        computed first, or whose relation is not plain, is refused with a GraphError of the node."""
        sides = {c.table for c in w.find_all(exp.Column)} - {""}
        if "side" in w.meta:
            sides.add(w.meta["side"])
        relation: exp.Expr | None = None
        alias = next(iter(sides)) if len(sides) == 1 else None
        if alias is not None:
            found = [r for r in body.find_all(exp.Table, exp.Subquery) if r.alias == alias]
            # A relation already wrapped by an earlier round holds its first self under the same alias.
            outermost = [r for r in found if not any(_within(r, o) for o in found)]
            relation = outermost[0] if len(outermost) == 1 else None
        elif select is not None and not sides and not select.args.get("joins") and select.args.get("from_"):
            relation = select.args["from_"].this
        # Computed first, a window of the SELECT list reads the rows before WHERE, GROUP BY and joins.
        rows_change = (
            select is not None
            and clause in ("expressions", "order")
            and any(select.args.get(k) for k in ("where", "group", "having", "joins"))
        )
        if select is None or relation is None or rows_change:
            owner = self.current
            raise GraphError(
                "a window inside another window or condition cannot be computed by this engine here",
                owner[0].name if owner else None,
                owner[0].kind if owner else None,
            )
        return relation, alias

    def helper_column(self) -> str:
        """A name for a helper column of the query that no other column of the query has."""
        if self.taken is None:
            self.taken = {c for columns in self.p.typed.columns.values() for c in columns} | {
                c for scopes in self.p.typed.scopes.values() for scope in scopes for c in scope.columns
            }
        name = f"__quelt_w{next(self.helpers)}"
        while name in self.taken:
            name += "_"
        return name

    def fail(self, node: Node, reason: str) -> NoReturn:
        raise GraphError(reason, node.name, node.kind)

    # ------------------------------------------------------------ reading columns

    def read(self, node: Node, refs: Sequence[Ref], name: str | None = None) -> Rel:
        """The referenced columns side by side (the first of each name), as a relation.

        Columns of one relation are read by one SELECT; columns of several relations are
        lined up by position (their row numbers in their own order), and a differing row
        count is an error.
        """
        groups: dict[str, tuple[Rel, list[tuple[str, str]]]] = {}
        seen: list[str] = []
        for ref in refs:
            out = self.column_name(ref.column)
            if out in seen:
                continue
            seen.append(out)
            if ref.node in self.source_columns:
                rel, column = self.source_columns[ref.node]
            else:
                rel, column = self.rels[ref.node], out
            groups.setdefault(rel.name, (rel, []))[1].append((out, column))
        label = name or node.name
        if not groups:  # nothing read: one row without columns
            return Rel(self.cte(label, exp.select(lit(1).as_(f"{ORD}0"))), [], [])
        if len(groups) == 1:
            ((rel, columns),) = groups.values()
            if name is not None and [c for c, _ in columns] == rel.columns and all(a == b for a, b in columns):
                return rel  # an intermediate read of exactly the relation's columns
            body = exp.select(*[col(src).as_(ident(out)) for out, src in columns], *[col(o) for o in rel.ords]).from_(
                exp.Table(this=ident(rel.name))
            )
            return Rel(self.cte(label, body), [c for c, _ in columns], list(rel.ords))
        # Several relations side by side: each numbered in its own order, joined on the number. A
        # differing row count fails the run: the final query checks it (see `compile`).
        position = "__quelt_position"
        parts = []
        for index, (rel, columns) in enumerate(groups.values()):
            numbered = exp.select(
                *[col(src).as_(ident(out)) for out, src in columns],
                window(exp.RowNumber(), order=rel.order()).as_(position),
            ).from_(exp.Table(this=ident(rel.name)))
            parts.append((f"s{index}", numbered, [out for out, _ in columns], rel))
        first_alias = parts[0][0]
        query = exp.select().from_(exp.Subquery(this=parts[0][1], alias=exp.TableAlias(this=ident(first_alias))))
        for alias, sub, _, _ in parts[1:]:
            query = query.join(
                exp.Subquery(this=sub, alias=exp.TableAlias(this=ident(alias))),
                on=exp.EQ(this=col(position, first_alias), expression=col(position, alias)),
                join_type="FULL",
            )
        outputs: list[exp.Expr] = []
        for alias, _, names, _ in parts:
            outputs.extend(col(c, alias).as_(ident(c)) for c in names)
        positions = [col(position, alias) for alias, _, _, _ in parts]
        query = query.select(*outputs, exp.Coalesce(this=positions[0], expressions=positions[1:]).as_(f"{ORD}0"))
        counts: list[exp.Expr] = [
            exp.Subquery(this=exp.select(exp.Count(this=exp.Star())).from_(exp.Table(this=ident(rel.name))))
            for _, _, _, rel in parts
        ]
        differs = [exp.NEQ(this=counts[0], expression=c) for c in counts[1:]]
        reason: exp.Expr
        if all(rel.origin is not None for _, _, _, rel in parts):
            # The first part whose count differs from the first one's, with both counts.
            texts = []
            for (_, _, _, rel), count in zip(parts[1:], counts[1:], strict=True):
                texts.append(
                    concat(
                        lit(f"the columns of {parts[0][3].origin} ("),
                        cast(counts[0], STRING),
                        lit(f" rows) and of {rel.origin} ("),
                        cast(count, STRING),
                        lit(" rows) cannot stand side by side"),
                    )
                )
            reason = case(list(zip(differs, texts, strict=True)), None)
        else:
            reason = lit(unequal_rows(r.node for r in refs))
        self.checks.append(case([(exp.or_(*differs), node_error(node, reason))], None))
        return Rel(self.cte(label, query), list(seen), [f"{ORD}0"])

    # -------------------------------------------------------------------- the nodes

    def table(self, node: Node) -> Rel:
        spec: N.Table = node.spec  # type: ignore[assignment]
        rel = self.read(node, spec.value_nodes, f"{node.name}__read" if spec.table_operations else None)
        scopes = self.p.typed.scopes[node.name]
        last = len(spec.table_operations) - 1
        for position, (operation, scope) in enumerate(zip(spec.table_operations, scopes, strict=True)):
            name = node.name if position == last else f"{node.name}__{position + 1}"
            self.current = (node, f"operation {position + 1} {operation.wire}")
            rel = OPERATIONS[type(operation)](self, Translator(self, scope, node).reading(rel), rel, operation, name)
        return rel

    def fork(self, node: Node) -> Rel:
        return self.read(node, node.spec.value_nodes)  # type: ignore[attr-defined]

    def join(self, node: Node) -> Rel:
        spec: N.Join = node.spec  # type: ignore[assignment]
        left, right = self.rels[spec.left], self.rels[spec.right]
        lscope, rscope = self.p.typed.scopes[node.name]
        renamed, out = join_layout(spec, lscope.columns, rscope.columns)
        out = self.column_names(out)
        la, ra = "l", "r"
        lords = [(o, renamed_ordinal(o, f"{ORD}l{i}")) for i, o in enumerate(left.ords)]
        rords = [(o, renamed_ordinal(o, f"{ORD}r{i}")) for i, o in enumerate(right.ords)]
        mode = spec.join_mode
        if mode in ("Semi", "Anti"):
            condition = self.keys(node, spec, la, ra, lscope, rscope)
            inner = (
                exp.select(lit(1))
                .from_(exp.Table(this=ident(right.name), alias=exp.TableAlias(this=ident(ra))))
                .where(condition)
            )
            test: exp.Expr = exp.Exists(this=inner)
            if mode == "Anti":
                test = exp.Not(this=test)
            body = (
                exp.select(*[col(c, la).as_(ident(c)) for c in left.columns], *[col(o, la) for o in left.ords])
                .from_(exp.Table(this=ident(left.name), alias=exp.TableAlias(this=ident(la))))
                .where(test)
            )
            return Rel(self.cte(node.name, body), list(out), list(left.ords))
        selected = [col(c, la).as_(ident(c)) for c in left.columns] + [
            col(c, ra).as_(ident(self.column_name(renamed[self.user_names[c]]))) for c in right.columns
        ]
        first, second = (rords, lords) if mode == "Right" else (lords, rords)
        ord_columns = [col(o, la if (o, n) in lords else ra).as_(n) for o, n in first + second]
        left_table: exp.Expr = exp.Table(this=ident(left.name), alias=exp.TableAlias(this=ident(la)))
        if mode == "Full":
            # The right rows without a match come after the left rows, whatever the left ordinals hold
            # (none for one row, nulls for a sort key): a mark only the left rows carry comes first.
            side = f"{ORD}s"
            marked = exp.select(exp.Star(), lit(0).as_(side)).from_(exp.Table(this=ident(left.name)))
            left_table = exp.Subquery(this=marked, alias=exp.TableAlias(this=ident(la)))
            ord_columns.insert(0, col(side, la).as_(side))
            first = [(side, side), *first]
        body = exp.select(*selected, *ord_columns).from_(left_table)
        table = exp.Table(this=ident(right.name), alias=exp.TableAlias(this=ident(ra)))
        if mode == "Cross":
            body = body.join(table, join_type="CROSS")
        else:
            condition = self.keys(node, spec, la, ra, lscope, rscope)
            body = body.join(
                table,
                on=condition,
                join_type={"Left": "LEFT", "Right": "RIGHT", "Inner": "INNER", "Full": "FULL"}[mode],
            )
        return Rel(self.cte(node.name, body), list(out), [n for _, n in first + second])

    def keys(self, node: Node, spec: N.Join, la: str, ra: str, lscope: Scope, rscope: Scope) -> exp.Expr:
        # Each side's keys are computed over its own rows, in their order.
        lt = Translator(self, lscope, node, la).reading(self.rels[spec.left])
        rt = Translator(self, rscope, node, ra).reading(self.rels[spec.right])
        parts = []
        for a, b in spec.join_on:
            want = unify([lscope.type(a), rscope.type(b)]) or lscope.type(a)
            pair = (lt.typed(a, want), rt.typed(b, want))
            for side, key in zip((la, ra), pair, strict=True):
                for w in key.find_all(exp.Window):  # computed over its own side's rows
                    w.meta["side"] = side
            parts.append(exp.EQ(this=pair[0], expression=pair[1]))
        return exp.and_(*parts) if parts else exp.true()

    def group_by(self, node: Node) -> Rel:
        spec: N.GroupBy = node.spec  # type: ignore[assignment]
        (scope,) = self.p.typed.scopes[node.name]
        if not node.inputs:
            return Rel(self.cte(node.name, exp.select(lit(1).as_(f"{ORD}0"))), [], [])
        source = self.rels[node.inputs[0]]
        t = Translator(self, scope, node).reading(source)
        keys = self.column_names(scope.column(r) for r in spec.attributes)
        medians = [a for a in spec.value_nodes if isinstance(a, Agg.WeightedMedian)]
        if medians:
            source = self.weighted_median_rows(node, t, source, keys, medians)
            t = Translator(self, scope, node).reading(source)
        out_types = self.p.typed.columns[node.name]
        aggregations = [
            (
                self.column_name(aggregation_ref(a).column),
                cast(t.aggregation(a), out_types[aggregation_ref(a).column]),
            )
            for a in spec.value_nodes
        ]
        body = exp.select(*[col(k).as_(ident(k)) for k in keys], *[e.as_(ident(n)) for n, e in aggregations]).from_(
            exp.Table(this=ident(source.name))
        )
        if not isinstance(spec.filter, C.True_) and not medians:
            body = body.where(t.cond(spec.filter))
        if keys:
            # Groups in ascending order of their keys, nulls last: numbered, or the keys themselves.
            if self.dialect.dense_ordinals:
                number = window(exp.RowNumber(), order=[ordered(col(k)) for k in keys])
                ords = [number.as_(f"{ORD}0")]
            else:
                ords = [col(k).as_(f"{ORD}g{i}") for i, k in enumerate(keys)]
            body = body.select(*ords).group_by(*[col(k) for k in keys])
            return Rel(self.cte(node.name, body), keys + [n for n, _ in aggregations], [o.alias for o in ords])
        if not aggregations:  # only a filter: one row without columns
            body = exp.select(lit(1).as_(f"{ORD}0"))
        return Rel(self.cte(node.name, body), [n for n, _ in aggregations], [])

    def weighted_median_rows(self, node: Node, t: Translator, source: Rel, keys: list[str], medians: list[Any]) -> Rel:
        """The group-by's rows (filtered) with, per weighted median, the cumulative weight of the rows up
        to each value (ascending) and the group's total weight, over the rows where value and weight are
        both present."""
        spec: N.GroupBy = node.spec  # type: ignore[assignment]
        columns = []
        for index, m in enumerate(medians):
            value, weight = col(self.column_name(m.value.column)), col(self.column_name(m.weight.column))
            both = exp.and_(
                exp.Not(this=exp.Is(this=value, expression=exp.Null())),
                exp.Not(this=exp.Is(this=weight, expression=exp.Null())),
            )
            counted = case([(both, weight)], None)
            partition = [col(k) for k in keys]
            cumulative = window(fn("sum", counted), partition, [ordered(value)])
            cumulative.set(
                "spec", exp.WindowSpec(kind="ROWS", start="UNBOUNDED", start_side="PRECEDING", end="CURRENT ROW")
            )
            columns += [
                cumulative.as_(f"__quelt_cum{index}"),
                window(fn("sum", counted), partition).as_(f"__quelt_total{index}"),
            ]
        body = exp.select(exp.Star(), *columns).from_(exp.Table(this=ident(source.name)))
        if not isinstance(spec.filter, C.True_):
            inner = exp.select(exp.Star()).from_(exp.Table(this=ident(source.name))).where(t.cond(spec.filter))
            body = exp.select(exp.Star(), *columns).from_(
                exp.Subquery(this=inner, alias=exp.TableAlias(this=ident("f")))
            )
        self.median_index = {id(m): i for i, m in enumerate(medians)}
        return Rel(self.cte(f"{node.name}__weights", body), source.columns, list(source.ords))

    def union(self, node: Node) -> Rel:
        columns = self.p.typed.columns[node.name]
        inputs = [
            (
                self.rels[n]
                if n in self.rels
                else self.read(node, [Ref(n, self.source_column_name(n))], f"{node.name}__{n}"),
                self.p.typed.columns[n],
            )
            for n in node.spec.inputs_  # type: ignore[attr-defined]
        ]  # type: ignore[attr-defined]
        if not inputs:
            body = exp.select(
                *[typed_null(t).as_(ident(self.column_name(c))) for c, t in columns.items()]
                or [lit(1).as_("__quelt_none")]
            ).where(exp.false())
            return Rel(self.cte(node.name, body), self.column_names(columns), [])
        # Each input's ordinals after the input's index: by position when all are ascending row numbers,
        # else (keys carried as ordinals) each input in ordinal columns of its own, null in the others'.
        directed = not self.dialect.dense_ordinals or any(_DIRECTION.search(o) for rel, _ in inputs for o in rel.ords)
        slots = [
            [renamed_ordinal(o, f"{ORD}{f'{index}_' if directed else ''}{i}") for i, o in enumerate(rel.ords)]
            for index, (rel, _) in enumerate(inputs)
        ]
        ords = [f"{ORD}u", *dict.fromkeys(name for own in slots for name in own)]
        selects = []
        for index, (rel, have) in enumerate(inputs):
            values = [
                (cast_to(col(self.column_name(c)), have[c], want) if c in have else typed_null(want)).as_(
                    ident(self.column_name(c))
                )
                for c, want in columns.items()
            ]
            mine = dict(zip(slots[index], rel.ords, strict=True))
            pad = exp.Null() if directed else typed_null(INT)
            own = [(col(mine[n]) if n in mine else pad.copy()).as_(n) for n in ords[1:]]
            selects.append(exp.select(*values, lit(index).as_(ords[0]), *own).from_(exp.Table(this=ident(rel.name))))
        return Rel(self.cte(node.name, union_all(selects)), self.column_names(columns), ords)

    def unpivot(self, node: Node) -> Rel:
        spec: N.Unpivot = node.spec  # type: ignore[assignment]
        (scope,) = self.p.typed.scopes[node.name]
        out_types = self.p.typed.columns[node.name]
        source = self.rels[node.inputs[0]]
        retained = list(dict.fromkeys(scope.column(r) for r in spec.retained_columns))
        attributes = unpivot_attributes(scope, spec)
        targets = sorted({m.target_column for m in spec.column_mappings})
        row = "__quelt_row"
        # Rows keep their input's order, then the attribute's position; the row index, where it is
        # written or where the dialect numbers rows, numbers the input's rows.
        if spec.index_name is not None or self.dialect.dense_ordinals:
            numbered = self.cte(
                f"{node.name}__rows",
                exp.select(exp.Star(), (window(exp.RowNumber(), order=source.order()) - 1).as_(row)).from_(
                    exp.Table(this=ident(source.name))
                ),
            )
            row_ords = [(col(row), f"{ORD}0")]
        else:
            numbered = source.name
            row_ords = [(col(o), renamed_ordinal(o, f"{ORD}{i}")) for i, o in enumerate(source.ords)]
        position_ord = f"{ORD}{len(row_ords)}"
        selects = []
        for position, (column, target) in enumerate(attributes):
            have = scope.columns[column]
            generated = {
                "write_unpivoted_column_name": lit(column),
                "write_unpivoted_column_type": lit(have),
                "attribute_index_name": cast(lit(position), INT),
                "index_name": cast(col(row), INT),
            }
            values = [col(c).as_(ident(c)) for c in self.column_names(retained)]
            values += [
                (
                    cast_to(col(self.column_name(column)), have, out_types[t])
                    if t == target
                    else typed_null(out_types[t])
                ).as_(ident(self.column_name(t)))
                for t in targets
            ]
            values += [
                generated[key].as_(ident(self.column_name(name)))
                for key in UNPIVOT_EXTRAS
                if (name := getattr(spec, key)) is not None
            ]
            selects.append(
                exp.select(*values, *[o.as_(n) for o, n in row_ords], lit(position).as_(position_ord)).from_(
                    exp.Table(this=ident(numbered))
                )
            )
        if not selects:
            body = exp.select(*[typed_null(t).as_(ident(self.column_name(c))) for c, t in out_types.items()]).where(
                exp.false()
            )
            return Rel(self.cte(node.name, body), self.column_names(out_types), [])
        return Rel(
            self.cte(node.name, union_all(selects)),
            self.column_names(out_types),
            [n for _, n in row_ords] + [position_ord],
        )

    def derived(self, node: Node) -> Rel:
        spec: N.DerivedNode = node.spec  # type: ignore[assignment]
        (scope,) = self.p.typed.scopes[node.name]
        refs = [Ref(n, c) for n in node.inputs for c in self.p.typed.columns[n]]
        rel = self.read(node, refs, f"{node.name}__read")
        (column,) = self.p.typed.columns[node.name]
        value = (
            Translator(self, scope, node).reading(rel).rule_set(spec.rule_set, self.p.typed.columns[node.name][column])
        )
        name = self.column_name(column)
        body = exp.select(value.as_(ident(name)), *[col(o) for o in rel.ords]).from_(exp.Table(this=ident(rel.name)))
        return Rel(self.cte(node.name, body), [name], list(rel.ords))


# What makes a value depend on the order of the rows it is computed over.
ORDER_DEPENDENT = (E.RowNumber, E.Sort, A.First, A.Last, M.Rank)
ORDER_DEPENDENT_OPERATIONS = (Op.Sort, Op.Limit, Op.WithRowNumber)


def depends_on_order(record: Any) -> bool:
    return any(isinstance(item, ORDER_DEPENDENT) for item in walk(record))


def one_value(e: Expr) -> bool:
    """Whether `e` is one value for its whole window, as an aggregate is: it reads rows only through
    aggregates (an `Over` with a partition or an order maps its value back to the rows). An aggregate or
    rank of it sees that one value, not one copy per row. A literal alone is not counted as one."""
    aggregated = False
    stack: list[Any] = [e]
    while stack:
        item = stack.pop()
        if isinstance(item, E.AggExpression):
            aggregated = True
        elif isinstance(item, (Ref, E.RowNumber)) or (
            isinstance(item, E.Over) and (item.partition_by or item.order_by is not None)
        ):
            return False
        elif isinstance(item, tuple):
            stack.extend(item)
        elif isinstance(item, Record):
            stack.extend(getattr(item, f.name) for f in fields(item))  # type: ignore[arg-type]
    return aggregated


def ordered_nodes(p: Prepared) -> set[str]:
    """The nodes whose row order matters: the target's, and that of every input whose order a
    consumer needs (a sort's ties, a limit, row numbers, first and last, join and union order,
    columns lined up side by side). A group-by orders its groups by their keys, so its input's
    order matters only to its filter: order-free chains cost no ordinal columns."""
    needed = {p.target}
    for name in reversed(p.order):
        node = p.graph[name]
        spec = node.spec
        own = name in needed
        if isinstance(spec, N.GroupBy):
            if depends_on_order(spec.filter):  # its filter reads the rows in their order
                needed.update(node.inputs)
            continue
        if isinstance(spec, N.Table):
            own = own or any(
                isinstance(op, ORDER_DEPENDENT_OPERATIONS) or depends_on_order(op) for op in spec.table_operations
            )
        elif isinstance(spec, N.DerivedNode):
            own = own or depends_on_order(spec.rule_set)
        elif isinstance(spec, N.Join):
            own = own or depends_on_order(spec.join_on)
        elif isinstance(spec, N.Unpivot):
            own = own or spec.index_name is not None
        lined_up = (
            isinstance(spec, (N.Table, N.Fork, N.DerivedNode)) and len({relation_of(p, n) for n in node.inputs}) > 1
        )
        if own or lined_up:
            needed.update(node.inputs)
    return needed


def relation_of(p: Prepared, name: str) -> str:
    """The relation a node's columns come from: source columns of one data view share one."""
    spec = p.graph[name].spec
    return f"view:{spec.data_view_name}" if isinstance(spec, N.SqlValueNode) else f"node:{name}"


UNPIVOT_EXTRAS = ("write_unpivoted_column_name", "write_unpivoted_column_type", "attribute_index_name", "index_name")


def union_all(selects: Sequence[exp.Select]) -> exp.Expr:
    body: exp.Expr = selects[0]
    for select in selects[1:]:
        body = exp.union(body, select, distinct=False)
    return body


def cast_to(e: exp.Expr, have: str, want: str) -> exp.Expr:
    """A value of type `have` as type `want` (the unified type of a union, a join key, a rule set)."""
    if have == want:
        return e
    if want == STRING:
        return as_text(e, have)
    return cast(e, want)


def as_text(e: exp.Expr, have: str) -> exp.Expr:
    if have == STRING:
        return e
    if have == DATETIME:
        # Python's form: six fraction digits, none for a whole second.
        return fn("regexp_replace", fn("strftime", e, lit("%Y-%m-%d %H:%M:%S.%f")), lit(r"\.000000$"), lit(""))
    text = cast(e, STRING)
    if have == FLOAT:
        # DuckDB writes Python's form (1e-09, 1.5e-05, 1e+16, nan); a dialect that does not
        # rewrites the cast (`_spark_float_text`).
        text.meta["float_text"] = True
    return text


# ---------------------------------------------------------------------------- operations


def _filter(c: Compiler, t: Translator, rel: Rel, op: Op.Filter, name: str) -> Rel:
    condition = t.cond(op.condition)
    kept = [*[col(x) for x in rel.columns], *[col(o) for o in rel.ords]]
    if condition.find(exp.Window) is None:
        body = exp.select(*kept).from_(exp.Table(this=ident(rel.name))).where(condition)
    else:
        # A window cannot stand in WHERE: the condition is computed as a column first.
        keep = "__quelt_keep"
        inner = exp.select(exp.Star(), condition.as_(keep)).from_(exp.Table(this=ident(rel.name)))
        body = exp.select(*kept).from_(exp.Subquery(this=inner, alias=exp.TableAlias(this=ident("k")))).where(col(keep))
    return Rel(c.cte(name, body), list(rel.columns), list(rel.ords))


def _sort(c: Compiler, t: Translator, rel: Rel, op: Op.Sort, name: str) -> Rel:
    if not op.by:
        return _same(c, rel, name)
    if not c.dialect.dense_ordinals:
        # The keys themselves, then the rows' own order, become the ordinals: nothing is gathered.
        names = [sort_ordinal(next(c.sort_keys), k.descending, k.nulls_last) for k in op.by]
        body = exp.select(
            *[col(x) for x in rel.columns],
            *[t.expr(k.by).as_(n) for k, n in zip(op.by, names, strict=True)],
            *[col(o) for o in rel.ords],
        ).from_(exp.Table(this=ident(rel.name)))
        return Rel(c.cte(name, body), list(rel.columns), names + list(rel.ords))
    keys = [ordered(t.expr(k.by), k.descending, k.nulls_last) for k in op.by]
    position = f"{ORD}0"
    body = exp.select(
        *[col(x) for x in rel.columns], window(exp.RowNumber(), order=keys + rel.order()).as_(position)
    ).from_(exp.Table(this=ident(rel.name)))
    return Rel(c.cte(name, body), list(rel.columns), [position])


def _same(c: Compiler, rel: Rel, name: str) -> Rel:
    body = exp.select(*[col(x) for x in rel.columns], *[col(o) for o in rel.ords]).from_(
        exp.Table(this=ident(rel.name))
    )
    return Rel(c.cte(name, body), list(rel.columns), list(rel.ords))


def _limit(c: Compiler, t: Translator, rel: Rel, op: Op.Limit, name: str) -> Rel:
    if op.offset is None and op.limit is None:
        return _same(c, rel, name)
    body = exp.select(*[col(x) for x in rel.columns], *[col(o) for o in rel.ords]).from_(
        exp.Table(this=ident(rel.name))
    )
    offset = op.offset or 0
    if offset < 0:
        # A negative offset counts from the end.
        position = "__quelt_position"
        numbered = exp.select(
            exp.Star(),
            window(exp.RowNumber(), order=rel.order()).as_(position),
            window(exp.Count(this=exp.Star())).as_("__quelt_count"),
        ).from_(exp.Table(this=ident(rel.name)))
        # Positions before the first row do not exist: the window is not moved to start there.
        start = col("__quelt_count") + lit(offset)
        condition: exp.Expr = exp.GT(this=col(position), expression=paren(start))
        if op.limit is not None:
            condition = exp.and_(condition, exp.LTE(this=col(position), expression=paren(start + lit(op.limit))))
        body = (
            exp.select(*[col(x) for x in rel.columns], *[col(o) for o in rel.ords])
            .from_(exp.Subquery(this=numbered, alias=exp.TableAlias(this=ident("n"))))
            .where(condition)
        )
        return Rel(c.cte(name, body), list(rel.columns), list(rel.ords))
    if rel.ords:
        body = body.order_by(*rel.order())
    if op.limit is not None:
        body = body.limit(op.limit)
    if offset:
        body = body.offset(offset)
    return Rel(c.cte(name, body), list(rel.columns), list(rel.ords))


def _select(c: Compiler, t: Translator, rel: Rel, op: Op.Select, name: str) -> Rel:
    names = c.column_names(n for n, _ in op.columns)
    values = [t.expr(e).as_(ident(n)) for n, (_, e) in zip(names, op.columns, strict=True)]
    body = exp.select(*values, *[col(o) for o in rel.ords]).from_(exp.Table(this=ident(rel.name)))
    return Rel(c.cte(name, body), names, list(rel.ords))


def _with_columns(c: Compiler, t: Translator, rel: Rel, op: Op.WithColumns, name: str) -> Rel:
    last = {c.column_name(n): e for n, e in op.columns}
    added = list(dict.fromkeys(reversed(c.column_names(n for n, _ in op.columns))))[::-1]
    kept = [x for x in rel.columns if x not in last]
    body = exp.select(
        *[col(x) for x in kept], *[t.expr(last[n]).as_(ident(n)) for n in added], *[col(o) for o in rel.ords]
    ).from_(exp.Table(this=ident(rel.name)))
    return Rel(c.cte(name, body), kept + added, list(rel.ords))


def _row_number(c: Compiler, t: Translator, rel: Rel, op: Op.WithRowNumber, name: str) -> Rel:
    number = c.dialect.integer(exp.Add, window(exp.RowNumber(), order=rel.order()) - 1, cast(lit(op.offset or 0), INT))
    column = c.column_name(op.column)
    body = exp.select(*[col(x) for x in rel.columns], number.as_(ident(column)), *[col(o) for o in rel.ords]).from_(
        exp.Table(this=ident(rel.name))
    )
    return Rel(c.cte(name, body), [*rel.columns, column], list(rel.ords))


OPERATIONS: dict[type, Callable[[Compiler, Any, Rel, Any, str], Rel]] = {
    Op.Filter: _filter,
    Op.Sort: _sort,
    Op.Limit: _limit,
    Op.Select: _select,
    Op.WithColumns: _with_columns,
    Op.WithRowNumber: _row_number,
}


# ---------------------------------------------------------------------------- expressions


class Translator:
    """Translates the expressions of one scope; `table` qualifies its column references."""

    def __init__(self, compiler: Compiler, scope: Scope, node: Node, table: str | None = None):
        self.c = compiler
        self.scope = scope
        self.node = node
        self.table = table
        # The window that order- and group-dependent values are computed over: the partition
        # and the order of an enclosing Over, else the whole relation in its own order.
        self.partition: list[exp.Expr] = []
        self.order: list[exp.Ordered] = []
        self.ords: list[exp.Ordered] = []

    def reading(self, rel: Rel) -> Translator:
        """This translator for expressions over `rel` (whose ordinals give the row order)."""
        self.ords = rel.order(self.table)
        self.order = list(self.ords)
        return self

    def win(self, e: exp.Expr, ordered_by: bool = False, frame: bool = False) -> exp.Window:
        """`e` over the current window; `ordered_by`: ordered (by the Over order, then the row order)."""
        order = (self.order + [o for o in self.ords if o not in self.order]) if ordered_by else []
        w = window(e, self.partition, order)
        if frame:
            w.set(
                "spec",
                exp.WindowSpec(
                    kind="ROWS", start="UNBOUNDED", start_side="PRECEDING", end="UNBOUNDED", end_side="FOLLOWING"
                ),
            )
        return w

    def expr(self, e: Expr) -> exp.Expr:
        return EXPRESSIONS[type(e)](self, e)

    def typed(self, e: Expr, want: str) -> exp.Expr:
        return cast_to(self.expr(e), self.scope.type(e), want)

    def text(self, e: Expr) -> exp.Expr:
        return as_text(self.expr(e), self.scope.type(e))

    def cond(self, c: Record) -> exp.Expr:
        return CONDITIONS[type(c)](self, c)

    def column(self, ref: Ref) -> exp.Column:
        return col(self.c.column_name(self.scope.column(ref)), self.table)

    # ---- expressions
    def value(self, e: E.Value) -> exp.Expr:
        v = e.value
        if isinstance(v, V.Node):
            return self.column(v.ref)
        if isinstance(v, V.Null):
            return typed_null(v.data_type)
        if isinstance(v, V.Bool):
            return exp.Boolean(this=v.value)
        if isinstance(v, V.Int):
            return cast(lit(v.value), INT)
        if isinstance(v, V.Dec):
            if v.value is None:
                return typed_null(FLOAT)
            # A zero as text: the number -0.0 reads as the negation of the integer 0, which is +0.0.
            return cast(lit(repr(v.value)) if v.value == 0 else lit(v.value), FLOAT)
        if isinstance(v, V.String):
            return lit(v.value)
        if isinstance(v, V.Date):
            return cast(lit(v.value.isoformat()), DATE)
        assert isinstance(v, V.DateTime)
        return cast(lit(v.value.isoformat(sep=" ")), DATETIME)

    def binary(self, e: E.BinaryExpression) -> exp.Expr:
        left, right = self.expr(e.left), self.expr(e.right)
        if e.operator == "Add" and self.scope.type(e) == STRING:
            return exp.DPipe(this=self.text(e.left), expression=self.text(e.right))
        if e.operator == "Divide":
            return exp.Div(this=cast(left, FLOAT), expression=cast(right, FLOAT))
        op = {"Add": exp.Add, "Subtract": exp.Sub, "Multiply": exp.Mul}[e.operator]
        if self.scope.type(e.left) == INT and self.scope.type(e.right) == INT:
            return self.c.dialect.integer(op, left, right)
        return paren(op(this=left, expression=right))

    def string_concat(self, e: E.StringConcat) -> exp.Expr:
        if not e.expressions:
            return lit("")
        parts = [self.text(x) for x in e.expressions]
        if e.ignore_nulls:
            return fn("concat_ws", lit(e.separator), *parts)
        joined: exp.Expr = parts[0]
        for part in parts[1:]:
            joined = exp.DPipe(this=exp.DPipe(this=joined, expression=lit(e.separator)), expression=part)
        return paren(joined)

    def coalesce(self, e: E.Coalesce) -> exp.Expr:
        want = self.scope.type(e)
        parts = [self.typed(x, want) for x in e.expressions]
        return exp.Coalesce(this=parts[0], expressions=parts[1:])

    def null_of(self, e: E.NullOf) -> exp.Expr:
        return typed_null(self.scope.type(e))

    def round(self, e: E.Round) -> exp.Expr:
        inner = self.expr(e.input)
        if self.scope.type(e.input) != FLOAT:
            return inner
        return self.c.dialect.round(self, inner, min(e.decimals, 400), e.round_mode == "HalfToEven")

    def rules(self, e: E.Rules) -> exp.Expr:
        return self.rule_set(e.rule_set, self.scope.type(e))

    def rule_set(self, rule_set: RuleSet, want: str) -> exp.Expr:
        ordered_rules = sorted(
            enumerate(rule_set.rules), key=lambda item: (item[1].priority is None, -(item[1].priority or 0), item[0])
        )
        default = self.typed(rule_set.default, want)
        if not ordered_rules:
            return default
        return case([(self.cond(r.condition), self.typed(r.on_match, want)) for _, r in ordered_rules], default)

    def math(self, e: E.MathFn) -> exp.Expr:
        return MATH[type(e.fn)](self, e.fn)

    def absolute(self, f: M.Abs) -> exp.Expr:
        value = self.expr(f.input)
        return self.c.dialect.integer(exp.Abs, value) if self.scope.type(f.input) == INT else exp.Abs(this=value)

    def floats(self, f: Any) -> exp.Expr:
        return cast(self.expr(f.input), FLOAT)

    def string_fn(self, e: E.StringFn) -> exp.Expr:
        return STRINGS[type(e.fn)](self, e.fn)

    def agg(self, e: E.AggExpression) -> exp.Expr:
        of_one = isinstance(getattr(e.agg, "input", None), Record) and one_value(e.agg.input)  # type: ignore[attr-defined]
        return cast((ONE_VALUE_AGGREGATES if of_one else AGGREGATES)[type(e.agg)](self, e.agg), self.scope.type(e))

    def total(self, f: A.Sum | A.Product, name: str) -> exp.Expr:
        # The sum of no values is 0 (and the product 1).
        value = self.expr(f.input)
        if self.scope.type(f.input) == NULL:
            value = cast(value, INT)
        empty = lit(0 if name == "sum" else 1)
        if name == "product" and self.scope.type(f.input) != FLOAT:
            # A zero makes an Int product 0, whatever the others would multiply to.
            zeros = self.win(exp.Count(this=case([(exp.EQ(this=value, expression=lit(0)), lit(1))], None)))
            product = case(
                [(exp.GT(this=zeros, expression=lit(0)), cast(lit(0), INT))],
                self.c.dialect.integer_product(self, value),
            )
            return exp.Coalesce(this=product, expressions=[empty])
        return exp.Coalesce(this=self.win(fn(name, value)), expressions=[empty])

    def spread(self, f: A.StandardDeviation | A.Variance, name: str) -> exp.Expr:
        # With ddof degrees of freedom: the population figure scaled by n / (n - ddof).
        value = self.floats(f)
        n = self.win(exp.Count(this=value))
        population = self.win(fn("var_pop", value))
        scaled = exp.Div(this=population * n, expression=paren(n - lit(f.ddof)))
        variance = case([(exp.GT(this=n, expression=lit(f.ddof)), scaled)], None)
        return fn("sqrt", variance) if name == "stddev" else variance

    def n_unique(self, f: A.NUnique) -> exp.Expr:
        # Distinct values; null counts as one value.
        value = self.expr(f.input)
        distinct = self.c.dialect.count_distinct(self, value)
        nulls = self.win(exp.Count(this=exp.Star())) - self.win(exp.Count(this=value))
        return distinct + case([(exp.GT(this=nulls, expression=lit(0)), lit(1))], lit(0))

    def extremum(self, f: A.Min | A.Max) -> exp.Expr:
        # NaN sorts above every number: Max meets it first, Min only when nothing else is left.
        value = self.expr(f.input)
        if self.scope.type(f.input) == FLOAT and not f.propagate_nans:
            value = case([(fn("isnan", value), typed_null(FLOAT))], value)
            found = self.win(exp.Min(this=value) if isinstance(f, A.Min) else exp.Max(this=value))
            nan_only = exp.GT(this=self.win(exp.Count(this=self.expr(f.input))), expression=lit(0))
            return case(
                [(exp.and_(exp.Is(this=found, expression=exp.Null()), nan_only), cast(lit("nan"), FLOAT))], found
            )
        if self.scope.type(f.input) == FLOAT:
            # propagate_nans: any NaN makes the result NaN
            any_nan = self.win(exp.Max(this=fn("isnan", value)))
            plain = self.win(exp.Min(this=value) if isinstance(f, A.Min) else exp.Max(this=value))
            return case([(any_nan, cast(lit("nan"), FLOAT))], plain)
        return self.win(exp.Min(this=value) if isinstance(f, A.Min) else exp.Max(this=value))

    def over(self, e: E.Over) -> exp.Expr:
        inner = Translator(self.c, self.scope, self.node, self.table)
        inner.ords = self.ords
        # Within an enclosing Over, its partitions are split further and its order breaks ties.
        inner.partition = self.partition + [self.expr(x) for x in e.partition_by or ()]
        inner.order = list(self.order)
        if e.order_by is not None:
            o = e.order_by[1]
            inner.order[:0] = [ordered(self.expr(x), o.descending, o.nulls_last) for x in e.order_by[0]]
        if e.options == "Explode":
            self.c.fail(self.node, "the Explode window mapping is computed by the polars engine only")
        return inner.expr(e.input)

    def sort(self, e: E.Sort) -> exp.Expr:
        # The i-th row gets the i-th value of the window's values in sorted order.
        o = e.sort_options
        position = self.win(exp.RowNumber(), ordered_by=True)
        return self.c.dialect.sorted_value(self, self.expr(e.input), o.descending, o.nulls_last, position)

    def rank(self, f: M.Rank) -> exp.Expr:
        value = self.expr(f.input)
        if one_value(f.input):  # ranked alone: the first
            kind = FLOAT if f.rank_options.method == "Average" else INT
            return case([(exp.Is(this=value, expression=exp.Null()), typed_null(kind))], cast(lit(1), kind))
        descending = f.rank_options.descending
        by = [ordered(value, descending, True)]
        method = f.rank_options.method
        saved = self.order
        self.order = by
        try:
            low = self.win(exp.Anonymous(this="rank"), ordered_by=False)
            low.set("order", exp.Order(expressions=by))
            if method == "Min":
                result: exp.Expr = low
            elif method == "Dense":
                result = window(exp.Anonymous(this="dense_rank"), self.partition, by)
            elif method in ("Ordinal", "Random"):
                result = window(exp.RowNumber(), self.partition, by + self.ords)
            else:
                high = window(exp.Count(this=exp.Star()), self.partition, by)
                high.set(
                    "spec", exp.WindowSpec(kind="RANGE", start="UNBOUNDED", start_side="PRECEDING", end="CURRENT ROW")
                )
                result = high if method == "Max" else exp.Div(this=cast(low + high, FLOAT), expression=lit(2.0))
        finally:
            self.order = saved
        if method != "Average":
            result = cast(result, INT)
        return case(
            [(exp.Is(this=value, expression=exp.Null()), typed_null(FLOAT if method == "Average" else INT))], result
        )

    # ---- strings
    def zfill(self, f: S.Zfill) -> exp.Expr:
        text, width = self.text(f.input), exp.Cast(this=self.expr(f.len), to=exp.DataType.build("INTEGER"))
        length = fn("length", text)
        sign = exp.In(this=fn("left", text, lit(1)), expressions=[lit("-"), lit("+")])
        signed = exp.DPipe(
            this=fn("left", text, lit(1)), expression=fn("lpad", fn("substr", text, lit(2)), width - 1, lit("0"))
        )
        return case([(exp.GTE(this=length, expression=width), text), (sign, signed)], fn("lpad", text, width, lit("0")))

    def replace_n(self, f: S.ReplaceN) -> exp.Expr:
        text, pattern, value = self.text(f.input), self.text(f.pattern), self.text(f.value)
        if f.n == 0:
            return text
        if not f.literal:
            pattern = self.c.dialect.regex(self, f.pattern, pattern)
            value = escaped(value, self.c.dialect.REPLACEMENT_ESCAPES)
            return self.c.dialect.regexp_replace(text, pattern, value, every=f.n is None)
        # The empty text occurs before every character and at the end, as in Python's str.replace.
        empty = self.insert_everywhere(text, value, f.n)
        if isinstance(f.pattern, E.Value) and isinstance(f.pattern.value, V.String):
            return empty if f.pattern.value.value == "" else self.replace_text(text, pattern, value, f.n)
        return case([(exp.EQ(this=pattern, expression=lit("")), empty)], self.replace_text(text, pattern, value, f.n))

    def insert_everywhere(self, text: exp.Expr, value: exp.Expr, n: int | None) -> exp.Expr:
        """`value` at the first `n` (None: all) of the places between characters, the ends included."""
        d, value = self.c.dialect, escaped(value, self.c.dialect.REPLACEMENT_ESCAPES)
        if n is None:
            return d.regexp_replace(text, lit(""), value, every=True)
        head = d.regexp_replace(fn("left", text, lit(n - 1)), lit(""), value, every=True)
        return exp.DPipe(this=head, expression=fn("substr", text, lit(n)))

    def replace_text(self, text: exp.Expr, pattern: exp.Expr, value: exp.Expr, n: int | None) -> exp.Expr:
        if n is None:
            return fn("replace", text, pattern, value)
        d = self.c.dialect
        parts = d.split(text, pattern)
        head = fn("array_to_string", d.slice(parts, 1, lit(n + 1)), value)
        rest = fn("array_to_string", d.slice(parts, n + 2, fn("len", parts)), pattern)
        more = exp.GT(this=fn("len", parts), expression=lit(n + 1))
        return case(
            [
                (exp.Is(this=text, expression=exp.Null()), typed_null(STRING)),
                (more, exp.DPipe(this=exp.DPipe(this=head, expression=pattern), expression=rest)),
            ],
            head,
        )

    def upper(self, f: S.Uppercase) -> exp.Expr:
        return self.c.dialect.upper(self.text(f.input))

    def lower(self, f: S.Lowercase) -> exp.Expr:
        return self.c.dialect.lower(self.text(f.input))

    def strip(self, f: Any) -> exp.Expr:
        text = self.text(f.input)
        if isinstance(f, (S.StripPrefix, S.StripSuffix)):
            part = self.text(f.prefix if isinstance(f, S.StripPrefix) else f.suffix)
            if isinstance(f, S.StripPrefix):
                return case([(fn("starts_with", text, part), fn("substr", text, fn("length", part) + 1))], text)
            return case(
                [(fn("ends_with", text, part), fn("left", text, fn("length", text) - fn("length", part)))], text
            )
        chars = self.text(f.chars)
        name = {S.StripChars: "trim", S.StripCharsStart: "ltrim", S.StripCharsEnd: "rtrim"}[type(f)]
        whitespace = lit(" \t\n\r\x0b\x0c")
        trim = self.c.dialect.trim
        return case(
            [(exp.Is(this=chars, expression=exp.Null()), trim(name, text, whitespace))], trim(name, text, chars)
        )

    # ---- conditions
    def compare(self, c: Any) -> exp.Expr:
        a, b = self.comparable(c.left, c.right)
        if isinstance(c, C.Equals):
            if c.null_safe:
                return exp.NullSafeEQ(this=a, expression=b)
            return exp.EQ(this=a, expression=b)
        return COMPARISONS[type(c)](this=a, expression=b)

    def comparable(self, *exprs: Expr) -> list[exp.Expr]:
        types = [self.scope.type(x) for x in exprs]
        want = unify(types) if set(types) - {NULL} <= TIMES else None
        return [self.typed(x, want) if want is not None else self.expr(x) for x in exprs]

    def between(self, c: C.Between) -> exp.Expr:
        x, low, high = self.comparable(c.value, c.low, c.high)
        return paren(exp.and_(exp.GTE(this=x, expression=low), exp.LTE(this=x, expression=high)))

    def text_test(self, c: C.StartsWith | C.EndsWith | C.Contains) -> exp.Expr:
        text: exp.Expr = self.text(c.input)
        part = c.text
        if c.ignore_case:
            text, part = self.c.dialect.lower(text), part.lower()
        name = {C.StartsWith: "starts_with", C.EndsWith: "ends_with", C.Contains: "contains"}[type(c)]
        return fn(name, text, lit(part))

    def is_empty(self, c: C.IsEmpty) -> exp.Expr:
        e = self.expr(c.input)
        if self.scope.type(c.input) == STRING:
            return paren(
                exp.or_(
                    exp.Is(this=e, expression=exp.Null()),
                    exp.EQ(this=fn("octet_length", fn("encode", e)), expression=lit(0)),
                )
            )
        return exp.Is(this=e, expression=exp.Null())

    def connective(self, c: C.And | C.Or) -> exp.Expr:
        parts = [paren(self.cond(x)) for x in c.conditions]
        if not parts:
            return exp.Boolean(this=isinstance(c, C.And))
        return paren(exp.and_(*parts) if isinstance(c, C.And) else exp.or_(*parts))

    # ---- group-by aggregations
    def aggregation(self, agg: Record) -> exp.Expr:
        column = col(self.c.column_name(self.scope.column(aggregation_ref(agg))))
        have = self.scope.columns[self.scope.column(aggregation_ref(agg))]
        if isinstance(agg, Agg.Sum):
            total = exp.Sum(this=cast(column, INT) if have == NULL else column)
            return exp.Coalesce(this=total, expressions=[cast(lit(0), FLOAT if have == FLOAT else INT)])
        if isinstance(agg, Agg.Avg):
            return exp.Avg(this=cast(column, FLOAT))
        if isinstance(agg, Agg.Median):
            return exp.Median(this=cast(column, FLOAT))
        if isinstance(agg, Agg.Unique):
            distinct = fn("count", exp.Distinct(expressions=[column])) + case(
                [(exp.GT(this=fn("count", exp.Star()), expression=fn("count", column)), lit(1))], lit(0)
            )
            return case([(exp.EQ(this=distinct, expression=lit(1)), fn("any_value", column))], typed_null(have))
        weight = col(self.c.column_name(self.scope.column(agg.weight)))  # type: ignore[attr-defined]
        both = exp.and_(
            exp.Not(this=exp.Is(this=column, expression=exp.Null())),
            exp.Not(this=exp.Is(this=weight, expression=exp.Null())),
        )
        product = exp.Mul(this=column, expression=weight)
        if isinstance(agg, Agg.WeightedSum):
            return exp.Coalesce(this=exp.Sum(this=product), expressions=[lit(0)])
        if isinstance(agg, Agg.WeightedAvg):
            total = exp.Sum(this=case([(both, cast(weight, FLOAT))], None))
            return case(
                [
                    (
                        exp.NEQ(this=total, expression=lit(0)),
                        exp.Div(this=exp.Sum(this=cast(product, FLOAT)), expression=total),
                    )
                ],
                None,
            )
        # WeightedMedian: the smallest value whose cumulative weight reaches half the total weight.
        index = self.c.median_index[id(agg)]
        reached = exp.and_(
            both,
            # The running weight against the rest of the total (twice it against the total, without
            # halving in floating point, which loses Int weights past 2**53, nor doubling past 64 bits).
            exp.GTE(
                this=col(f"__quelt_cum{index}"),
                expression=exp.Sub(this=col(f"__quelt_total{index}"), expression=col(f"__quelt_cum{index}")),
            ),
        )
        return exp.Filter(this=exp.Min(this=column), expression=exp.Where(this=reached))


# A time of day followed by a zone: `Z`, an offset (`+01`, `-05:30`) or a name (`UTC`, `Europe/Berlin`).
ZONED_TEXT = "[0-9]:[0-9][0-9](:[0-9][0-9]([.][0-9]*)?)? *([zZ]|[+-][0-9]|[A-Za-z][A-Za-z])"


def declared(node: Node, e: exp.Expr, have: str, want: str, what: str) -> exp.Expr:
    """A source value of type `have` (DuckDB's name of it) in its declared type `want`; a value that
    cannot be read fails the query naming the value (text in quotes), never becomes a silent null."""
    have = have.upper()
    target = {INT: "BIGINT", FLOAT: "DOUBLE", STRING: "VARCHAR", BOOL: "BOOLEAN", DATE: "DATE", DATETIME: "TIMESTAMP"}[
        want
    ]
    if have == "TIMESTAMP WITH TIME ZONE":
        # An instant reads as its date and time in UTC, whatever zone the engine's session is in.
        e, have = fn("timezone", lit("UTC"), e), "TIMESTAMP"
    if have == target:
        return e
    if want == BOOL and have == "VARCHAR":
        lowered = exp.Lower(this=fn("trim", e))
        converted: exp.Expr = case(
            [
                (exp.EQ(this=lowered, expression=lit("true")), exp.true()),
                (exp.EQ(this=lowered, expression=lit("false")), exp.false()),
            ],
            typed_null(BOOL),
        )
    elif want == INT and (have in ("DOUBLE", "FLOAT") or have.startswith("DECIMAL")):
        whole: exp.Expr = exp.EQ(this=e, expression=fn("floor", e))
        if have in ("DOUBLE", "FLOAT"):
            whole = exp.and_(fn("isfinite", e), whole)
        converted = case([(whole, exp.TryCast(this=e, to=exp.DataType.build("BIGINT")))], typed_null(INT))
    elif want == DATETIME and have == "VARCHAR":
        # A date and time followed by a zone or an offset is an instant, read in UTC; one without, as written.
        zoned = exp.RegexpLike(this=e, expression=lit(ZONED_TEXT))
        instant = fn("timezone", lit("UTC"), exp.TryCast(this=e, to=exp.DataType.build("TIMESTAMPTZ")))
        converted = case([(zoned, instant)], exp.TryCast(this=e, to=exp.DataType.build(target)))
    elif want == STRING and have.startswith("TIMESTAMP"):
        converted = fn("strftime", e, lit("%Y-%m-%d %H:%M:%S.%f"))
    else:
        converted = exp.TryCast(this=e, to=exp.DataType.build(target))
    lost = exp.and_(exp.Is(this=converted, expression=exp.Null()), exp.Not(this=exp.Is(this=e, expression=exp.Null())))
    shown = concat(lit("'"), e, lit("'")) if have == "VARCHAR" else cast(e, STRING)
    message = exp.DPipe(
        this=exp.DPipe(this=lit(f"{what}: the value "), expression=shown),
        expression=lit(f" cannot be read as {want}"),
    )
    return case([(lost, node_error(node, message))], converted)


def probes(compiler: Compiler) -> Iterator[tuple[str, tuple[Node, str | None], exp.Select]]:
    """For locating a fault: per CTE of a node, in query order, a query computing its rows alone. It
    reads every column (a hash of each row), as a count alone would leave out the columns no optimizer
    needs for it, and their failures with them."""
    for position, (name, body) in enumerate(compiler.ctes):
        owner = compiler.owner.get(name)
        if owner is None:
            continue
        ctes = [exp.CTE(this=body, alias=exp.TableAlias(this=ident(n))) for n, body in compiler.ctes[: position + 1]]
        names = body.named_selects if isinstance(body, exp.Query) else []
        columns = [col(c) for c in names if c and c != "*"]
        every = [exp.Max(this=fn("hash", *columns))] if columns else []
        probe = exp.select(exp.Count(this=exp.Star()), *every).from_(exp.Table(this=ident(name)))
        probe.set("with_", exp.With(expressions=ctes))
        yield name, owner, probe


# ------------------------------------------------------------------------------- dialects


class Dialect:
    """What differs between the engines the tree is written for, in one place: the compiler asks the
    dialect where their SQL differs, and `render` writes the finished tree as the engine's SQL text.

    This base is DuckDB's.
    """

    name = "duckdb"
    # Row order: DuckDB numbers rows (a window over the whole relation costs little there). A
    # distributed engine carries the sort and group keys themselves as ordinals, so that only
    # what needs one global order (row numbers, lining up, sorted values, first/last) gathers rows.
    dense_ordinals = True
    # What regexp_replace reads in a replacement, escaped in this order so that the value is inserted as
    # written: DuckDB reads \1 as a group of the match.
    REPLACEMENT_ESCAPES: tuple[tuple[str, str], ...] = (("\\", "\\\\"),)

    def source_ordinal(self) -> exp.Expr:
        """An increasing number of each row of a source, in the order a scan reads it."""
        return window(exp.RowNumber())

    def count_distinct(self, t: Translator, value: exp.Expr) -> exp.Expr:
        return t.win(exp.Count(this=exp.Distinct(expressions=[value])))

    def integer(self, operator: type[exp.Expr], first: exp.Expr, *rest: exp.Expr) -> exp.Expr:
        """`operator` (Add, Sub, Mul or Abs) of Ints, exact, failing where it leaves 64 bits. DuckDB's
        BIGINT arithmetic fails there too, but its optimizer moves constants across a comparison
        (`x * 2 > 0` becomes `x > 0`) and reads a null test through it (`abs(x) IS NULL` becomes
        `x IS NULL`), so that the overflow would never be computed: the operation is done in 128 bits
        and cast back, which no rewrite reads through."""
        return cast(_operation(operator, exp.Cast(this=first, to=exp.DataType.build("HUGEINT")), rest), INT)

    def integer_product(self, t: Translator, value: exp.Expr) -> exp.Expr:
        """The product of the window's Int values (none of them 0; null for none), exact, failing where it
        leaves 64 bits. DuckDB's product is a DOUBLE: here the product of the magnitudes is taken over the
        64 largest (more than 63 of at least 2 leave 64 bits), in 128 bits, no further once past 2^63,
        and signed by the count of negative values."""
        wide = exp.DataType.build("HUGEINT")
        largest = t.win(fn("max", exp.Abs(this=exp.Cast(this=value, to=wide)), lit(64)))
        a, b = exp.to_identifier("quelt_a"), exp.to_identifier("quelt_b")
        limit = exp.Cast(this=lit(str(2**63)), to=wide.copy())
        step = case([(exp.GT(this=exp.column(a), expression=limit), exp.column(a))], exp.column(a) * exp.column(b))
        magnitude = fn("list_reduce", largest, exp.Lambda(this=step, expressions=[a.copy(), b.copy()]))
        negatives = t.win(exp.Count(this=case([(exp.LT(this=value, expression=lit(0)), lit(1))], None)))
        odd = exp.EQ(this=exp.Mod(this=negatives, expression=lit(2)), expression=lit(1))
        return cast(case([(odd, exp.Neg(this=magnitude))], magnitude), INT)

    def sorted_value(
        self, t: Translator, value: exp.Expr, descending: bool, nulls_last: bool, position: exp.Expr
    ) -> exp.Expr:
        """The `position`-th of the window's values in sorted order."""
        sorted_values = fn(
            "list_sort",
            t.win(fn("list", value)),
            lit("DESC" if descending else "ASC"),
            lit("NULLS LAST" if nulls_last else "NULLS FIRST"),
        )
        return fn("list_extract", sorted_values, position)

    def regexp_replace(self, text: exp.Expr, pattern: exp.Expr, value: exp.Expr, every: bool) -> exp.Expr:
        return fn("regexp_replace", text, pattern, value, *([lit("g")] if every else []))

    def upper(self, text: exp.Expr) -> exp.Expr:
        """Upper case by the full mapping, as Python's str.upper (ß to SS, ﬁ to FI); DuckDB maps each
        character to one, so the characters that map to several are replaced first."""
        several = case_mapping().several
        replaced = text.copy()
        for ch, upper in several.items():
            replaced = fn("replace", replaced, lit(ch), lit(upper))
        special = fn("regexp_matches", text.copy(), lit("[" + "".join(several) + "]"))
        return exp.Upper(this=case([(special, replaced)], text))

    def lower(self, text: exp.Expr) -> exp.Expr:
        """Lower case by the full mapping, as Python's str.lower: İ to i̇ (with the combining dot), and Σ at
        the end of a word (after a cased letter, not before one, case-ignorable characters between) to ς."""
        m = case_mapping()
        final = rf"([{m.cased}][{m.ignorable}]*)\x{{3A3}}([{m.ignorable}]*(?:[^{m.cased}{m.ignorable}]|$))"
        marked = fn("regexp_replace", text.copy(), lit(final), lit("\\1\u03c2\\2"), lit("g"))
        dotted = fn("replace", marked, lit("\u0130"), lit("i\u0307"))
        special = fn("regexp_matches", text.copy(), lit("[\u03a3\u0130]"))
        return exp.Lower(this=case([(special, dotted)], text))

    def round(self, t: Translator, x: exp.Expr, decimals: int, even: bool) -> exp.Expr:
        """A Float rounded to `decimals` places as the decimal text it is written as (2.675 is 2.68);
        DuckDB rounds the binary value. With p = 10**decimals exact and |x|·p below 2**51, the midpoint
        m = (k + 0.5) / p between the candidates k / p and (k + 1) / p is the double the decimal midpoint
        reads as, so x above or below m is a text above or below it. Where x is m, and from 2**51 to
        10**17, the text has at most one decimal more than kept and is rounded as a DECIMAL; beyond, and
        for NaN and infinities, no digit is cut."""
        double = lambda v: cast(lit(float(v)), FLOAT)  # noqa: E731
        a = exp.Abs(this=x.copy())
        whole = exp.GTE(this=a.copy(), expression=double(2**52))
        if decimals > 22:
            # Only a text with more than 16 digits after its first is cut; 10**decimals is not exact.
            too_small = exp.and_(
                exp.GT(this=a.copy(), expression=double(0)),
                exp.LT(this=a.copy(), expression=double(10.0 ** (16 - decimals))),
            )
            error = node_error(
                t.node,
                lit(f"rounding a Float below 1e{16 - decimals} to {decimals} decimals is not computed on duckdb"),
            )
            return case([(too_small, cast(error, FLOAT))], x)
        p = double(10**decimals)
        scaled = paren(a.copy() * p)
        k = fn("floor", scaled)
        midpoint = paren(paren(k.copy() + double(0.5)) / p.copy())
        text = exp.Cast(this=cast(a.copy(), STRING), to=exp.DataType.build(f"DECIMAL(38, {decimals + 1})"))
        decimal = cast(fn("round_even" if even else "round", text, lit(decimals)), FLOAT)
        rounded = case(
            [
                (exp.or_(whole, exp.GTE(this=scaled.copy(), expression=double(1e17))), a.copy()),
                (exp.GTE(this=scaled.copy(), expression=double(2**51)), decimal),
                (exp.GT(this=a.copy(), expression=midpoint), paren(paren(k.copy() + double(1)) / p.copy())),
                (exp.LT(this=a.copy(), expression=midpoint.copy()), paren(k.copy() / p.copy())),
            ],
            # x is the midpoint's double, which a shorter text may read as too: the text decides.
            decimal.copy(),
        )
        # The sign of x, -0.0 included, and NaN as it was.
        return case(
            [(fn("isnan", x.copy()), x.copy()), (fn("signbit", x.copy()), exp.Neg(this=paren(rounded)))], rounded
        )

    def regex(self, t: Translator, e: Expr, pattern: exp.Expr) -> exp.Expr:
        """A regular expression in the graphs' syntax (RE2's, which DuckDB runs)."""
        return pattern

    def split(self, text: exp.Expr, separator: exp.Expr) -> exp.Expr:
        """The parts of `text` between the occurrences of `separator` (literal text), as a list."""
        return fn("string_split", text, separator)

    def slice(self, items: exp.Expr, first: int, last: exp.Expr) -> exp.Expr:
        """Items `first` to `last` (counted from 1, both included)."""
        return fn("list_slice", items, lit(first), last)

    def trim(self, name: str, text: exp.Expr, chars: exp.Expr) -> exp.Expr:
        """`trim`, `ltrim` or `rtrim`: the characters of `chars` taken off both ends, the start or the end."""
        return fn(name, text, chars)

    def render(self, tree: exp.Expr, pretty: bool = False) -> str:
        return tree.sql(dialect=self.name, pretty=pretty)


@dataclass(frozen=True)
class CaseMapping:
    """Where Python's full case mapping goes beyond one character per character: the characters whose upper
    case is several, and the two classes of the final-sigma rule as regular expression class bodies."""

    several: dict[str, str]
    cased: str  # cased and not case-ignorable
    ignorable: str  # case-ignorable (cased or not)


# The general categories of case-ignorable characters: marks, format characters, modifiers, and the
# punctuation that may stand inside a word (apostrophes, periods, colons).
IGNORABLE = {"Mn", "Me", "Cf", "Lm", "Sk", "Po", "Pi", "Pf"}


@functools.cache
def case_mapping() -> CaseMapping:
    """Read from Python's own mapping: Σ before a character is final when that character is neither cased nor
    case-ignorable; before the character and a letter, when the character is neither."""
    several: dict[str, str] = {}
    cased: list[int] = []
    ignorable: list[int] = []
    # Planes 2 to 13 hold ideographs and nothing yet: no letter with a case, no case-ignorable character.
    for code in itertools.chain(range(0x20000), range(0xE0000, 0x110000)):
        ch = chr(code)
        # Only letters with a case, and the categories of case-ignorable characters, need the test.
        if not (ch.islower() or ch.isupper() or ch.istitle()) and unicodedata.category(ch) not in IGNORABLE:
            continue
        if len(ch.upper()) > 1:
            several[ch] = ch.upper()
        if ("A\u03a3" + ch).lower()[1] == "\u03c3":
            cased.append(code)
        elif ("A\u03a3" + ch + "A").lower()[1] == "\u03c3":
            ignorable.append(code)
    return CaseMapping(several, class_ranges(cased), class_ranges(ignorable))


def class_ranges(codes: list[int]) -> str:
    """Ascending code points as the body of a bracket class: runs as ranges."""
    parts, start = [], 0
    for i in range(1, len(codes) + 1):
        if i == len(codes) or codes[i] != codes[i - 1] + 1:
            first, last = codes[start], codes[i - 1]
            parts.append(f"\\x{{{first:X}}}" + (f"-\\x{{{last:X}}}" if last > first else ""))
            start = i
    return "".join(parts)


class SparkDialect(Dialect):
    """Spark SQL (ANSI mode). Besides the methods above, `render` rewrites what Spark spells otherwise
    or computes differently (`SPARK_FUNCTIONS`, division, logarithms, timestamps without time zone)."""

    name = "spark"
    dense_ordinals = False
    # Java reads $1 and ${name} as groups and \ as an escape.
    REPLACEMENT_ESCAPES = (("\\", "\\\\"), ("$", "\\$"))

    def source_ordinal(self) -> exp.Expr:
        return fn("monotonically_increasing_id")

    def count_distinct(self, t: Translator, value: exp.Expr) -> exp.Expr:
        # Spark has no DISTINCT window aggregates; collect_set leaves nulls out as count does.
        return fn("size", t.win(fn("collect_set", value)))

    def integer(self, operator: type[exp.Expr], first: exp.Expr, *rest: exp.Expr) -> exp.Expr:
        # ANSI arithmetic of BIGINTs fails where it leaves 64 bits.
        return _operation(operator, first, rest)

    def integer_product(self, t: Translator, value: exp.Expr) -> exp.Expr:
        # The values multiplied one by one in BIGINT (see _spark_product).
        product = t.win(fn("product", value))
        product.meta["int_product"] = True
        return product

    def sorted_value(
        self, t: Translator, value: exp.Expr, descending: bool, nulls_last: bool, position: exp.Expr
    ) -> exp.Expr:
        # collect_list leaves nulls out, a struct holding a null it keeps. The first field puts the nulls
        # where they belong in the direction of the sort.
        is_null = exp.Is(this=value, expression=exp.Null())
        null_key = is_null if nulls_last != descending else exp.Not(this=is_null)
        pair = fn("named_struct", lit("n"), null_key, lit("v"), value)
        values = fn("sort_array", t.win(fn("collect_list", pair)), exp.Boolean(this=not descending))
        return exp.Dot(this=fn("element_at", values, position), expression=exp.to_identifier("v"))

    def regexp_replace(self, text: exp.Expr, pattern: exp.Expr, value: exp.Expr, every: bool) -> exp.Expr:
        if every:
            return fn("regexp_replace", text, pattern, value)
        # The first match only: what precedes it and what follows it are kept by named groups.
        whole = concat(lit("(?s)^(?<quelthead>.*?)(?:"), pattern, lit(")(?<queltrest>.*)$"))
        matches = fn("regexp_like", text, pattern)
        replaced = fn("regexp_replace", text, whole, concat(lit("${quelthead}"), value, lit("${queltrest}")))
        return case([(matches, replaced)], text)

    def upper(self, text: exp.Expr) -> exp.Expr:
        return exp.Upper(this=text)  # Java's String.toUpperCase: the full mapping

    def lower(self, text: exp.Expr) -> exp.Expr:
        return exp.Lower(this=text)

    def round(self, t: Translator, x: exp.Expr, decimals: int, even: bool) -> exp.Expr:
        # Spark rounds the decimal text of a double (a BigDecimal made from it), which has no -0.0: the
        # sign of x is put back (that of a zero read from its text, as Spark compares -0.0 as 0.0).
        rounded = fn("bround" if even else "round", x, lit(decimals))
        negative = exp.or_(
            exp.LT(this=x.copy(), expression=lit(0)),
            exp.EQ(this=exp.Cast(this=x.copy(), to=exp.DataType.build("STRING")), expression=lit("-0.0")),
        )
        return case([(negative, exp.Neg(this=exp.Abs(this=rounded.copy())))], rounded)

    def regex(self, t: Translator, e: Expr, pattern: exp.Expr) -> exp.Expr:
        # Java reads RE2's syntax with other meanings: a pattern written in the graph is rewritten to mean
        # the same; one read from a column cannot be.
        if isinstance(e, E.Value) and isinstance(e.value, V.String):
            return lit(portable_regex(e.value.value, java=True))
        t.scope.fail(f"the spark engine does not compute a regular expression read from the data ({t.scope.words(e)})")

    def split(self, text: exp.Expr, separator: exp.Expr) -> exp.Expr:
        # split takes a regular expression: the separator's special characters are escaped.
        escaped = fn("regexp_replace", separator, lit(r"([\\\[\](){}.*+?^$|-])"), lit(r"\\$1"))
        return fn("split", text, escaped, lit(-1))

    def slice(self, items: exp.Expr, first: int, last: exp.Expr) -> exp.Expr:
        length = exp.Greatest(this=paren(last - lit(first - 1)), expressions=[lit(0)])
        return fn("slice", items, lit(first), length)

    def trim(self, name: str, text: exp.Expr, chars: exp.Expr) -> exp.Expr:
        position = {"trim": "BOTH", "ltrim": "LEADING", "rtrim": "TRAILING"}[name]
        return exp.Trim(this=text, expression=chars, position=position)

    def render(self, tree: exp.Expr, pretty: bool = False) -> str:
        text = parenthesised(_spark(tree.copy())).sql(dialect=self.name, pretty=pretty)
        if "${" in text:  # only a name can hold it now (texts are split by _spark_node)
            raise GraphError("a name holds '${', which Spark SQL replaces by a setting or an environment variable")
        return text


def _operation(operator: type[exp.Expr], first: exp.Expr, rest: Sequence[exp.Expr]) -> exp.Expr:
    return operator(this=first, expression=rest[0]) if rest else operator(this=first)


def _ieee_divide(a: exp.Expr, b: exp.Expr) -> exp.Expr:
    """a / b as DuckDB and Polars divide floats: by zero ±inf (the sign of the zero counts), 0/0 NaN.
    Spark's ANSI division fails there."""
    if isinstance(b, exp.Literal) and not b.is_string and float(b.name) != 0:
        return exp.Div(this=a, expression=b)
    infinity = exp.Cast(this=lit("inf"), to=exp.DataType.build("DOUBLE"))
    # The zero's sign from its text: Spark's atan2 and comparisons take -0.0 for 0.0.
    negative = exp.EQ(this=exp.Cast(this=b.copy(), to=exp.DataType.build("STRING")), expression=lit("-0.0"))
    sign = case([(negative, lit(-1.0))], lit(1.0))
    by_zero = a.copy() * infinity * sign
    return case([(exp.EQ(this=b.copy(), expression=lit(0)), by_zero)], exp.Div(this=a, expression=b))


def _spark_float_text(x: exp.Expr) -> exp.Expr:
    """x as text in the form DuckDB and Polars write (Python's): the fewest significant digits
    that read back as x (the nearer of two such), positional from 1e-4 up to 1e16, else as
    '1.5e-05' or '1e+16'; 'nan', 'inf', '-inf'.

    Spark writes Java's form ('1.0E10', 'NaN', 'Infinity'), whose digits read back as x but are
    not always the fewest on Java 17 ('9.999999999999999E22' for 1e23). With n Java's digits
    as an integer, fewer digits read back only if p of them do for some p: the p-digit numbers
    next to x are n cut to p digits and the one above it (a p-digit number between x and
    Java's text would be one of them), so each p is tried with those two, the nearer to
    Java's digits first. Where both read back (about one value in 30,000), the nearer to x
    may be the other one: the last digit then differs by one, the text still reads back as x.
    Spark runs lambdas without compiling them: this costs some 60 µs per value on one core."""
    v, r, t = exp.column("quelt_v"), exp.column("quelt_r"), exp.column("quelt_t")
    # Java writes up to 18 digits, held as DECIMAL(38, 0).
    string, double, whole = (exp.DataType.build(name) for name in ("STRING", "DOUBLE", "DECIMAL(38, 0)"))

    def to(e: exp.Expr, type_: exp.DataType) -> exp.Expr:
        return exp.Cast(this=e, to=type_.copy())

    def field(row: exp.Expr, name: str) -> exp.Expr:
        return exp.Dot(this=row.copy(), expression=exp.to_identifier(name))

    def bound(value: exp.Expr, variable: exp.Column, body: exp.Expr) -> exp.Expr:
        """body with `variable` standing for value: a column is written where it is used, another
        value is computed once and named by a lambda (written out, the text would grow with the
        product of the uses)."""
        if isinstance(value, exp.Column):
            return body.transform(
                lambda node: (
                    paren(value.copy()) if isinstance(node, exp.Column) and node.name == variable.name else node
                )
            )
        lambda_ = exp.Lambda(this=body, expressions=[variable.this.copy()])
        return fn("element_at", fn("transform", fn("array", value), lambda_), lit(1))

    def number(digits: exp.Expr, power: exp.Expr) -> exp.Expr:
        return fn("named_struct", lit("n"), digits, lit("x"), power)

    # Java's text of |v| ("123.45", "0.00123" or "1.2345E-10") as n * 10^x, n without trailing zeros.
    java = to(exp.Abs(this=v.copy()), string)
    mantissa = fn("substring_index", java.copy(), lit("E"), lit(1))
    exponent = case(
        [
            (
                exp.GT(this=fn("instr", java.copy(), lit("E")), expression=lit(0)),
                to(fn("substring_index", java.copy(), lit("E"), lit(-1)), exp.DataType.build("INT")),
            )
        ],
        lit(0),
    )
    decimals = fn("length", mantissa.copy()) - fn("instr", mantissa.copy(), lit("."))
    java_digits = to(to(fn("replace", mantissa, lit("."), lit("")), whole), string)  # no leading zeros
    significant = fn("regexp_replace", java_digits.copy(), lit("0+$"), lit(""))
    zeros = fn("length", java_digits) - fn("length", significant.copy())
    java_number = number(to(significant, whole), exponent - decimals + zeros)

    # Fewer digits read back only if one fewer than Java's do; then the fewest are searched for.
    n, power = field(r, "n"), field(r, "x")
    n_text = to(n.copy(), string)
    count = fn("length", n_text.copy())

    def with_digits(p: exp.Expr) -> exp.Expr:
        """The number of p digits next to n (the nearer first) that reads back as |v|, else null."""
        cut = to(fn("substr", n_text.copy(), lit(1), p.copy()), whole)
        up = exp.GTE(this=fn("substr", n_text.copy(), p.copy() + 1, lit(1)), expression=lit("5"))
        shifted = power.copy() + count.copy() - p.copy()
        whens = []
        for candidate in (case([(up, cut.copy() + 1)], cut.copy()), case([(up.copy(), cut.copy())], cut.copy() + 1)):
            text = concat(to(candidate.copy(), string), lit("e"), to(shifted.copy(), string))
            reads_back = exp.EQ(this=to(text, double), expression=exp.Abs(this=v.copy()))
            whens.append((reads_back, number(candidate, shifted.copy())))
        return case(whens, None)

    p, c = exp.column("quelt_p"), exp.column("quelt_c")
    tried = fn(
        "transform",
        fn("sequence", lit(1), count.copy() - 1),
        exp.Lambda(this=with_digits(p), expressions=[p.this.copy()]),
    )
    found = fn(
        "filter",
        tried,
        exp.Lambda(this=exp.Not(this=exp.Is(this=c.copy(), expression=exp.Null())), expressions=[c.this.copy()]),
    )
    fewer = exp.and_(
        exp.GT(this=count.copy(), expression=lit(1)),
        exp.Not(this=exp.Is(this=with_digits(count.copy() - 1), expression=exp.Null())),
    )

    # Python's layout of m * 10^x.
    m_text = to(field(t, "n"), string)
    first_power = field(t, "x") + fn("length", m_text.copy()) - 1  # of the first digit
    digits = fn("regexp_replace", m_text, lit("0+$"), lit(""))
    places = fn("length", digits.copy())
    scientific = concat(
        fn("substr", digits.copy(), lit(1), lit(1)),
        case(
            [(exp.GT(this=places.copy(), expression=lit(1)), concat(lit("."), fn("substr", digits.copy(), lit(2))))],
            lit(""),
        ),
        lit("e"),
        case([(exp.LT(this=first_power.copy(), expression=lit(0)), lit("-"))], lit("+")),
        case([(exp.LT(this=exp.Abs(this=first_power.copy()), expression=lit(10)), lit("0"))], lit("")),
        to(exp.Abs(this=first_power.copy()), string),
    )
    positional = case(
        [
            (
                exp.GTE(this=first_power.copy(), expression=places.copy() - 1),
                concat(digits.copy(), fn("repeat", lit("0"), first_power.copy() - places.copy() + 1), lit(".0")),
            ),
            (
                exp.GTE(this=first_power.copy(), expression=lit(0)),
                concat(
                    fn("substr", digits.copy(), lit(1), first_power.copy() + 1),
                    lit("."),
                    fn("substr", digits.copy(), first_power.copy() + 2),
                ),
            ),
        ],
        concat(lit("0."), fn("repeat", lit("0"), -first_power.copy() - 1), digits.copy()),
    )
    exponent_form = exp.or_(
        exp.LT(this=first_power.copy(), expression=lit(-4)), exp.GTE(this=first_power.copy(), expression=lit(16))
    )
    sign = case([(exp.LT(this=v.copy(), expression=lit(0)), lit("-"))], lit(""))
    layout = concat(sign, case([(exponent_form, scientific)], positional))
    of_java = layout.transform(lambda node: r.copy() if isinstance(node, exp.Column) and node.name == t.name else node)

    infinity = to(lit("inf"), double)
    return bound(
        x,
        v,
        case(
            [
                (exp.Is(this=v.copy(), expression=exp.Null()), to(exp.Null(), string)),
                (fn("isnan", v.copy()), lit("nan")),
                (exp.EQ(this=v.copy(), expression=infinity), lit("inf")),
                (exp.EQ(this=v.copy(), expression=-infinity.copy()), lit("-inf")),
                (exp.EQ(this=v.copy(), expression=lit(0)), to(v.copy(), string)),  # Java's 0.0 and -0.0
            ],
            # Java's own digits, mostly: then the layout reads them where they are.
            bound(java_number, r, case([(fewer, bound(fn("element_at", found, lit(1)), t, layout))], of_java)),
        ),
    )


def _spark_ln(x: exp.Expr) -> exp.Expr:
    """ln as in DuckDB and Polars: -inf at 0, NaN below (Spark gives null there)."""
    double = exp.DataType.build("DOUBLE")
    return case(
        [
            (exp.EQ(this=x.copy(), expression=lit(0)), exp.Cast(this=lit("-inf"), to=double)),
            (exp.LT(this=x.copy(), expression=lit(0)), exp.Cast(this=lit("nan"), to=double.copy())),
        ],
        exp.Ln(this=x),
    )


# DuckDB's function -> the same in Spark, given the arguments.
SPARK_FUNCTIONS: dict[str, Callable[[list[exp.Expr]], exp.Expr]] = {
    "error": lambda a: fn("raise_error", *a),
    "starts_with": lambda a: fn("startswith", *a),
    "ends_with": lambda a: fn("endswith", *a),
    "encode": lambda a: fn("encode", *a, lit("UTF-8")),
    "array_to_string": lambda a: fn("array_join", *a),
    "len": lambda a: fn("size", *a),
    "isfinite": lambda a: exp.and_(
        exp.Not(this=fn("isnan", a[0])),
        exp.NEQ(this=exp.Abs(this=a[0].copy()), expression=exp.Cast(this=lit("inf"), to=exp.DataType.build("DOUBLE"))),
    ),
    # the one format the compiler writes: ISO date and time with microseconds
    "strftime": lambda a: _spark_datetime_text(a[0]),
    # the one zone the compiler converts instants to: UTC, whatever the session's zone
    "timezone": lambda a: spark_datetime_of_micros(fn("unix_micros", a[1])),
}


def _spark_datetime_text(value: exp.Expr) -> exp.Expr:
    """A TIMESTAMP_NTZ as ISO text with six fraction digits. Spark's cast writes the date and time as they
    are, the fraction without trailing zeros (date_format would pass the value through the session's time
    zone and move one in a daylight-saving gap)."""
    text = cast(value, STRING)
    whole = exp.EQ(this=fn("instr", text, lit(".")), expression=lit(0))
    return fn("rpad", concat(text.copy(), case([(whole, lit("."))], lit(""))), lit(26), lit("0"))


def spark_datetime_of_micros(micros: exp.Expr) -> exp.Expr:
    """The date and time `micros` microseconds after 1970-01-01 00:00 as Spark's TIMESTAMP_NTZ, computed
    without the session's time zone (a cast from an instant or from a number would apply it)."""
    epoch = exp.Cast(this=lit("1970-01-01 00:00:00"), to=exp.DataType.build("TIMESTAMP_NTZ"))
    return fn("timestampadd", exp.var("MICROSECOND"), micros, epoch)


def _spark_product(w: exp.Window) -> exp.Expr:
    """product(x) OVER w: Spark SQL has no product aggregate; the window's non-null values multiplied."""
    (value,) = w.this.expressions
    values = w.copy()
    values.set("this", fn("collect_list", _spark(value)))
    a, v = exp.to_identifier("a"), exp.to_identifier("v")
    step = exp.Lambda(this=exp.Mul(this=exp.column(a), expression=exp.column(v)), expressions=[a.copy(), v.copy()])
    rest = fn("slice", values, lit(2), fn("size", values.copy()))
    product = fn("aggregate", rest, fn("try_element_at", values.copy(), lit(1)), step)
    if not w.meta.get("int_product"):
        return product
    # Multiplied in 64 bits, the factors before a zero could overflow: a zero factor decides first.
    return case([(fn("array_contains", values.copy(), lit(0)), lit(0))], product)


def _spark_node(node: exp.Expr) -> exp.Expr:
    # A node replaced here is not walked into: its operands are rewritten first.
    if isinstance(node, exp.Literal) and node.is_string and "${" in node.this:
        # Spark substitutes ${…} in the query's text (settings, environment variables) before parsing
        # it: a text holding it is written in pieces that never put '$' before '{'.
        chunks = node.this.split("${")
        pieces = [lit(chunks[0])]
        for chunk in chunks[1:]:
            pieces += [lit("$"), lit("{" + chunk)]
        return paren(concat(*pieces))
    if isinstance(node, exp.Window):
        if isinstance(node.this, exp.Anonymous) and str(node.this.this).lower() == "product":
            return _spark_product(node)
        if isinstance(node.this, exp.RowNumber) and not node.args.get("order"):
            # Spark numbers only ordered windows; an unordered one is a relation whose order no one needs.
            node.set("order", exp.Order(expressions=[ordered(lit(1))]))
        return node
    if isinstance(node, exp.Anonymous):
        rewrite = SPARK_FUNCTIONS.get(str(node.this).lower())
        return rewrite([_spark(a) for a in node.expressions]) if rewrite is not None else node
    if isinstance(node, exp.Div):
        return paren(_ieee_divide(_spark(node.this), _spark(node.expression)))
    if isinstance(node, exp.Ln):
        return _spark_ln(_spark(node.this))
    if isinstance(node, exp.Cast) and node.meta.get("float_text"):
        return _spark_float_text(_spark(node.this))
    if isinstance(node, exp.TryCast):
        node.set("safe", True)  # TRY_CAST (Spark's CAST fails on a value it cannot read)
        return node
    if isinstance(node, exp.DataType) and node.this == exp.DataType.Type.TIMESTAMP:
        return exp.DataType.build("TIMESTAMP_NTZ")
    return node


def _spark(tree: exp.Expr) -> exp.Expr:
    return tree.transform(_spark_node, copy=False)


DUCKDB = Dialect()
SPARK = SparkDialect()
DIALECTS = {d.name: d for d in (DUCKDB, SPARK)}

COMPARISONS = {C.Less: exp.LT, C.LessOrEqual: exp.LTE, C.Greater: exp.GT, C.GreaterOrEqual: exp.GTE}
T = Translator
Handler = Callable[[Translator, Any], exp.Expr]


def _row_number_expr(t: Translator, e: E.RowNumber) -> exp.Expr:
    return t.c.dialect.integer(exp.Add, t.win(exp.RowNumber(), ordered_by=True) - 1, cast(lit(e.offset), INT))


EXPRESSIONS: dict[type, Handler] = {
    E.StringConcat: T.string_concat,
    E.Coalesce: T.coalesce,
    E.NullOf: T.null_of,
    E.BinaryExpression: T.binary,
    E.MathFn: T.math,
    E.AggExpression: T.agg,
    E.Value: T.value,
    E.Round: T.round,
    E.RowNumber: _row_number_expr,
    E.Sort: T.sort,
    E.Over: T.over,
    E.Rules: T.rules,
    E.Test: lambda t, e: t.cond(e.condition),
    E.StringFn: T.string_fn,
}
MATH: dict[type, Handler] = {
    M.Abs: T.absolute,
    M.NaturalLog: lambda t, f: exp.Ln(this=t.floats(f)),
    M.Exp: lambda t, f: exp.Exp(this=t.floats(f)),
    M.Log: lambda t, f: exp.Div(this=exp.Ln(this=t.floats(f)), expression=exp.Ln(this=cast(lit(f.base), FLOAT))),
    M.Pow: lambda t, f: exp.Pow(this=t.floats(f), expression=cast(t.expr(f.power), FLOAT)),
    M.Sqrt: lambda t, f: exp.Sqrt(this=t.floats(f)),
    M.Sin: lambda t, f: fn("sin", t.floats(f)),
    M.Cos: lambda t, f: fn("cos", t.floats(f)),
    M.Tan: lambda t, f: fn("tan", t.floats(f)),
    M.ArcSin: lambda t, f: fn("asin", t.floats(f)),
    M.ArcCos: lambda t, f: fn("acos", t.floats(f)),
    M.ArcTan: lambda t, f: fn("atan", t.floats(f)),
    M.Rank: T.rank,
}
# Aggregates over the current window (the whole relation, or an Over partition): each handler
# wraps its aggregate calls in `t.win`, so they stay valid SQL inside larger expressions.
AGGREGATES: dict[type, Handler] = {
    A.Min: lambda t, f: t.extremum(f),
    A.Max: lambda t, f: t.extremum(f),
    A.First: lambda t, f: t.win(fn("first_value", t.expr(f.input)), ordered_by=True, frame=True),
    A.Last: lambda t, f: t.win(fn("last_value", t.expr(f.input)), ordered_by=True, frame=True),
    A.Sum: lambda t, f: t.total(f, "sum"),
    A.Product: lambda t, f: t.total(f, "product"),
    A.Count: lambda t, f: t.win(exp.Count(this=exp.Star()) if f.all_rows else exp.Count(this=t.expr(f.input))),
    A.Mean: lambda t, f: t.win(exp.Avg(this=t.floats(f))),
    A.Median: lambda t, f: t.win(exp.Median(this=t.floats(f))),
    A.StandardDeviation: lambda t, f: t.spread(f, "stddev"),
    A.Variance: lambda t, f: t.spread(f, "var"),
    A.Len: lambda t, f: t.win(exp.Count(this=exp.Star())),
    A.NUnique: lambda t, f: t.n_unique(f),
}


def _one_value_total(t: Translator, f: A.Sum | A.Product, empty: int) -> exp.Expr:
    value = t.expr(f.input)
    return exp.Coalesce(this=cast(value, INT) if t.scope.type(f.input) == NULL else value, expressions=[lit(empty)])


def _one_value_spread(t: Translator, f: A.StandardDeviation | A.Variance) -> exp.Expr:
    # One value: no spread (NaN for NaN or infinity), none at all with ddof 1 or more.
    value = t.floats(f)
    if f.ddof >= 1:
        return typed_null(FLOAT)
    spread = case([(exp.Is(this=value, expression=exp.Null()), typed_null(FLOAT))], paren(value - value.copy()))
    return fn("sqrt", spread) if isinstance(f, A.StandardDeviation) else spread


# The aggregates of one value (see `one_value`): as over a window holding that value once.
ONE_VALUE_AGGREGATES: dict[type, Handler] = {
    A.Min: lambda t, f: t.expr(f.input),
    A.Max: lambda t, f: t.expr(f.input),
    A.First: lambda t, f: t.expr(f.input),
    A.Last: lambda t, f: t.expr(f.input),
    A.Sum: lambda t, f: _one_value_total(t, f, 0),
    A.Product: lambda t, f: _one_value_total(t, f, 1),
    A.Count: lambda t, f: (
        lit(1) if f.all_rows else case([(exp.Is(this=t.expr(f.input), expression=exp.Null()), lit(0))], lit(1))
    ),
    A.Mean: lambda t, f: t.floats(f),
    A.Median: lambda t, f: t.floats(f),
    A.StandardDeviation: _one_value_spread,
    A.Variance: _one_value_spread,
    A.NUnique: lambda t, f: lit(1),
}
STRINGS: dict[type, Handler] = {
    S.Uppercase: T.upper,
    S.Lowercase: T.lower,
    S.Zfill: T.zfill,
    S.ReplaceN: T.replace_n,
    S.StripChars: T.strip,
    S.StripCharsEnd: T.strip,
    S.StripCharsStart: T.strip,
    S.StripPrefix: T.strip,
    S.StripSuffix: T.strip,
}
CONDITIONS: dict[type, Handler] = {
    C.Equals: T.compare,
    C.Less: T.compare,
    C.LessOrEqual: T.compare,
    C.Greater: T.compare,
    C.GreaterOrEqual: T.compare,
    C.Between: T.between,
    C.StartsWith: T.text_test,
    C.EndsWith: T.text_test,
    C.Contains: T.text_test,
    C.IsEmpty: T.is_empty,
    C.True_: lambda t, c: exp.true(),
    C.False_: lambda t, c: exp.false(),
    C.And: T.connective,
    C.Or: T.connective,
    C.Not: lambda t, c: exp.Not(this=paren(t.cond(c.inner))),
}
SOURCE_KINDS = (N.SqlValueNode, N.HttpValueNode, N.GraphQlArrayParam)
NODES: dict[type, Callable[[Compiler, Node], Rel]] = {
    N.Table: Compiler.table,
    N.Fork: Compiler.fork,
    N.Join: Compiler.join,
    N.GroupBy: Compiler.group_by,
    N.Union: Compiler.union,
    N.Unpivot: Compiler.unpivot,
    N.DerivedNode: Compiler.derived,
}
HANDLERS: dict[str, dict[type, Any]] = {
    "Expression": EXPRESSIONS,
    "MathFn": MATH,
    "AggExpression": AGGREGATES,
    "StringFn": STRINGS,
    "Condition": CONDITIONS,
    "TableOperation": OPERATIONS,
    "Node": {**NODES, **dict.fromkeys(SOURCE_KINDS, Sources.relation)},
}
_ = itertools
