// Graph nodes: what each kind of node computes, and from which columns.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/expression.hpp"
#include "core/node_metadata.hpp"
#include "core/result.hpp"
#include "core/source_nodes.hpp"

namespace quelt {

// ---- table operations ----------------------------------------------------------------

struct SortBy {
    static constexpr Shape shape = Shape::Record;
    // Listed in the same order as the QUELT_FIELDS below.
    static constexpr auto field_names = std::to_array<std::string_view>({"by", "descending", "nulls_last"});
    Expression by;
    // Both flags default to false.
    bool descending = false;
    bool nulls_last = false;
    QUELT_FIELDS(by, descending, nulls_last)
};

using NamedExpressions = std::vector<std::pair<ColumnName, Expression>>;

namespace op {
struct Sort {
    static constexpr std::string_view name = "Sort";
    static constexpr Shape shape = Shape::Newtype;
    std::vector<SortBy> by;
    QUELT_FIELDS(by)
};
struct Filter {
    static constexpr std::string_view name = "Filter";
    static constexpr Shape shape = Shape::Newtype;
    Condition condition;
    QUELT_FIELDS(condition)
};
struct Limit {
    static constexpr std::string_view name = "Limit";
    static constexpr Shape shape = Shape::Struct;
    static constexpr auto field_names = std::to_array<std::string_view>({"offset", "limit"});
    // The offset is a signed 64-bit value and the limit an unsigned 32-bit one; either may be left
    // unset.
    std::optional<std::int64_t> offset;
    std::optional<std::uint32_t> limit;
    QUELT_FIELDS(offset, limit)
};
struct Select {
    static constexpr std::string_view name = "Select";
    static constexpr Shape shape = Shape::Newtype;
    // Select and WithColumns hold the same field type; only their type and name tell them apart.
    NamedExpressions columns;
    QUELT_FIELDS(columns)
};
struct WithColumns {
    static constexpr std::string_view name = "WithColumns";
    static constexpr Shape shape = Shape::Newtype;
    NamedExpressions columns;
    QUELT_FIELDS(columns)
};
struct WithRowNumber {
    static constexpr std::string_view name = "WithRowNumber";
    // A Tuple shape with two fields and no field_names, unlike the Struct shape of Limit.
    static constexpr Shape shape = Shape::Tuple;
    ColumnName column;
    std::optional<std::uint32_t> offset;
    QUELT_FIELDS(column, offset)
};
}  // namespace op

using TableOperation = std::variant<op::Sort, op::Filter, op::Limit, op::Select, op::WithColumns, op::WithRowNumber>;

// ---- node kinds -------------------------------------------------------------------------

struct Table {
    static constexpr std::string_view name = "Table";
    static constexpr Shape shape = Shape::Tagged;
    // first_difference in node_list.cpp reports a differing field by its position in fields(), so
    // this list must keep the order of QUELT_FIELDS; the same holds for every node kind below.
    static constexpr auto field_names = std::to_array<std::string_view>({"value_nodes", "table_operations"});
    std::vector<ValueNodeRef> value_nodes;
    // Operations are kept in the order they were added.
    std::vector<TableOperation> table_operations;
    QUELT_FIELDS(value_nodes, table_operations)
};

struct DerivedNode {
    static constexpr std::string_view name = "DerivedNode";
    static constexpr Shape shape = Shape::Tagged;
    static constexpr auto field_names = std::to_array<std::string_view>({"rule_set", "depend_on", "column_name"});
    RuleSet rule_set;
    // Names of other nodes, as opposed to the column-level ValueNodeRefs that Table and Fork hold.
    std::vector<NodeName> depend_on;
    std::optional<ColumnName> column_name;
    QUELT_FIELDS(rule_set, depend_on, column_name)
};

struct Join {
    static constexpr std::string_view name = "Join";
    static constexpr Shape shape = Shape::Tagged;
    // A clash message names the first of these in which two Joins differ, e.g. "join_mode" before
    // "suffix".
    static constexpr auto field_names = std::to_array<std::string_view>(
        {"left", "right", "join_mode", "join_on", "suffix", "left_branch_name", "right_branch_name"});
    NodeName left;
    NodeName right;
    // A default-constructed Join is inner.
    JoinMode join_mode = JoinMode::Inner;
    // Each entry pairs two expressions.
    std::vector<std::pair<Expression, Expression>> join_on;
    std::optional<std::string> suffix;
    std::optional<BranchId> left_branch_name;
    std::optional<BranchId> right_branch_name;
    QUELT_FIELDS(left, right, join_mode, join_on, suffix, left_branch_name, right_branch_name)
};

struct Fork {
    static constexpr std::string_view name = "Fork";
    static constexpr Shape shape = Shape::Tagged;
    static constexpr auto field_names = std::to_array<std::string_view>({"value_nodes"});
    std::vector<ValueNodeRef> value_nodes;
    QUELT_FIELDS(value_nodes)
};

// ---- aggregations of group-bys and breakdowns -------------------------------------------

namespace aggregation {
// The tag supplies only the name, so Sum, Avg, Median and Unique share one layout; because they
// are distinct types, they are also distinct alternatives of Aggregation.
template <class Tag>
struct Single {
    static constexpr std::string_view name = Tag::name;
    static constexpr Shape shape = Shape::Newtype;
    ValueNodeRef column;
    QUELT_FIELDS(column)
};
// Carries two references, a value and a weight; aggregation_column takes the value's column.
template <class Tag>
struct Weighted {
    static constexpr std::string_view name = Tag::name;
    static constexpr Shape shape = Shape::Struct;
    static constexpr auto field_names = std::to_array<std::string_view>({"value", "weight"});
    ValueNodeRef value;
    ValueNodeRef weight;
    QUELT_FIELDS(value, weight)
};
// Stringizes its argument: QUELT_TAG(Sum) defines SumTag with name "Sum". The macro is undefined
// right after its uses.
#define QUELT_TAG(Name)                                 \
    struct Name##Tag {                                  \
        static constexpr std::string_view name = #Name; \
    }
QUELT_TAG(Sum);
QUELT_TAG(Avg);
QUELT_TAG(Median);
QUELT_TAG(WeightedSum);
QUELT_TAG(WeightedAvg);
QUELT_TAG(WeightedMedian);
QUELT_TAG(Unique);
#undef QUELT_TAG
using Sum = Single<SumTag>;
using Avg = Single<AvgTag>;
using Median = Single<MedianTag>;
using WeightedSum = Weighted<WeightedSumTag>;
using WeightedAvg = Weighted<WeightedAvgTag>;
using WeightedMedian = Weighted<WeightedMedianTag>;
using Unique = Single<UniqueTag>;
}  // namespace aggregation

