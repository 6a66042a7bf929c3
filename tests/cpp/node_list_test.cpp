// NodeList keeps what building would do up to date one node at a time, and
// copies share their nodes.  Random sequences of appends, copies,
// concatenations and emissions are checked against plain vectors emitted by
// a direct reading of the building rule.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>

#include "core/graph_json.hpp"
#include "core/node_list.hpp"
#include "core/table_builder.hpp"
#include "core/tree_refs.hpp"
#include "support.hpp"

namespace quelt {
namespace {

using test::graph_to_json;
using test::message_of;

std::string graph_json(const std::vector<Node>& nodes) {
    auto text = graph_to_json(nodes, json::Style::Compact);
    EXPECT_TRUE(text.ok());
    return text.value();
}

std::string spec_json(const Node& node) { return graph_json({Node{NodeName("n"), node.spec, node.metadata}}); }

const SqlValueNode* as_source(const Node& node) { return std::get_if<SqlValueNode>(&node.spec); }

// The building rule, read directly: a node whose name an earlier node has is
// dropped when it is the same node, and stays (a clash) when it differs; a
// source node first of its name that reads what an earlier such node reads
// is dropped and references to it name that node instead.
std::vector<Node> reference_emit(const std::vector<Node>& nodes, bool* merges = nullptr) {
    std::vector<bool> dropped(nodes.size(), false);
    std::vector<bool> first_of_name(nodes.size(), false);
    std::map<NodeName, NodeName> replacement;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        std::size_t j = 0;
        while (j < i && !(nodes[j].name == nodes[i].name)) ++j;
        if (j < i) {
            dropped[i] = spec_json(nodes[j]) == spec_json(nodes[i]);
            continue;
        }
        first_of_name[i] = true;
        const SqlValueNode* source = as_source(nodes[i]);
        if (!source) continue;
        for (std::size_t k = 0; k < i; ++k) {
            const SqlValueNode* earlier = as_source(nodes[k]);
            if (first_of_name[k] && earlier && earlier->data_view_name == source->data_view_name &&
                earlier->column_name_for(nodes[k].name) == source->column_name_for(nodes[i].name)) {
                replacement.emplace(nodes[i].name, nodes[k].name);
                dropped[i] = true;
                break;
            }
        }
    }
    if (merges) *merges = !replacement.empty();
    std::vector<Node> out;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (dropped[i]) continue;
        Node node = nodes[i];
        tree::rewrite_refs(node.spec, [&](ValueNodeRef& r) {
            auto it = replacement.find(r.node());
            if (it != replacement.end()) r.set_node(it->second);
        });
        out.push_back(std::move(node));
    }
    return out;
}

class RandomGraphs {
public:
    explicit RandomGraphs(unsigned seed) : random_(seed) {}

    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

    // Source nodes and tables over a few names, so that repeats, merges and
    // clashes all happen.
    Node node() {
        static constexpr std::array<const char*, 6> kNames = {"a", "b", "c", "d", "t1", "t2"};
        static constexpr std::array<const char*, 2> kViews = {"v", "w"};
        static constexpr std::array<const char*, 3> kColumns = {"x", "y", ""};
        NodeName name(kNames[below(kNames.size())]);
        if (below(3) == 0) {
            std::vector<ValueNodeRef> reads;
            for (std::size_t i = below(3); i > 0; --i) {
                reads.emplace_back(NodeName(kNames[below(kNames.size())]), ColumnName(kColumns[below(2)]));
            }
            return Node{name, Table{std::move(reads), {}}, std::nullopt};
        }
        SqlValueNode record{"p", DataViewName(kViews[below(kViews.size())]), DataType::Int, std::nullopt};
        if (std::string_view column = kColumns[below(kColumns.size())]; !column.empty()) {
            record.column_name = ColumnName(column);
        }
        return into_node(std::move(record), name);
    }

private:
    std::mt19937 random_;
};

// A list and the plain vector that it should hold.
struct Mirrored {
    NodeList list;
    std::vector<Node> nodes;
};

void expect_agrees(const Mirrored& m, const std::string& step) {
    ASSERT_EQ(graph_json(m.list.to_vector()), graph_json(m.nodes)) << step;
    ASSERT_EQ(m.list.size(), m.nodes.size()) << step;
    bool merges = false;
    std::vector<Node> emitted = reference_emit(m.nodes, &merges);
    ASSERT_EQ(m.list.rewrites(), merges) << step;
    if (!merges) {
        // Without merges, emitting only drops: the nodes it keeps are those
        // that for_each does not mark.
        std::vector<Node> kept;
        m.list.for_each([&](const Node& node, bool dropped) {
            if (!dropped) kept.push_back(node);
        });
        ASSERT_EQ(graph_json(kept), graph_json(emitted)) << step;
    }
    // The message names the first clashing pair, as a list made node by node says.
    ASSERT_EQ(message_of(m.list.clash()), message_of(NodeList(m.nodes).clash())) << step;
    ASSERT_EQ(!m.list.clash().ok(), [&] {
        for (std::size_t i = 0; i < m.nodes.size(); ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                if (m.nodes[j].name == m.nodes[i].name) {
                    if (spec_json(m.nodes[j]) != spec_json(m.nodes[i])) return true;
                    break;
                }
            }
        }
        return false;
    }()) << step;
}

