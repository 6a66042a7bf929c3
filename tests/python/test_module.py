import enum
import inspect

import pytest

import _quelt_rs
from conftest import message, run_python

ATTRIBUTES = [
    "__version__",
    "PyDataType",
    "QueltConfig",
    "Expression",
    "Condition",
    "WhenBuilder",
    "ThenBuilder",
    "ChainedWhenBuilder",
    "TableBuilder",
    "SourceNode",
    "SqlValueNode",
    "ForkContext",
    "ForkBranchBuilder",
    "PartitionContext",
    "BranchBuilder",
    "BreakdownBuilder",
    "UnpivotBuilder",
    "NodeMetadata",
    "DataType",
    "JoinMode",
    "PyJoinMode",
    "col",
    "left_col",
    "right_col",
    "lit_str",
    "lit_int",
    "lit_float",
    "lit_bool",
    "lit_date",
    "lit_datetime",
    "lit_value",
    "when_condition",
    "row_index",
    "len",
    "sql_column",
    "http_column",
]


def test_module_identity_version_and_doc():
    import _quelt_rs as again

    assert again is _quelt_rs
    assert _quelt_rs.__version__ == "0.6.0"
    assert _quelt_rs.__doc__ == "Python bindings for Quelt Engine - New Architecture"


def test_attributes_in_registration_order():
    names = [n for n in vars(_quelt_rs) if not n.startswith("__") or n == "__version__"]
    assert names == ATTRIBUTES


@pytest.mark.parametrize(
    ("enum_cls", "members", "marker"),
    [
        (_quelt_rs.DataType, ["Int", "Float", "String", "Bool", "Date", "DateTime"], "_quelt_datatype_marker"),
        (_quelt_rs.JoinMode, ["Left", "Right", "Inner", "Cross", "Full", "Semi", "Anti"], "_quelt_join_mode_marker"),
    ],
)
def test_string_enums(enum_cls, members, marker):
    assert issubclass(enum_cls, enum.StrEnum)
    assert [m.name for m in enum_cls] == members
    assert [m.value for m in enum_cls] == members
    assert all(isinstance(m, str) and m == m.name for m in enum_cls)
    assert getattr(enum_cls, marker) is True


def test_enum_fallback_without_strenum():
    result = run_python(
        """
        import enum
        del enum.StrEnum
        import _quelt_rs as q
        assert issubclass(q.DataType, str) and issubclass(q.DataType, enum.Enum)
        assert [m.value for m in q.JoinMode] == ["Left", "Right", "Inner", "Cross", "Full", "Semi", "Anti"]
        assert q.DataType._quelt_datatype_marker is True
        print(q.sql_column("a", q.DataType.Date, "v", "x"))
        """
    )
    assert result.returncode == 0, result.stderr
    assert "data_type=Date" in result.stdout


@pytest.mark.parametrize(
    "cls", [_quelt_rs.PyDataType, _quelt_rs.PyJoinMode, _quelt_rs.SourceNode, _quelt_rs.SqlValueNode]
)
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError):
        cls()


def test_marker_class_registered_once_as_one_object():
    assert _quelt_rs.PyDataType.__name__ == "PyDataType"
    assert _quelt_rs.PyJoinMode.__name__ == "PyJoinMode"


def test_sub_interpreter_import_is_refused():
    result = run_python(
        """
        import _interpreters
        import _quelt_rs
        interp = _interpreters.create()
        err = _interpreters.run_string(interp, "import _quelt_rs")
        print(err.type.__name__ if err else "imported")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ImportError"


def test_text_signatures():
    assert str(inspect.signature(_quelt_rs.sql_column)) == "(name, data_type, data_view, sql_projection)"
    assert str(inspect.signature(_quelt_rs.http_column)) == "(name, data_type, data_view, params)"
    assert str(inspect.signature(_quelt_rs.NodeMetadata)) == "(exclude_from_output=None, source=None)"


class TestNodeMetadata:
    def test_doc(self):
        doc = _quelt_rs.NodeMetadata.__doc__
        assert doc.startswith("Metadata associated with a node in the calculation graph.\n\nThis class")
        assert doc.endswith("Users typically don't need to set metadata directly.")
        assert len(doc.splitlines()) == 10

    @pytest.mark.parametrize(
        ("args", "kwargs", "expected"),
        [
            ((), {}, "NodeMetadata(exclude_from_output=None, source=None)"),
            ((True, "user"), {}, "NodeMetadata(exclude_from_output=true, source='user')"),
            ((), {"exclude_from_output": False}, "NodeMetadata(exclude_from_output=false, source=None)"),
            ((), {"source": "it's"}, "NodeMetadata(exclude_from_output=None, source='it's')"),
        ],
    )
    def test_repr(self, args, kwargs, expected):
        assert repr(_quelt_rs.NodeMetadata(*args, **kwargs)) == expected

    def test_properties(self):
        m = _quelt_rs.NodeMetadata(source="user")
        assert (m.source, m.exclude_from_output) == ("user", None)
        m.exclude_from_output = True
        m.source = None
        assert (m.source, m.exclude_from_output) == (None, True)
        for name in ("source", "exclude_from_output"):
            with pytest.raises(AttributeError, match=message("can't delete attribute")):
                delattr(m, name)

    @pytest.mark.parametrize(
        ("call", "error", "text"),
        [
            (lambda: _quelt_rs.NodeMetadata(1), TypeError, "argument 'exclude_from_output': "),
            (lambda: _quelt_rs.NodeMetadata(source=5), TypeError, "argument 'source': "),
            (lambda: _quelt_rs.NodeMetadata(None, None, None), TypeError, "takes at most 2 positional arguments"),
            (lambda: _quelt_rs.NodeMetadata(sauce="x"), TypeError, "unexpected keyword argument 'sauce'"),
            (lambda: _quelt_rs.NodeMetadata(True, exclude_from_output=True), TypeError, "multiple values"),
        ],
    )
    def test_argument_errors(self, call, error, text):
        with pytest.raises(error, match=text):
            call()

    @pytest.mark.parametrize(("attr", "value"), [("source", 1), ("exclude_from_output", "yes")])
    def test_setter_type_errors(self, attr, value):
        with pytest.raises(TypeError):
            setattr(_quelt_rs.NodeMetadata(), attr, value)


class Marked:
    """Any object whose type carries the data type marker is read through `value`."""

    _quelt_datatype_marker = True

    def __init__(self, value):
        self.value = value


class TestDataTypeReader:
    @pytest.mark.parametrize("data_type", ["DateTime", _quelt_rs.DataType.DateTime, Marked("DateTime")])
    def test_accepted_forms_give_identical_nodes(self, data_type):
        node = _quelt_rs.sql_column("a", data_type, "v", "x")
        assert node.to_dict()["data_type"] == "DateTime"

    @pytest.mark.parametrize(
        ("data_type", "error", "text"),
        [
            ("datetime", ValueError, "^Unknown datatype$"),
            ("INT", ValueError, "^Unknown datatype$"),
            (3, ValueError, "^Invalid datatype$"),
            (None, ValueError, "^Invalid datatype$"),
            (_quelt_rs.JoinMode.Left, ValueError, "^Unknown datatype$"),
            (Marked(3), TypeError, "^argument 'data_type': "),
        ],
    )
    def test_rejected(self, data_type, error, text):
        with pytest.raises(error, match=text):
            _quelt_rs.sql_column("a", data_type, "v", "x")
