import json
import re
import textwrap

import pytest

import _quelt_rs as q
from _quelt_rs import (
    BranchBuilder,
    ForkBranchBuilder,
    ForkContext,
    PartitionContext,
    TableBuilder,
    UnpivotBuilder,
    col,
    lit_int,
    lit_str,
    sql_column,
)
from conftest import message, run_python

SUFFIX = re.compile(r"@[A-Za-z0-9]{7}")

PENDING_FORK = "Fork context is in an invalid state. It must only be used after finishing pending branches"
PENDING_PARTITION = "Partition context is in an invalid state. It must only be used after finishing pending branches"
CANNOT_UNION_FORKS = "Cannot union forks. Do you have pending branches?"
CANNOT_UNION_PARTITIONS = "Cannot union partitions. Do you have pending branches?"
FORK_BRANCH_INVALID = "Fork branch builder in an invalid state, have you already called finish_branch?"
PARTITION_BRANCH_INVALID = "Partition branch builder in an invalid state, have you already called finish_branch?"
FINISHED = "Branch has been finished already."


def graph(t):
    return json.loads(t.build_json())


def kinds(t):
    return [n["spec"]["type"] for n in graph(t)]


def table():
    return TableBuilder([sql_column("a", "Int", "v", "A"), sql_column("b", "Int", "v", "B")])


def ref(name):
    return {"Value": {"Node": name}}


class TestFork:
    def test_two_branches_unioned_into_the_forked_table(self):
        t = table()
        source_name = t.current_table_name()
        context = t.fork()
        assert isinstance(context, ForkContext)
        assert t.list_current_columns() == []  # the table moved into the fork
        first = context.add_branch()
        assert isinstance(first, ForkBranchBuilder)
        assert first.with_column("x", col("a")).finish_branch() is context
        context.add_branch().filter(col("b") > lit_int(1)).finish_branch()
        assert context.union() is t
        assert t.list_current_columns() == ["a", "b", "x"]

        nodes = graph(t)
        assert [n["spec"]["type"] for n in nodes] == [
            "Table",
            "Table",
            "Union",
            "SqlValueNode",
            "SqlValueNode",
            "Table",
            "Fork",
            "Table",
        ]
        fork = nodes[6]
        assert SUFFIX.sub("@*", fork["name"]) == "fork_@*"
        assert fork["spec"]["value_nodes"] == [[source_name, "a"], [source_name, "b"]]
        assert nodes[5]["name"] == source_name
        for k, branch in enumerate(nodes[:2]):
            assert SUFFIX.sub("@*", branch["name"]) == f"fork_@*table_branch_{k}_@*"
            assert branch["spec"]["value_nodes"] == [[fork["name"], "a"], [fork["name"], "b"]]

    def test_single_branch_and_no_branch(self):
        t = table()
        context = t.fork()
        context.add_branch().finish_branch()
        context.union()
        # The single branch's table is the result itself, built last.
        assert kinds(t) == ["SqlValueNode", "SqlValueNode", "Table", "Fork", "Table"]

        t = table()
        t.fork().union()
        assert kinds(t) == ["Union", "SqlValueNode", "SqlValueNode", "Table", "Fork", "Table"]
        assert t.list_current_columns() == []

    @pytest.mark.parametrize(
        ("left", "right", "branch_names", "columns"),
        [
            (0, 0, ["b0", "b1", "b2"], ["a", "b", "k0", "k1", "k2"]),
            (0, 5, ["b0", "b1", "b2"], ["a", "b", "k0", "k1", "k2"]),
            # branch 2 (left) joined with branch 0 (right), kept at position 0
            (2, 0, ["b2", "b1"], ["a", "b", "k2", "a_r", "b_r", "k0", "k1"]),
        ],
    )
    def test_join_branches(self, left, right, branch_names, columns):
        t = table()
        context = t.fork()
        for k in range(3):
            context.add_branch().with_column(f"k{k}", col("a")).set_table_name(f"b{k}").finish_branch()
        assert context.join_branches(left, right, "Left", [(col("a"), col("a"))], "_r") is context
        context.union()
        unions = [n for n in graph(t) if n["spec"]["type"] == "Union"]
        inputs = [SUFFIX.sub("", name) for name in unions[0]["spec"]["inputs"]]
        assert [name if name.startswith("b") else "joined" for name in inputs] == [
            "joined" if len(branch_names) == 2 and i == 0 else name for i, name in enumerate(branch_names)
        ]
        assert t.list_current_columns() == columns

    def test_nested_fork_on_a_branch(self):
        t = table()
        outer = t.fork()
        branch = outer.add_branch()
        inner = branch.fork()
        inner.add_branch().with_column("deep", lit_int(1)).finish_branch()
        assert inner.union() is branch
        assert branch.list_current_columns() == ["a", "b", "deep"]
        branch.finish_branch()
        outer.union()
        assert t.list_current_columns() == ["a", "b", "deep"]
        assert kinds(t).count("Fork") == 2


