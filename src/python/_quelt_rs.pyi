"""Python bindings for Quelt Engine - New Architecture"""

import enum
from typing import Any, ClassVar, Final, Literal, final, type_check_only

from typing_extensions import disjoint_base

__version__: Final[str]

@final
class PyDataType: ...
@final
class PyJoinMode: ...

class DataType(enum.StrEnum):
    Int = "Int"
    Float = "Float"
    String = "String"
    Bool = "Bool"
    Date = "Date"
    DateTime = "DateTime"
    _quelt_datatype_marker: ClassVar[bool]

class JoinMode(enum.StrEnum):
    Left = "Left"
    Right = "Right"
    Inner = "Inner"
    Cross = "Cross"
    Full = "Full"
    Semi = "Semi"
    Anti = "Anti"
    _quelt_join_mode_marker: ClassVar[bool]

_DataTypeArg = DataType | Literal["Int", "Float", "String", "Bool", "Date", "DateTime"] | str

@final
class NodeMetadata:
    """Metadata associated with a node in the calculation graph."""

    def __new__(cls, exclude_from_output: bool | None = None, source: str | None = None) -> NodeMetadata: ...
    @property
    def source(self) -> str | None: ...
    @source.setter
    def source(self, value: str | None) -> None: ...
    @property
    def exclude_from_output(self) -> bool | None: ...
    @exclude_from_output.setter
    def exclude_from_output(self, value: bool | None) -> None: ...

@final
class SqlValueNode:
    """A SQL source column: its name and how the service reads it."""

@final
@type_check_only
class HttpValueNode:
    """An HTTP source column: its name and how the service reads it."""

@disjoint_base
class SourceNode:
    """A source column, made by `sql_column` or `http_column`."""

    def name(self) -> str: ...
    def to_dict(self) -> dict[str, Any]: ...

    @final
    class SqlNode(SourceNode):
        __match_args__: ClassVar[tuple[Literal["_0"]]]
        def __new__(cls, _0: SqlValueNode) -> SourceNode.SqlNode: ...
        @property
        def _0(self) -> SqlValueNode: ...
        def __len__(self) -> int: ...
        def __getitem__(self, idx: int, /) -> SqlValueNode: ...

    @final
    class HttpNode(SourceNode):
        __match_args__: ClassVar[tuple[Literal["_0"]]]
        def __new__(cls, _0: HttpValueNode) -> SourceNode.HttpNode: ...
        @property
        def _0(self) -> HttpValueNode: ...
        def __len__(self) -> int: ...
        def __getitem__(self, idx: int, /) -> HttpValueNode: ...

def sql_column(name: str, data_type: _DataTypeArg, data_view: str, sql_projection: str) -> SourceNode.SqlNode: ...
def http_column(name: str, data_type: _DataTypeArg, data_view: str, params: dict[str, Any]) -> SourceNode.HttpNode: ...

# Classes whose API arrives with later releases.
@final
class QueltConfig: ...
@final
class Expression: ...
@final
class Condition: ...
@final
class WhenBuilder: ...
@final
class ThenBuilder: ...
@final
class ChainedWhenBuilder: ...
@final
class TableBuilder: ...
@final
class ForkContext: ...
@final
class ForkBranchBuilder: ...
@final
class PartitionContext: ...
@final
class BranchBuilder: ...
@final
class BreakdownBuilder: ...
@final
class UnpivotBuilder: ...
