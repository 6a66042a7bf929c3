import pytest

import _quelt_rs
from _quelt_rs import SourceNode, http_column, sql_column
from conftest import message


@pytest.fixture
def sql():
    return sql_column("amount", "Float", "sales", "SUM(x)")


@pytest.fixture
def http():
    return http_column("rate", _quelt_rs.DataType.Float, "fx", {"b": 2, "a": [1, None, "x"]})


def test_sql_column(sql):
    assert type(sql) is SourceNode.SqlNode and isinstance(sql, SourceNode)
    assert type(sql).__name__ == "SourceNode_SqlNode"
    assert repr(sql) == "SqlColumn(name='amount', data_type=Float, data_view='sales', sql_projection='SUM(x)')"
    assert list(sql.to_dict().items()) == [
        ("type", "sql"),
        ("name", "amount"),
        ("data_type", "Float"),
        ("data_view", "sales"),
        ("sql_projection", "SUM(x)"),
    ]
    assert sql.name() == "amount"


def test_http_column_orders_params_by_key(http):
    assert type(http) is SourceNode.HttpNode
    assert type(http).__name__ == "SourceNode_HttpNode"
    assert repr(http) == (
        "HttpColumn(name='rate', data_type=Float, data_view='fx', "
        'params={"a": Array [Number(1), Null, String("x")], "b": Number(2)})'
    )
    d = http.to_dict()
    assert list(d) == ["type", "name", "data_type", "data_view", "params"]
    assert d["type"] == "http" and d["data_view"] == "fx"
    assert list(d["params"].items()) == [("a", [1, None, "x"]), ("b", 2)]


def test_http_repr_of_nested_and_escaped_values():
    node = http_column("h", "Int", "v", {'k"ey': {"z": True, "y": 2.0}, "e": {}, "l": [], "s": "a\nb"})
    assert repr(node).endswith(
        'params={"e": Object {}, "k\\"ey": Object {"y": Number(2.0), "z": Bool(true)}, '
        '"l": Array [], "s": String("a\\nb")})'
    )
    assert repr(http_column("h", "Int", "v", {})).endswith("params={})")


def test_repr_does_not_escape_quotes():
    node = sql_column("it's", "Int", "v'w", "a = 'b'")
    assert repr(node) == "SqlColumn(name='it's', data_type=Int, data_view='v'w', sql_projection='a = 'b'')"


@pytest.mark.parametrize("params", [[1, 2], 5, "text", None, 1.5, True])
def test_http_params_must_be_an_object(params):
    with pytest.raises(TypeError, match=message("Expected a dict/object, got a different JSON type")):
        http_column("h", "Int", "v", params)


def test_http_params_conversion_errors_are_not_prefixed():
    with pytest.raises(TypeError, match=message("Cannot convert Python type 'tuple' to JSON")):
        http_column("h", "Int", "v", {"a": (1, 2)})


@pytest.mark.parametrize(
    ("args", "kwargs", "error", "text"),
    [
        ((), {}, TypeError, "missing 4 required arguments: 'name', 'data_type', 'data_view', 'sql_projection'"),
        (("a", "Int", "v"), {}, TypeError, "missing 1 required argument: 'sql_projection'"),
        (("a", "Int", "v", "x", "y"), {}, TypeError, "takes 4 positional arguments but 5 were given"),
        ((1, "Bad", 2, 3), {}, TypeError, "^argument 'name': expected str, got int$"),
        (("a", "Bad", 2, 3), {}, ValueError, "^Unknown datatype$"),
        (("a", "Int", 2, 3), {}, TypeError, "^argument 'data_view': "),
        (("a", "Int", "v", b"x"), {}, TypeError, "^argument 'sql_projection': "),
        (("a", "Int", "v"), {"sql_projection": "x", "extra": 1}, TypeError, "unexpected keyword argument 'extra'"),
    ],
)
def test_sql_column_argument_errors(args, kwargs, error, text):
    with pytest.raises(error, match=text):
        sql_column(*args, **kwargs)


def test_keyword_arguments():
    node = sql_column(sql_projection="x", data_view="v", data_type="Bool", name="n")
    assert node.to_dict()["sql_projection"] == "x"


@pytest.mark.parametrize("node_fixture", ["sql", "http"])
def test_variant_sequence_protocol(node_fixture, request):
    node = request.getfixturevalue(node_fixture)
    wrapper_type = _quelt_rs.SqlValueNode if node_fixture == "sql" else type(node._0)
    assert len(node) == 1
    assert type(node[0]) is wrapper_type and type(node._0) is wrapper_type
    assert type(node).__match_args__ == ("_0",)
    with pytest.raises(IndexError, match=message("tuple index out of range")):
        node[1]
    with pytest.raises(OverflowError):
        node[-1]
    with pytest.raises(TypeError, match=r"^argument 'idx': "):
        node["0"]
    # A variant rebuilt from its wrapper holds the same content.
    rebuilt = type(node)(node[0])
    assert repr(rebuilt) == repr(node) and rebuilt.to_dict() == node.to_dict()


def test_pattern_matching(sql, http):
    kinds = []
    for node in (sql, http):
        match node:
            case SourceNode.SqlNode(wrapper):
                kinds.append(("sql", type(wrapper).__name__))
            case SourceNode.HttpNode(wrapper):
                kinds.append(("http", type(wrapper).__name__))
    assert kinds == [("sql", "SqlValueNode"), ("http", "HttpValueNode")]


def test_variant_constructors_check_the_wrapper(sql, http):
    with pytest.raises(TypeError):
        SourceNode.SqlNode(http._0)
    with pytest.raises(TypeError):
        SourceNode.HttpNode(sql._0)
    with pytest.raises(TypeError):
        SourceNode.SqlNode(sql)
    assert not hasattr(_quelt_rs, "HttpValueNode")