using Aggregation = std::variant<aggregation::Sum, aggregation::Avg, aggregation::Median, aggregation::WeightedSum,
                                 aggregation::WeightedAvg, aggregation::WeightedMedian, aggregation::Unique>;

// The column an aggregation writes: the column of its value reference.
const ColumnName& aggregation_column(const Aggregation& aggregation);

// The words that name an aggregation of one column, as listed in messages.
inline constexpr std::string_view kAggregationWords = "sum, avg, median, unique";

// How a word is matched: group_by takes any case and "average" for "avg";
// a breakdown takes the four words exactly as written.
enum class AggregationWords : std::uint8_t { AnyCase, Exact };

// The aggregation of `column` named by `word`; nullopt for any other word.
std::optional<Aggregation> aggregation_from_word(const ColumnName& column, std::string_view word,
                                                 AggregationWords match);

// value_nodes holds aggregations, not plain references, despite sharing the field name used by
// Table and Fork.
struct GroupBy {
    static constexpr std::string_view name = "GroupBy";
    static constexpr Shape shape = Shape::Tagged;
    static constexpr auto field_names = std::to_array<std::string_view>({"attributes", "value_nodes", "filter"});
    std::vector<ValueNodeRef> attributes;
    std::vector<Aggregation> value_nodes;
    Condition filter;
    QUELT_FIELDS(attributes, value_nodes, filter)
};

struct Union {
    static constexpr std::string_view name = "Union";
    static constexpr Shape shape = Shape::Tagged;
    static constexpr auto field_names = std::to_array<std::string_view>({"inputs", "columns"});
    std::vector<NodeName> inputs;
    // Optional: a Union may name its columns or leave them unset.
    std::optional<std::vector<ColumnName>> columns;
    QUELT_FIELDS(inputs, columns)
};

namespace mapping {
struct ByName {
    static constexpr std::string_view name = "ByName";
    static constexpr Shape shape = Shape::Newtype;
    ValueNodeRef column;
    QUELT_FIELDS(column)
};
struct ByDataType {
    static constexpr std::string_view name = "ByDataType";
    static constexpr Shape shape = Shape::Struct;
    static constexpr auto field_names = std::to_array<std::string_view>({"data_type", "potential_sources"});
    // A default-constructed ByDataType selects Int.
    DataType data_type = DataType::Int;
    std::vector<ValueNodeRef> potential_sources;
    QUELT_FIELDS(data_type, potential_sources)
};
}  // namespace mapping

using ColumnMappingSource = std::variant<mapping::ByName, mapping::ByDataType>;

struct ColumnMapping {
    // Like SortBy, a Record without a static name, used only as a field of Unpivot.
    static constexpr Shape shape = Shape::Record;
    static constexpr auto field_names = std::to_array<std::string_view>({"source", "target_column"});
    ColumnMappingSource source;
    ColumnName target_column;
    QUELT_FIELDS(source, target_column)
};

