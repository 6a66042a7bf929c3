"""Data views of a Spark session: its tables and views, and the qualified tables a catalog maps names to.

A SQL projection is outside input. It is parsed with SQLGlot's Spark dialect and accepted only
as one scalar or aggregate expression over the view's columns: column references, constants,
operators, CASE, casts to built-in types, lambdas, windows, and calls of Spark's built-in
functions (as the session lists them) of the families of pure functions known here. Spark never
sees the text: the query is written from the checked tree, and that writing is parsed and checked
again, so what runs is what was checked.
"""

from __future__ import annotations

import threading
import weakref
from collections.abc import Callable
from typing import Any

import sqlglot
from sqlglot import exp

from .backends.sql import ORD, SPARK, declared, ident
from .catalog import Catalog, _short
from .errors import GraphError, unknown
from .plan import N, Node

# The built-in functions a projection may call, by family: pure functions of their arguments.
# A function outside these families (one Spark adds later included) is refused until it is
# added here. Left out on purpose: what reaches the JVM, the driver's files or the session
# (reflect, java_method, from_protobuf, current_path, current_timezone, current_user, version,
# input_file_name, secret, …), what makes rows (explode, inline, stack, …), reads XML, encrypts
# with a key, raises, or gives a new value at each call (rand, uuid, current_timestamp, …).
FUNCTION_FAMILIES: dict[str, frozenset[str]] = {
    "arithmetic": frozenset(
        """abs acos acosh asin asinh atan atan2 atanh bin bit_count bit_get bround cbrt ceil ceiling conv
        cos cosh cot csc degrees div e exp expm1 factorial floor getbit greatest hex hypot least ln log
        log10 log1p log2 mod negative pi pmod positive pow power radians rint round sec shiftleft
        shiftright shiftrightunsigned sign signum sin sinh sqrt tan tanh try_add try_divide try_mod
        try_multiply try_subtract unhex width_bucket""".split()
    ),
    "text": frozenset(
        """ascii base64 bit_length btrim char char_length character_length chr concat concat_ws contains
        crc32 decode elt encode endswith find_in_set format_number format_string hash ilike initcap
        instr is_valid_utf8 lcase left len length levenshtein like locate lower lpad ltrim luhn_check
        make_valid_utf8 mask md5 octet_length overlay parse_url position printf regexp regexp_count
        regexp_extract regexp_extract_all regexp_instr regexp_like regexp_replace regexp_substr repeat
        replace reverse right rlike rpad rtrim sentences sha sha1 sha2 soundex space split split_part
        startswith substr substring substring_index to_binary to_char to_number to_varchar translate
        trim try_to_binary try_to_number try_url_decode try_validate_utf8 ucase unbase64 upper
        url_decode url_encode validate_utf8 xxhash64""".split()
    ),
    "dates": frozenset(
        """add_months convert_timezone date_add date_diff date_format date_from_unix_date date_part
        date_sub date_trunc dateadd datediff datepart day dayname dayofmonth dayofweek dayofyear
        extract from_unixtime from_utc_timestamp hour last_day make_date make_dt_interval make_interval
        make_timestamp make_timestamp_ltz make_timestamp_ntz make_ym_interval minute month monthname
        months_between next_day quarter second timestamp_micros timestamp_millis timestamp_seconds
        timestampadd timestampdiff to_date to_timestamp to_timestamp_ltz to_timestamp_ntz
        to_unix_timestamp to_utc_timestamp trunc unix_timestamp try_make_interval try_make_timestamp
        try_make_timestamp_ltz try_make_timestamp_ntz try_to_date try_to_timestamp unix_date
        unix_micros unix_millis unix_seconds weekday weekofyear year""".split()
    ),
    "conversions": frozenset(
        """bigint binary boolean cast date decimal double float int smallint string timestamp tinyint
        typeof""".split()
    ),
    "conditionals": frozenset(
        """between coalesce equal_null if iff ifnull in isnan isnotnull isnull nanvl not nullif
        nullifzero nvl nvl2 zeroifnull""".split()
    ),
    "collections": frozenset(
        """aggregate array array_append array_compact array_contains array_distinct array_except
        array_insert array_intersect array_join array_max array_min array_position array_prepend
        array_remove array_repeat array_size array_sort array_union arrays_overlap arrays_zip cardinality
        element_at exists filter flatten forall from_csv from_json get get_json_object json_array_length
        json_object_keys map map_concat map_contains_key map_entries map_filter map_from_arrays
        map_from_entries map_keys map_values map_zip_with named_struct reduce sequence size slice
        sort_array str_to_map struct to_csv to_json transform transform_keys transform_values
        try_element_at zip_with""".split()
    ),
    "aggregates": frozenset(
        """any any_value approx_count_distinct approx_percentile array_agg avg bit_and bit_or bit_xor
        bool_and bool_or collect_list collect_set corr count count_if covar_pop covar_samp every first
        first_value grouping grouping_id histogram_numeric kurtosis last last_value listagg max max_by
        mean median min min_by mode percentile percentile_approx percentile_cont percentile_disc
        regr_avgx regr_avgy regr_count regr_intercept regr_r2 regr_slope regr_sxx regr_sxy regr_syy
        skewness some std stddev stddev_pop stddev_samp string_agg sum try_avg try_sum var_pop var_samp
        variance""".split()
    ),
    "windows": frozenset(
        """cume_dist dense_rank first_value lag last_value lead nth_value ntile percent_rank rank
        row_number""".split()
    ),
}
ALLOWED_FUNCTIONS = frozenset().union(*FUNCTION_FAMILIES.values())
# Bare words Spark reads as a call when the view has no column of that name.
VALUE_WORDS = frozenset(
    {
        "current_user",
        "user",
        "session_user",
        "current_catalog",
        "current_database",
        "current_schema",
        "current_date",
        "current_timestamp",
        "current_time",
    }
)
# Syntax that is not a function call: the checks of its parts decide.
SYNTAX = (
    exp.Column,
    exp.Identifier,
    exp.Literal,
    exp.Boolean,
    exp.Null,
    exp.Paren,
    exp.Binary,
    exp.Unary,
    exp.Case,
    exp.If,
    exp.Cast,
    exp.DataType,
    exp.DataTypeParam,
    exp.In,
    exp.Between,
    exp.Is,
    exp.Window,
    exp.WindowSpec,
    exp.Order,
    exp.Ordered,
    exp.Lambda,
    exp.Distinct,
    exp.Var,
    exp.Tuple,
)
REFUSED = (exp.Query, exp.Subquery, exp.Star, exp.Placeholder, exp.Parameter, exp.Table, exp.Alias, exp.Dot)