class TestPartition:
    def test_branches_names_and_remaining_filter(self):
        t = table()
        context = t.partition()
        assert isinstance(context, PartitionContext)
        big = context.create_branch(col("a") > lit_int(10))
        assert isinstance(big, BranchBuilder)
        big.with_column("size", lit_str("big")).finish_branch()
        context.create_branch(col("b") == lit_int(0)).with_column("size", lit_str("zero")).finish_branch()
        context.branch_remaining().with_column("size", lit_str("other")).finish_branch()
        assert context.union() is t
        assert t.list_current_columns() == ["a", "b", "size"]

        nodes = graph(t)
        partition = nodes[-2]
        assert partition["spec"]["type"] == "Fork"
        assert SUFFIX.sub("@*", partition["name"]) == "partition_@*"
        branches = nodes[:3]
        assert [b["name"] for b in branches] == [f"{partition['name']}partition_branch_{k}" for k in range(3)]
        big_cond = {"Greater": [ref("a"), {"Value": {"Int": 10}}]}
        zero_cond = {"Equals": [ref("b"), {"Value": {"Int": 0}}, False]}
        assert branches[0]["spec"]["table_operations"][1] == {"Filter": big_cond}
        # Rows where an earlier condition is null (a null column) still reach the remaining branch.
        assert branches[2]["spec"]["table_operations"][1] == {
            "Filter": {
                "And": [
                    {"Or": [{"Not": big_cond}, {"IsEmpty": {"Condition": big_cond}}]},
                    {"Or": [{"Not": zero_cond}, {"IsEmpty": {"Condition": zero_cond}}]},
                ]
            }
        }

    def test_remaining_branch_of_a_new_partition(self):
        t = table()
        context = t.partition()
        context.branch_remaining().finish_branch()
        context.union()
        assert graph(t)[-1]["spec"]["table_operations"][1] == {"Filter": {"And": []}}


def fork_context():
    return table().fork()


def partition_context():
    return table().partition()


def pending(make):
    def setup():
        context = make()
        branch = context.add_branch() if isinstance(context, ForkContext) else context.branch_remaining()
        return context, branch

    return setup


def idle(make):
    return lambda: (make(), None)


def closed(make):
    def setup():
        context = make()
        context.union()
        return context, None

    return setup


JOIN_ARGS = (0, 1, "Left", [], None)

