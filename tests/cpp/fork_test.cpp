/*
 * Tests for the builders that split a table into branches and merge it back: forks, partitions and
 * unpivots. Every test starts from `source_table`, a builder reading src.a and src.b. Fork and
 * partition builders are consumed by `add_branch` or `branch_remaining` and returned by
 * `finish_branch`, so each one is moved in and reassigned in a loop. The checks cover generated
 * names, the columns recorded at the fork, the order of pending nodes after a union, branch joins,
 * partition filters and the unpivot description.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/expression_helpers.hpp"
#include "core/fork.hpp"
#include "core/tree_json.hpp"
#include "core/unpivot.hpp"

namespace quelt {
namespace {

// A table named `name` reading columns a and b of a node "src".
TableBuilder source_table(const char* name = "src_table") {
    // The builder has no pending nodes, and its Table reads the two columns with no operations, so
    // any node or operation a test sees was added by the builder under test.
    return TableBuilder(
        {}, Table{{ValueNodeRef(NodeName("src"), ColumnName("a")), ValueNodeRef(NodeName("src"), ColumnName("b"))}, {}},
        NodeName(name));
}

// Turns each node into the static `name` of its spec's alternative, so expected node orders can be
// written as lists of strings.
std::vector<std::string> kinds(const std::vector<Node>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) {
        out.emplace_back(std::visit(
            [](const auto& spec) -> std::string {
                // Checked at compile time for each variant alternative; a type without `name`
                // gives "?", which shows up as a mismatch in the expected list.
                if constexpr (requires { std::decay_t<decltype(spec)>::name; }) {
                    return std::string(std::decay_t<decltype(spec)>::name);
                } else {
                    return "?";
                }
            },
            n.spec));
    }
    return out;
}

std::string refs_json(const std::vector<ValueNodeRef>& refs) { return tree::to_json(refs); }

// Branch i adds column "k<i>" computed from a. With count 3 the branches read a, b, k0 / a, b, k1
// / a, b, k2; JoinBranches relies on this.
ForkBuilder fork_with_branches(int count) {
    ForkBuilder fork = source_table().fork();
    for (int i = 0; i < count; ++i) {
        // `add_branch` consumes the fork, so `fork` is assigned again from `finish_branch` before
        // the next round.
        ForkBranchBuilder branch = std::move(fork).add_branch();
        branch.with_column("k" + std::to_string(i), col("a"));
        fork = std::move(branch).finish_branch();
    }
    return fork;
}

TEST(Fork, RecordsColumnsAndNamesBranchTables) {
    TableBuilder source = source_table();
    ForkBuilder fork = std::move(source).fork();
    // regex_match needs the whole string to match: the prefix "fork_", then "@" and seven
    // alphanumerics.
    EXPECT_TRUE(std::regex_match(fork.name().str(), std::regex("fork_@[A-Za-z0-9]{7}")));
    // The recorded columns are named after the source table ("src_table"), not after the node
    // "src" that the table reads.
    EXPECT_EQ(refs_json(fork.columns()), R"([["src_table","a"],["src_table","b"]])");

    const std::string f = fork.name().str();
    // For a fork named "fork_@Ab3dE9x" this is [["fork_@Ab3dE9x","a"],["fork_@Ab3dE9x","b"]].
    const std::string fork_refs = "[[\"" + f + "\",\"a\"],[\"" + f + "\",\"b\"]]";
    for (int k = 0; k < 3; ++k) {
        ForkBranchBuilder branch = std::move(fork).add_branch();
        // Branch k is named after the fork: the fork's name, then "table_branch_<k>_@", then seven
        // alphanumerics.
        EXPECT_TRUE(std::regex_match(branch.table().name().str(),
                                     std::regex(std::regex_replace(f, std::regex("@"), "\\@") + "table_branch_" +
                                                std::to_string(k) + "_@[A-Za-z0-9]{7}")))
            << branch.table().name().str();
        // Every branch reads the recorded columns from the fork's node.
        EXPECT_EQ(refs_json(branch.table().table().value_nodes), fork_refs);
        fork = std::move(branch).finish_branch();
    }
    EXPECT_EQ(fork.branches().size(), 3u);
}

TEST(Fork, UnionEmitsUnionThenSourceThenFork) {
    struct Case {
        const char* label;
        int branches;
        std::vector<std::string> kinds;  // of the result's pending nodes
    };
    // Two branches emit both branch tables, a Union, the source table and the Fork. A single
    // branch becomes the result itself, so only the source table and the Fork are pending. Zero
    // branches still give a Union, one with no inputs.
    const Case cases[] = {
        {"two branches", 2, {"Table", "Table", "Union", "Table", "Fork"}},
        {"one branch comes back as it is", 1, {"Table", "Fork"}},
        {"no branches: a union without inputs", 0, {"Union", "Table", "Fork"}},
    };
    for (const Case& c : cases) {
        ForkBuilder fork = fork_with_branches(c.branches);
        const std::string f = fork.name().str();
        TableBuilder result = std::move(fork).union_branches();
        const std::vector<Node> nodes = result.nodes();
        EXPECT_EQ(kinds(nodes), c.kinds) << c.label;
        // In every case the Fork node comes last and keeps the fork's name and the columns
        // recorded from the source.
        const Node& last = nodes.back();
        EXPECT_EQ(last.name.str(), f) << c.label;
        EXPECT_EQ(refs_json(std::get<Fork>(last.spec).value_nodes), R"([["src_table","a"],["src_table","b"]])");
        // The node just before the Fork node is the source table.
        EXPECT_EQ(nodes[nodes.size() - 2].name.str(), "src_table") << c.label;
    }
}

// Unlike `union_branches`, which emits an input-less Union when there are no branches,
// `union_into` returns the source builder unchanged: the same name, no pending nodes and the one
// operation that `with_column` added.
TEST(Fork, UnionIntoWithoutBranchesGivesTheSourceBack) {
    TableBuilder source = source_table();
    source.with_column("c", col("a"));
    ForkBuilder fork = std::move(source).fork();
    TableBuilder back = std::move(fork).union_into();
    EXPECT_EQ(back.name().str(), "src_table");
    EXPECT_TRUE(back.nodes().empty());
    EXPECT_EQ(back.table().table_operations.size(), 1u);
}

TEST(Fork, JoinBranches) {
    struct Case {
        const char* label;
        std::size_t left, right;
        std::vector<std::string> columns_at_0;  // current columns of branch 0 afterwards
        std::size_t count;
    };
    // Equal or out-of-range indices leave all three branches unchanged. A real join puts the right
    // branch's columns after the left's, with "_right" added to names already present, stores the
    // result at the lower index and removes the other branch.
    const Case cases[] = {
        {"equal indices: no change", 0, 0, {"a", "b", "k0"}, 3},
        {"right out of range: no change", 0, 5, {"a", "b", "k0"}, 3},
        {"left out of range: no change", 3, 0, {"a", "b", "k0"}, 3},
        // Branch 2 (left) joined with branch 0 (right), stored at position 0.
        {"2 with 0", 2, 0, {"a", "b", "k2", "a_right", "b_right", "k0"}, 2},
        {"0 with 1", 0, 1, {"a", "b", "k0", "a_right", "b_right", "k1"}, 2},
    };
    for (const Case& c : cases) {
        ForkBuilder fork = fork_with_branches(3);
        // The name is saved so the test can check that, after branch 2 joins branch 0, branch 1
        // keeps its place.
        std::string middle = fork.branches()[1].name().str();
        // Passing `std::nullopt` as the suffix gives the default "_right" seen in the expected
        // columns.
        fork = std::move(fork).join_branches(c.left, c.right, JoinMode::Left, {{col("a"), col("a")}}, std::nullopt);
        ASSERT_EQ(fork.branches().size(), c.count) << c.label;
        std::vector<std::string> columns;
        for (const auto& r : fork.branches()[0].list_current_columns()) columns.push_back(r.column().str());
        EXPECT_EQ(columns, c.columns_at_0) << c.label;
        if (c.count == 2 && c.left == 2) {
            EXPECT_EQ(fork.branches()[1].name().str(), middle) << c.label;
        }
    }
}

// The fork records its columns when it is created; a column added in a branch does not change
// them.
TEST(Fork, ColumnsAddedAfterTheForkAreNotPartOfIt) {
    ForkBuilder fork = source_table().fork();
    ForkBranchBuilder branch = std::move(fork).add_branch();
    branch.with_column("late", col("a"));
    fork = std::move(branch).finish_branch();
    EXPECT_EQ(fork.columns().size(), 2u);
}

TEST(Partition, NamesFiltersAndRemainingBranch) {
    SubsetBuilder partition = source_table().partition();
    const std::string p = partition.name().str();
    // Partitions share the fork's naming scheme, with the prefix "partition_".
    EXPECT_TRUE(std::regex_match(p, std::regex("partition_@[A-Za-z0-9]{7}")));

    Condition c1 = cond::Greater{col("a"), lit("1")};
    Condition c2 = cond::Less{col("b"), lit("2")};
    std::vector<std::string> filters;
    std::vector<std::string> table_names;
    // nullptr stands for the remaining branch, so that branch is built last.
    for (const Condition* c : std::vector<const Condition*>{&c1, &c2, nullptr}) {
        SubsetBranchBuilder branch = c ? std::move(partition).add_branch(*c) : std::move(partition).branch_remaining();
        table_names.push_back(branch.table().name().str());
        filters.push_back(tree::to_json(branch.table().table().table_operations.back()));
        partition = std::move(branch).finish_branch();
    }
    // Partition branches take the partition's name plus "partition_branch_<i>", with no random
    // tail, and the remaining branch is counted as index 2.
    EXPECT_EQ(table_names,
              (std::vector<std::string>{p + "partition_branch_0", p + "partition_branch_1", p + "partition_branch_2"}));
    EXPECT_EQ(filters[0], R"({"Filter":{"Greater":[{"Value":{"Node":"a"}},{"Value":{"String":"1"}}]}})");
    // Rows where an earlier condition is null still reach the remaining branch.
    EXPECT_EQ(filters[2],
              R"({"Filter":{"And":[)"
              R"({"Or":[{"Not":{"Greater":[{"Value":{"Node":"a"}},{"Value":{"String":"1"}}]}},)"
              R"({"IsEmpty":{"Condition":{"Greater":[{"Value":{"Node":"a"}},{"Value":{"String":"1"}}]}}}]},)"
              R"({"Or":[{"Not":{"Less":[{"Value":{"Node":"b"}},{"Value":{"String":"2"}}]}},)"
              R"({"IsEmpty":{"Condition":{"Less":[{"Value":{"Node":"b"}},{"Value":{"String":"2"}}]}}}]}]}})");
    // The remaining branch counts as one of the partition's conditions.
    EXPECT_EQ(partition.conditions().size(), 3u);

    TableBuilder result = std::move(partition).union_branches();
    // A partition unions like a fork: three branch tables, Union, source table, then a Fork node
    // that carries the partition's name.
    EXPECT_EQ(kinds(result.nodes()), (std::vector<std::string>{"Table", "Table", "Table", "Union", "Table", "Fork"}));
    EXPECT_EQ(result.nodes().back().name.str(), p);
}

TEST(Partition, RemainingBranchOfANewPartitionMatchesEverything) {
    SubsetBranchBuilder branch = source_table().partition().branch_remaining();
    // With no earlier conditions, the And that excludes them is empty and matches every row.
    EXPECT_EQ(tree::to_json(branch.table().table().table_operations.back()), R"({"Filter":{"And":[]}})");
}

TEST(Unpivot, OutputColumnsAndNodeOrder) {
    UnPivotBuilder unpivot(source_table());
    unpivot.add_retained_columns({"id", "date"})
        .add_column_mapping("a", "VALUE")
        .add_column_mapping("b", "VALUE")
        .add_column_mapping_by_type({"c", "d"}, DataType::String, "TEXT")
        .with_index_name("IDX")
        .with_write_unpivoted_column_name("ATTR");
    // `into_table` emits the Unpivot node and then the source table as pending nodes. It returns a
    // new table with a "table_" name and no operations.
    TableBuilder table = std::move(unpivot).into_table();

    EXPECT_EQ(kinds(table.nodes()), (std::vector<std::string>{"Unpivot", "Table"}));
    const std::string u = table.nodes()[0].name.str();
    EXPECT_TRUE(std::regex_match(u, std::regex("unpivot_@[A-Za-z0-9]{7}")));
    EXPECT_EQ(table.nodes()[1].name.str(), "src_table");
    // Every reference of the description points at the unpivoted table.
    EXPECT_EQ(
        tree::to_json(std::get<Unpivot>(table.nodes()[0].spec)),
        R"({"type":"Unpivot","retained_columns":[["src_table","id"],["src_table","date"]],)"
        R"("column_mappings":[{"source":{"ByName":["src_table","a"]},"target_column":"VALUE"},)"
        R"({"source":{"ByName":["src_table","b"]},"target_column":"VALUE"},)"
        R"({"source":{"ByDataType":{"data_type":"String","potential_sources":[["src_table","c"],["src_table","d"]]}},)"
        R"("target_column":"TEXT"}],"write_unpivoted_column_name":"ATTR","write_unpivoted_column_type":null,)"
        R"("attribute_index_name":null,"index_name":"IDX"})");
    std::vector<std::string> columns;
    for (const auto& r : table.list_current_columns()) {
        EXPECT_EQ(r.node(), table.name());
        columns.push_back(r.column().str());
    }
    // The expected order is the retained columns, then the targets TEXT and VALUE, then the
    // written column name ATTR and the index name IDX. Each reference carries the new table's
    // name.
    EXPECT_EQ(columns, (std::vector<std::string>{"id", "date", "TEXT", "VALUE", "ATTR", "IDX"}));
    EXPECT_TRUE(std::regex_match(table.name().str(), std::regex("table_@[A-Za-z0-9]{7}")));
    EXPECT_TRUE(table.table().table_operations.empty());
}

TEST(Unpivot, EmptyDescriptionStillAddsBothNodes) {
    TableBuilder table = UnPivotBuilder(source_table()).into_table();
    EXPECT_EQ(kinds(table.nodes()), (std::vector<std::string>{"Unpivot", "Table"}));
    // With no retained columns or mappings, the resulting table reads no value nodes.
    EXPECT_TRUE(table.table().value_nodes.empty());
}

}  // namespace
}  // namespace quelt