# Readable Spark types, by simpleString, as the names `declared` converts from.
READABLE = {
    "tinyint": "TINYINT",
    "smallint": "SMALLINT",
    "int": "INTEGER",
    "bigint": "BIGINT",
    "float": "FLOAT",
    "double": "DOUBLE",
    "string": "VARCHAR",
    "boolean": "BOOLEAN",
    "date": "DATE",
    "timestamp_ntz": "TIMESTAMP",
    "timestamp": "TIMESTAMP WITH TIME ZONE",
    "void": "NULL",
}

_functions: weakref.WeakKeyDictionary[Any, frozenset[str]] = weakref.WeakKeyDictionary()
_functions_lock = threading.Lock()


def builtin_functions(session: Any) -> frozenset[str]:
    """The session's built-in functions a projection may call: those of the allowed families
    (listed once per session)."""
    with _functions_lock:
        found = _functions.get(session)
    if found is None:
        rows = session.sql("SHOW SYSTEM FUNCTIONS").collect()
        names = {str(row[0]).lower() for row in rows}
        found = frozenset(names) & ALLOWED_FUNCTIONS
        with _functions_lock:
            _functions[session] = found
    return found


def view_names(catalog: Catalog, session: Any) -> list[str]:
    """The data views: the session's tables and views, and the names the catalog maps to tables (listing
    them costs a second here: it is done for the message about an unknown view only)."""
    return sorted({t.name for t in session.catalog.listTables()} | set(catalog.spark_tables))


def view_table(catalog: Catalog, view: str) -> exp.Table:
    """The table a data view reads: the catalog's qualified table for a mapped name, else the session's
    table or view of exactly that name (one quoted part, never qualified)."""
    qualified = catalog.spark_tables.get(view)
    return exp.to_table(qualified, dialect="spark") if qualified is not None else exp.Table(this=ident(view))


def refusal(tree: exp.Expr, allowed: frozenset[str], columns: Callable[[], set[str]]) -> str | None:
    """Why the parsed projection is not one allowed expression over the view's columns (asked for only
    when a bare word could be read as a function), or None."""
    lambda_names = {str(v.name) for lam in tree.find_all(exp.Lambda) for v in lam.expressions}
    for node in tree.walk():
        if isinstance(node, REFUSED):
            return f"contains {type(node).__name__.lower()} syntax, which is not allowed in a projection"
        if isinstance(node, exp.Column):
            if node.table or node.args.get("db") or node.args.get("catalog"):
                return f"reads the qualified name '{node.sql(dialect='spark')}', which is not allowed in a projection"
            name = node.name
            if name.lower() in VALUE_WORDS and name not in columns():
                return f"reads '{name}', which is not a column of the data view"
            continue
        if isinstance(node, exp.Identifier) and str(node.this) in lambda_names:
            continue
        if isinstance(node, exp.DataType):
            if node.this in (exp.DataType.Type.USERDEFINED, exp.DataType.Type.UNKNOWN):
                return f"casts to the type '{node.sql(dialect='spark')}', which is not allowed in a projection"
            continue
        if isinstance(node, exp.Func) and not isinstance(node, (exp.Cast, exp.If, exp.Case)):
            called = function_name(node)
            if called is None or called not in allowed:
                return f"calls the function '{called or type(node).__name__}', which is not allowed in a projection"
            continue
        if not isinstance(node, SYNTAX):
            return f"contains {type(node).__name__.lower()} syntax, which is not allowed in a projection"
    return None