# (label, setup, call on the context, expected exception or None for success)
CONTEXT_STATES = [
    ("fork idle: add_branch", idle(fork_context), lambda c: c.add_branch(), None),
    ("fork idle: join_branches", idle(fork_context), lambda c: c.join_branches(*JOIN_ARGS), None),
    ("fork idle: union", idle(fork_context), lambda c: c.union(), None),
    ("fork pending: add_branch", pending(fork_context), lambda c: c.add_branch(), PENDING_FORK),
    ("fork pending: join_branches", pending(fork_context), lambda c: c.join_branches(*JOIN_ARGS), PENDING_FORK),
    ("fork pending: union", pending(fork_context), lambda c: c.union(), CANNOT_UNION_FORKS),
    ("fork closed: add_branch", closed(fork_context), lambda c: c.add_branch(), PENDING_FORK),
    ("fork closed: join_branches", closed(fork_context), lambda c: c.join_branches(*JOIN_ARGS), PENDING_FORK),
    ("fork closed: union", closed(fork_context), lambda c: c.union(), CANNOT_UNION_FORKS),
    ("partition idle: create_branch", idle(partition_context), lambda c: c.create_branch(col("a")), None),
    ("partition idle: branch_remaining", idle(partition_context), lambda c: c.branch_remaining(), None),
    (
        "partition pending: create_branch",
        pending(partition_context),
        lambda c: c.create_branch(col("a")),
        PENDING_PARTITION,
    ),
    (
        "partition pending: branch_remaining",
        pending(partition_context),
        lambda c: c.branch_remaining(),
        PENDING_PARTITION,
    ),
    ("partition pending: union", pending(partition_context), lambda c: c.union(), CANNOT_UNION_PARTITIONS),
    (
        "partition closed: create_branch",
        closed(partition_context),
        lambda c: c.create_branch(col("a")),
        PENDING_PARTITION,
    ),
    ("partition closed: union", closed(partition_context), lambda c: c.union(), CANNOT_UNION_PARTITIONS),
]


@pytest.mark.parametrize(
    ("setup", "call", "error"), [c[1:] for c in CONTEXT_STATES], ids=[c[0] for c in CONTEXT_STATES]
)
def test_context_state_table(setup, call, error):
    context, branch = setup()
    if error is None:
        call(context)
        return
    with pytest.raises(RuntimeError, match=message(error)):
        call(context)
    if branch is not None:
        # A refused call changes nothing: the pending branch still finishes and the context unions.
        assert branch.finish_branch() is context
        context.union()


@pytest.mark.parametrize(
    ("make", "call", "error"),
    [
        # Arguments are converted before the state is looked at.
        (pending(fork_context), lambda c: c.join_branches(-1, 0, "Left", [], None), OverflowError),
        (pending(fork_context), lambda c: c.join_branches(0, 1, "Nope", [], None), ValueError),
        (pending(fork_context), lambda c: c.join_branches(0, 1, "Left", "x", None), TypeError),
        (pending(partition_context), lambda c: c.create_branch("not an expression"), TypeError),
    ],
)
def test_contexts_convert_arguments_before_checking_state(make, call, error):
    context, _ = make()
    with pytest.raises(error):
        call(context)


BRANCH_CALLS = {
    "filter": lambda b: b.filter(col("a")),
    "sort": lambda b: b.sort("a"),
    "limit": lambda b: b.limit(1),
    "offset": lambda b: b.offset(1),
    "offset_limit": lambda b: b.offset_limit(1, 2),
    "select": lambda b: b.select([("a", "a")]),
    "select_columns": lambda b: b.select_columns(["a"]),
    "drop": lambda b: b.drop("a"),
    "rename": lambda b: b.rename("a", "c"),
    "rename_multiple": lambda b: b.rename_multiple([("a", "c")]),
    "with_column": lambda b: b.with_column("c", col("a")),
    "with_row_number": lambda b: b.with_row_number("n"),
    "group_by": lambda b: b.group_by("a", [("b", "sum")]),
    "detach": lambda b: b.detach("d"),
    "set_table_name": lambda b: b.set_table_name("n"),
    "current_table_name": lambda b: b.current_table_name(),
    "list_current_columns": lambda b: b.list_current_columns(),
    "unpivot_builder": lambda b: b.unpivot_builder(),
}


@pytest.mark.parametrize("method", sorted(BRANCH_CALLS))
@pytest.mark.parametrize(
    ("make_context", "invalid"),
    [(fork_context, FORK_BRANCH_INVALID), (partition_context, PARTITION_BRANCH_INVALID)],
    ids=["fork", "partition"],
)
def test_finished_branch_rejects_every_table_method(method, make_context, invalid):
    context = make_context()
    branch = context.add_branch() if isinstance(context, ForkContext) else context.branch_remaining()
    BRANCH_CALLS[method](branch)  # works while active
    branch.finish_branch()
    with pytest.raises(RuntimeError, match=message(invalid)):
        BRANCH_CALLS[method](branch)
    with pytest.raises(RuntimeError, match=message(FINISHED)):
        branch.finish_branch()