class NodeListAgrees : public ::testing::TestWithParam<unsigned> {};

TEST_P(NodeListAgrees, WithTheBuildingRuleThroughCopiesAndConcatenations) {
    RandomGraphs random(GetParam());
    std::array<Mirrored, 3> lists;
    for (int step = 0; step < 400; ++step) {
        Mirrored& target = lists[random.below(lists.size())];
        Mirrored& other = lists[random.below(lists.size())];
        std::string what;
        switch (random.below(6)) {
            case 0:
            case 1: {
                Node node = random.node();
                target.nodes.push_back(node);
                target.list.push_back(std::move(node));
                what = "push_back";
                break;
            }
            case 2:
                if (&target != &other) target = other;  // shares the store
                what = "copy";
                break;
            case 3: {
                Mirrored copy = other;  // the source list stays as it was
                target.nodes.insert(target.nodes.end(), copy.nodes.begin(), copy.nodes.end());
                target.list.append(std::move(copy.list));
                what = "append a copy";
                break;
            }
            case 4:
                if (&target == &other) continue;
                target.nodes.insert(target.nodes.end(), other.nodes.begin(), other.nodes.end());
                target.list.append(std::move(other.list));
                other = Mirrored{};
                what = "append";
                break;
            default:
                target.nodes = reference_emit(target.nodes);
                target.list.emit();
                what = "emit";
                break;
        }
        for (std::size_t i = 0; i < lists.size(); ++i) {
            expect_agrees(lists[i], "step " + std::to_string(step) + " (" + what + "), list " + std::to_string(i));
            if (::testing::Test::HasFatalFailure()) return;
        }
        // Lists grow without bound otherwise.
        if (target.nodes.size() > 60) target = Mirrored{};
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, NodeListAgrees, ::testing::Range(1u, 9u));

// A short list appended to a long one that it shares no name or source
// with goes in front of the long one's nodes; the first clash is then the
// short list's.
TEST(NodeList, ShortListInFrontKeepsTheFirstClash) {
    auto source = [](const char* name, const char* view, const char* column) {
        return into_node(SqlValueNode{"p", DataViewName(view), DataType::Int, ColumnName(column)}, NodeName(name));
    };
    NodeList front(std::vector<Node>{source("a", "v", "x"), source("a", "w", "x")});
    NodeList back(std::vector<Node>{source("b", "v", "y"), source("b", "w", "y"), source("c", "v", "z")});
    front.append(std::move(back));
    ASSERT_FALSE(front.clash().ok());
    EXPECT_EQ(message_of(front.clash()), message_of(NodeList(front.to_vector()).clash()));
    EXPECT_NE(front.clash().error().find("named 'a'"), std::string::npos) << front.clash().error();
}

// A long chain of joins goes through the incremental plan at every step
// (each join emits both sides); every step's nodes are those that emitting
// plain vectors gives, and so is the graph that the chain builds.
TEST(NodeList, LongJoinChainEmitsLikePlainVectors) {
    auto table = [](int i) {
        std::vector<Node> sources;
        // Every table reads the same column under its own name, so each join
        // merges a reader and rewrites references, and reads k, which repeats.
        const std::string id = "id_" + std::to_string(i);
        sources.push_back(
            into_node(SqlValueNode{"id", DataViewName("v"), DataType::Int, ColumnName("id")}, NodeName(id)));
        sources.push_back(
            into_node(SqlValueNode{"k", DataViewName("v"), DataType::Int, ColumnName("k")}, NodeName("k")));
        Table reads{{ValueNodeRef(NodeName(id), ColumnName("id")), ValueNodeRef(NodeName("k"), ColumnName("k"))}, {}};
        return TableBuilder(std::move(sources), std::move(reads), NodeName("t" + std::to_string(i)));
    };
    auto closed = [](const TableBuilder& b) {
        std::vector<Node> nodes = b.nodes();
        nodes.push_back(Node{b.name(), b.table(), std::nullopt});
        return nodes;
    };
    TableBuilder chain = table(0);
    std::vector<Node> expected;
    for (int i = 1; i < 200; ++i) {
        TableBuilder right = table(i);
        std::vector<Node> left_nodes = reference_emit(closed(chain));
        std::vector<Node> right_nodes = reference_emit(closed(right));
        chain.join_in_place(std::move(right), JoinMode::Left, {}, std::nullopt);
        chain.select_in_place({"id", "k"});
        expected = std::move(left_nodes);
        expected.insert(expected.end(), right_nodes.begin(), right_nodes.end());
        expected.push_back(chain.nodes().back());  // the join node, with its generated name
        ASSERT_EQ(graph_json(chain.nodes()), graph_json(expected)) << "join " << i;
    }
    auto built = TableBuilder(chain).build();
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(graph_json(built.value()), graph_json(reference_emit(closed(chain))));
    json::Buffer out;
    json::Writer w(out);
    EXPECT_TRUE(write_built_graph(w, chain).ok());
    EXPECT_EQ(std::string(out.view()), graph_json(built.value()));
}

}  // namespace
}  // namespace quelt
