// The current columns that a builder keeps up to date, operation by
// operation, against the rule computed the plain way over the whole table.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/expression_helpers.hpp"
#include "core/table_builder.hpp"
#include "support.hpp"

namespace quelt {
namespace {

using test::table_columns;

// The current-columns rule, walked over the whole table each time.
std::vector<std::string> recomputed(const Table& table) {
    std::vector<std::string> columns;
    auto contains = [&](const std::string& c) { return std::find(columns.begin(), columns.end(), c) != columns.end(); };
    for (const auto& v : table.value_nodes) {
        if (!contains(v.column().str())) columns.push_back(v.column().str());
    }
    for (const auto& operation : table.table_operations) {
        if (const auto* select = std::get_if<op::Select>(&operation)) {
            columns.clear();
            for (const auto& [c, _] : select->columns) columns.push_back(c.str());
        } else if (const auto* with = std::get_if<op::WithColumns>(&operation)) {
            for (const auto& [c, _] : with->columns) {
                std::erase(columns, c.str());
                columns.push_back(c.str());
            }
        } else if (const auto* row_number = std::get_if<op::WithRowNumber>(&operation)) {
            columns.push_back(row_number->column.str());
        }
    }
    return columns;
}

std::vector<std::string> kept(const TableBuilder& b) {
    std::vector<std::string> out;
    for (const auto& r : b.list_current_columns()) {
        EXPECT_EQ(r.node(), b.name());
        out.push_back(r.column().str());
    }
    return out;
}

// Random pipelines over a few column names, so that names repeat, are
// replaced, dropped and come back; now and then the open table is replaced
// wholesale (join, group-by, union, detach, a new builder).
TEST(CurrentColumns, KeptUpToDateEqualsRecomputed) {
    std::mt19937 random(20240611);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    auto name = [&] { return "c" + std::to_string(pick(12)); };
    auto names = [&](int most) {
        std::vector<std::string> out(static_cast<std::size_t>(pick(most + 1)));
        for (auto& n : out) n = name();
        return out;
    };
    auto fresh = [&] {
        std::vector<ValueNodeRef> inputs;
        for (const auto& n : names(6)) inputs.emplace_back(NodeName("src"), ColumnName(n));
        return TableBuilder({}, Table{std::move(inputs), {}}, NodeName("t"));
    };
    for (int round = 0; round < 200; ++round) {
        TableBuilder b = fresh();
        for (int step = 0; step < 60; ++step) {
            switch (pick(14)) {
                case 0: b.filter_in_place(Condition()); break;
                case 1: b.limit_in_place(1, 2u); break;
                case 2: b.select_in_place(names(5)); break;
                case 3: b.with_column_in_place(name(), lit("1")); break;
                case 4: b.with_row_number_in_place(name(), std::nullopt); break;
                case 5: b.rename_in_place({{name(), name()}, {name(), name()}}); break;
                case 6: b.drop_in_place(name()); break;
                case 7: b.drop_many_in_place(names(3)); break;
                case 8: {
                    std::vector<std::pair<Expression, std::string>> pairs;
                    for (const auto& n : names(4)) pairs.emplace_back(col(n), name());
                    b.select_as_in_place(std::move(pairs));
                    break;
                }
                case 9: b.join_in_place(fresh(), pick(2) ? JoinMode::Left : JoinMode::Semi, {}, std::nullopt); break;
                case 10: {
                    GroupBy g;
                    for (const auto& n : names(2)) g.attributes.emplace_back(NodeName(n));
                    b.group_by_in_place(std::move(g));
                    break;
                }
                case 11: b = TableBuilder::union_of({std::move(b), fresh()}); break;
                case 12: b = std::move(b).detach(NodeName("d")); break;
                case 13: {
                    TableBuilder copy = b;  // a copy keeps its own columns
                    copy.with_column_in_place("only_in_copy", lit("2"));
                    EXPECT_EQ(kept(copy), recomputed(copy.table()));
                    break;
                }
            }
            ASSERT_EQ(kept(b), recomputed(b.table())) << "round " << round << ", step " << step;
            ASSERT_EQ(b.list_current_columns(), table_columns(b.name(), b.table()));
        }
    }
}

// Columns replaced over and over in a wide table: the removed entries are
// dropped now and then, and the order stays right.
TEST(CurrentColumns, ManyReplacementsInAWideTable) {
    auto column = [](int i) { return std::to_string(i).insert(0, "c"); };
    std::vector<ValueNodeRef> inputs;
    for (int i = 0; i < 1000; ++i) inputs.emplace_back(NodeName("src"), ColumnName(column(i)));
    TableBuilder b({}, Table{inputs, {}}, NodeName("t"));
    for (int i = 0; i < 5000; ++i) b.with_column_in_place(column((i * 7) % 1000), lit(std::to_string(i)));
    b.with_row_number_in_place("c3", 1u);
    EXPECT_EQ(kept(b), recomputed(b.table()));
    b.drop_many_in_place({"c3", "c500"});
    EXPECT_EQ(kept(b), recomputed(b.table()));
    EXPECT_EQ(b.list_current_columns().size(), 998u);
}

}  // namespace
}  // namespace quelt