struct Unpivot {
    static constexpr std::string_view name = "Unpivot";
    static constexpr Shape shape = Shape::Tagged;
    static constexpr auto field_names =
        std::to_array<std::string_view>({"retained_columns", "column_mappings", "write_unpivoted_column_name",
                                         "write_unpivoted_column_type", "attribute_index_name", "index_name"});
    // References to the columns that are kept as they are; column_mappings says where each other
    // source goes.
    std::vector<ValueNodeRef> retained_columns;
    std::vector<ColumnMapping> column_mappings;
    std::optional<ColumnName> write_unpivoted_column_name;
    std::optional<ColumnName> write_unpivoted_column_type;
    std::optional<ColumnName> attribute_index_name;
    std::optional<ColumnName> index_name;
    QUELT_FIELDS(retained_columns, column_mappings, write_unpivoted_column_name, write_unpivoted_column_type,
                 attribute_index_name, index_name)
};

// ---- generic node kinds -------------------------------------------------------------------

struct Node;

// A node kind that is not built in (the breakdown registers one).  It
// writes, walks and copies itself.
class GenericNodeSpec {
public:
    // Virtual, so GenericSpec's unique_ptr destroys the derived kind correctly.
    virtual ~GenericNodeSpec() = default;
    // Expands the node into a group of ordinary nodes.
    virtual std::vector<Node> expand(const NodeName& name) const = 0;
    virtual std::string debug_string() const = 0;
    // A read-only walk over each ValueNodeRef the node holds.
    virtual void visit_refs(const std::function<void(const ValueNodeRef&)>& visit) const = 0;
    // The same walk with mutable references, so a caller can change the references the node holds.
    virtual void visit_refs_mut(const std::function<void(ValueNodeRef&)>& visit) = 0;
    // GenericSpec's copy constructor and copy assignment rely on this returning a full copy of the
    // derived object.
    virtual std::unique_ptr<GenericNodeSpec> clone() const = 0;
    // Writes the kind's own members (the caller has written "type"); fails
    // with the kind's own error.
    virtual Status write_members(json::Writer& w) const = 0;
    // The name used for this node's kind in clash messages.
    virtual std::string_view kind_name() const = 0;
    // Called on a node of this kind just read back from JSON.
    virtual void after_read() {}
};

// Owns a GenericNodeSpec; copying copies it through clone().
class GenericSpec {
public:
    // Copying and get() dereference spec_ without a check, so a GenericSpec must hold a spec; one
    // that has been moved from should only be assigned to or destroyed.
    explicit GenericSpec(std::unique_ptr<GenericNodeSpec> spec) : spec_(std::move(spec)) {}
    GenericSpec(const GenericSpec& other) : spec_(other.spec_->clone()) {}
    // noexcept, so containers that move elements only when the move cannot throw can move a
    // GenericSpec instead of cloning it.
    GenericSpec(GenericSpec&&) noexcept = default;
    GenericSpec& operator=(const GenericSpec& other) {
        // Without this check, self-assignment would clone the spec and replace it with that clone
        // for nothing.
        if (this != &other) spec_ = other.spec_->clone();
        return *this;
    }
    GenericSpec& operator=(GenericSpec&&) noexcept = default;

    const GenericNodeSpec& get() const { return *spec_; }
    GenericNodeSpec& get() { return *spec_; }

private:
    std::unique_ptr<GenericNodeSpec> spec_;
};

// The process-wide registry of generic kinds: kind name -> reader.
class GenericRegistry {
public:
    using Reader = std::function<Result<std::unique_ptr<GenericNodeSpec>>(std::string_view json)>;
    // Built on first use; the language makes that first construction thread-safe.
    static GenericRegistry& instance();
    void add(std::string kind, Reader reader);
    std::optional<Reader> find(std::string_view kind) const;

private:
    // mutable so that find, a const method, can take the shared lock.
    mutable std::shared_mutex lock_;
    // std::less<> allows lookup by string_view without building a key.
    std::map<std::string, Reader, std::less<>> readers_;
};

using NodeSpec = std::variant<SqlValueNode, GraphQlArrayParam, HttpValueNode, DerivedNode, Join, Fork, GroupBy, Union,
                              Table, Unpivot, GenericSpec>;

// name_clash in node_list.cpp compares metadata as well as spec, so two nodes with the same spec
// but different metadata still clash.
struct Node {
    NodeName name;
    NodeSpec spec;
    std::optional<NodeMetadata> metadata;
};

// The graph as JSON, written into an open writer: an array of nodes.  Fails
// with the error of a generic node kind's own writer.
Status write_graph(json::Writer& w, const std::vector<Node>& nodes);

}  // namespace quelt