@pytest.mark.parametrize(
    ("make_context", "fork_message", "partition_message", "wrong_arg_error"),
    [
        (
            fork_context,
            "Fork context is in an invalid state. Inner table is missing",
            "Partition context is in an invalid state. Inner table is missing",
            FORK_BRANCH_INVALID,
        ),
        (
            partition_context,
            "Fork context is in an invalid state. Inner table is missing",
            "Partition context is in an invalid state. Inner table is missing",
            PARTITION_BRANCH_INVALID,
        ),
    ],
)
def test_finished_branch_fork_partition_and_argument_order(
    make_context, fork_message, partition_message, wrong_arg_error
):
    context = make_context()
    branch = context.add_branch() if isinstance(context, ForkContext) else context.branch_remaining()
    branch.finish_branch()
    with pytest.raises(RuntimeError, match=message(fork_message)):
        branch.fork()
    with pytest.raises(RuntimeError, match=message(partition_message)):
        branch.partition()
    # A wrong argument is reported before the invalid state.
    with pytest.raises(TypeError):
        branch.limit("ten")
    with pytest.raises(RuntimeError, match=message(wrong_arg_error)):
        branch.limit(10)


class TestWriteBack:
    @pytest.mark.parametrize(
        ("make_context", "error"),
        [(fork_context, FORK_BRANCH_INVALID), (partition_context, "Partition branch builder in an invalid state")],
        ids=["fork branch parent", "partition branch parent"],
    )
    def test_parent_branch_finished_before_the_inner_union(self, make_context, error):
        context = make_context()
        branch = context.add_branch() if isinstance(context, ForkContext) else context.branch_remaining()
        inner = branch.fork()
        inner.add_branch().finish_branch()
        branch.finish_branch()
        with pytest.raises(RuntimeError, match=message(error)):
            inner.union()
        # The inner context is closed; the outer one lost nothing and still unions.
        with pytest.raises(RuntimeError, match=message(CANNOT_UNION_FORKS)):
            inner.union()
        context.union()

    def test_parent_in_use_leaves_the_context_idle(self):
        t = table()
        context = t.fork()
        context.add_branch().with_column("x", lit_int(1)).finish_branch()

        class UnionWhileConverting:
            def __index__(self):
                context.union()  # t is held for writing by limit()
                return 1

        with pytest.raises(RuntimeError, match="borrow"):
            t.limit(UnionWhileConverting())
        assert context.union() is t
        assert t.list_current_columns() == ["a", "b", "x"]

    def test_union_replaces_whatever_was_done_to_the_parent(self):
        t = table()
        context = t.fork()
        t.with_column("discarded", lit_int(1))
        context.add_branch().finish_branch()
        context.union()
        assert t.list_current_columns() == ["a", "b"]


class TestBranchTableOperations:
    @pytest.mark.parametrize("name", sorted(set(BRANCH_CALLS) | {"join", "with_columns_from", "fork", "partition"}))
    def test_same_signatures_and_docstrings_as_table_builder(self, name):
        for cls in (ForkBranchBuilder, BranchBuilder):
            assert getattr(cls, name).__doc__ == getattr(TableBuilder, name).__doc__

    def test_no_constructor_and_no_graph_methods(self):
        for cls in (ForkContext, PartitionContext, ForkBranchBuilder, BranchBuilder, UnpivotBuilder):
            with pytest.raises(TypeError):
                cls()
        for cls in (ForkBranchBuilder, BranchBuilder):
            for name in ("build_json", "execute", "union"):
                assert not hasattr(cls, name)
        assert ForkContext.__doc__ == "Context for fork operations"
        assert BranchBuilder.__doc__ == "Branch builder with full TableOps capabilities"
        assert ForkContext.add_branch.__text_signature__ == "($self)"

    def test_join_takes_a_branch_of_the_same_class(self):
        context = table().fork()
        left = context.add_branch()
        with pytest.raises(TypeError):
            left.join(table(), "Left", [], None)
        with pytest.raises(RuntimeError, match="borrow"):
            left.join(left, "Left", [], None)
        left.finish_branch()
        right = context.add_branch()
        # A finished right side raises its own class's message.
        with pytest.raises(RuntimeError, match=message(FORK_BRANCH_INVALID)):
            right.join(left, "Left", [], None)
        other = table().fork().add_branch().with_column("z", lit_int(1))
        right.join(other, "Left", [(col("a"), col("a"))], "_o")
        assert right.list_current_columns() == ["a", "b", "a_o", "b_o", "z"]
        assert other.list_current_columns() == ["a", "b", "z"]  # copied, still usable