def function_name(node: exp.Func) -> str | None:
    """The name Spark calls, as the tree is written in Spark SQL."""
    if isinstance(node, exp.Anonymous):
        return str(node.this).lower()
    text = node.sql(dialect="spark")
    head = text.split("(", 1)[0].strip()
    return head.lower() if head and head.replace("_", "").isalnum() else None


def parsed(node: Node, allowed: frozenset[str], columns: Callable[[], set[str]]) -> exp.Expr:
    """The node's projection as a checked tree, that written in Spark SQL and parsed again is the same."""
    spec: N.SqlValueNode = node.spec  # type: ignore[assignment]
    text = spec.sql_projection

    def parse(sql: str) -> exp.Expr:
        try:
            statements = sqlglot.parse(sql, read="spark")
        except (sqlglot.errors.SqlglotError, RecursionError) as e:
            raise GraphError(
                f"the SQL projection {_short(text)} does not parse: {str(e).splitlines()[0]}", node.name, node.kind
            ) from None
        if len(statements) != 1 or statements[0] is None:
            raise GraphError(f"the SQL projection {_short(text)} is not one expression", node.name, node.kind)
        tree = statements[0]
        for part in tree.walk():  # comments are not part of what runs
            part.comments = None
        reason = refusal(tree, allowed, columns)
        if reason is not None:
            raise GraphError(f"the SQL projection {_short(text)} {reason}", node.name, node.kind)
        return tree

    tree = parse(text)
    written = tree.sql(dialect="spark")
    again = parse(written)
    if again.sql(dialect="spark") != written:
        raise GraphError(f"the SQL projection {_short(text)} is not read the same way twice", node.name, node.kind)
    return again


def read_spark_view(
    catalog: Catalog, session: Any, view: str, members: list[Node], ordered: bool, keep: Callable[[Any], str]
) -> exp.Select:
    """The query reading every projection of one data view of the session, each in its declared type
    (columns c0, c1, …), with the rows' increasing numbers where their order is needed. `keep` makes a
    temporary view of the run from a DataFrame (the projections, analysed once) and names it."""
    from .backends.spark import spark_errors

    first = members[0]
    source = view_table(catalog, view)

    known: list[set[str]] = []

    def columns() -> set[str]:
        """The view's columns; a view that does not exist or cannot be read is the first member's error."""
        if known:
            return known[0]
        try:
            known.append(set(session.table(source.sql(dialect="spark")).columns))
            return known[0]
        except spark_errors() as e:
            views = view_names(catalog, session)
            if view not in views:
                raise GraphError(unknown("data view", view, views), first.name, first.kind) from None
            raise GraphError(f"data view '{view}' cannot be read: {first_line(e)}", first.name, first.kind) from None

    allowed = builtin_functions(session)
    items = [parsed(m, allowed, columns) for m in members]
    numbered = [SPARK.source_ordinal().as_(f"{ORD}0")] if ordered else []
    raw = exp.select(*[paren_of(e).as_(f"r{i}") for i, e in enumerate(items)], *numbered).from_(source)
    try:
        frame = session.sql(SPARK.render(raw))
        schema = frame.schema
    except spark_errors() as e:
        columns()
        for node, item in zip(members, items, strict=True):
            try:
                _ = session.sql(SPARK.render(exp.select(paren_of(item)).from_(source.copy()))).schema
            except spark_errors() as single:
                text = _short(node.spec.sql_projection)  # type: ignore[attr-defined]
                raise GraphError(
                    f"the SQL projection {text} failed: {first_line(single)}", node.name, node.kind
                ) from None
        raise GraphError(f"reading data view '{view}' failed: {first_line(e)}", first.name, first.kind) from None
    checked = []
    for position, node in enumerate(members):
        spec: N.SqlValueNode = node.spec  # type: ignore[assignment]
        kind = schema.fields[position].dataType.simpleString()
        have = "DECIMAL" if kind.startswith("decimal") else READABLE.get(kind)
        if have is None:
            reason = f"gives values of type {kind}, which a source column cannot hold"
            raise GraphError(f"the SQL projection {_short(spec.sql_projection)} {reason}", node.name, node.kind)
        what = f"column '{spec.column(node.name)}' of data view '{view}'"
        value = exp.column(f"r{position}", quoted=True)
        checked.append(declared(node, value, have, spec.data_type, what).as_(f"c{position}"))
    kept = exp.Table(this=ident(keep(frame)))
    return exp.select(*checked, *[exp.column(f"{ORD}0", quoted=True) for _ in numbered]).from_(kept)


def paren_of(e: exp.Expr) -> exp.Expr:
    return exp.Paren(this=e)


def first_line(e: BaseException) -> str:
    from .backends.spark import clean

    return clean(str(e))