class TestUnpivot:
    def test_output_columns_and_consumed_builder(self):
        t = table()
        u = t.unpivot_builder()
        assert isinstance(u, UnpivotBuilder)
        assert kinds(t) == ["Table"] and SUFFIX.sub("@*", t.current_table_name()) == "default_uninit_table@*"
        assert (
            u.add_retained_columns(["id", "date"])
            .add_column_mapping("a", "VALUE")
            .add_column_mapping("b", "VALUE")
            .add_column_mapping_by_type(["c"], "String", "TEXT")
            .with_write_unpivoted_column_name("ATTR")
        ) is u
        result = u.into_table()
        assert isinstance(result, TableBuilder)
        assert result.list_current_columns() == ["id", "date", "TEXT", "VALUE", "ATTR"]
        assert SUFFIX.sub("@*", result.current_table_name()) == "table_@*"
        unpivot = next(n for n in graph(result) if n["spec"]["type"] == "Unpivot")["spec"]
        source = graph(result)[-2]["name"]
        assert unpivot["retained_columns"] == [[source, "id"], [source, "date"]]
        for call in (u.into_table, lambda: u.with_index_name("i"), lambda: u.add_retained_column("x")):
            with pytest.raises(RuntimeError, match=message("UnpivotBuilder already consumed")):
                call()

    def test_arguments_converted_first_and_data_type_forms(self):
        u = table().unpivot_builder()
        with pytest.raises(TypeError):
            u.add_retained_columns("abc")
        with pytest.raises(ValueError, match=message("Unknown datatype")):
            u.add_column_mapping_by_type(["a"], "float", "T")
        with pytest.raises(ValueError, match=message("Invalid datatype")):
            u.add_column_mapping_by_type(["a"], 3, "T")
        u.add_column_mapping_by_type(["a"], "Float", "T").add_column_mapping_by_type(["a"], q.DataType.Float, "T")
        mappings = next(n for n in graph(u.into_table()) if n["spec"]["type"] == "Unpivot")["spec"]["column_mappings"]
        assert mappings[0] == mappings[1]
        with pytest.raises(TypeError):
            u.with_index_name(5)  # converted before the consumed slot is seen

    def test_unpivot_on_a_branch(self):
        t = table()
        context = t.fork()
        branch = context.add_branch()
        result = branch.unpivot_builder().add_column_mapping("a", "V").into_table()
        assert result.list_current_columns() == ["V"]
        assert branch.list_current_columns() == []  # the branch keeps a default table
        branch.finish_branch()


NESTING = textwrap.dedent("""
    import _quelt_rs as q
    t = q.TableBuilder([q.sql_column("a", "Int", "v", "A")])
    chain, obj = [], t
    for _ in range(100_000):
        context = obj.fork()
        obj = context.add_branch()
        chain.append((context, obj))
    if MODE == "union":
        for context, branch in reversed(chain):
            branch.finish_branch()
            context.union()
    del chain, obj, context
    print(len(t.list_current_columns()))
""")


@pytest.mark.parametrize("mode", ["drop", "union"])
def test_deep_nesting_frees_without_crashing(mode):
    result = run_python(f"MODE = {mode!r}\n" + NESTING, timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() == ("1" if mode == "union" else "0")
