// The current-columns rule of a table: the columns it will produce, kept up
// to date one operation at a time.
//
// Start with the table's input columns (the first of each name), then per
// operation: Select replaces the list by its output names (repeats kept);
// WithColumns removes every column of each output name and appends the name;
// WithRowNumber appends its name; Sort, Filter and Limit change nothing.
//
// Each operation costs O(the names it lists): a name's entries are chained
// and found through a hash map, removed entries stay behind as holes until
// they outnumber the live ones.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/node.hpp"

namespace quelt {

class CurrentColumns {
public:
    CurrentColumns() = default;
    // The columns of `table`, computed from its inputs and all its operations.
    explicit CurrentColumns(const Table& table);

    void apply(const TableOperation& operation);

    // The columns in order, as references to the table named `table_name`.
    std::vector<ValueNodeRef> refs(const NodeName& table_name) const;
    std::size_t size() const noexcept { return live_; }

private:
    static constexpr std::uint32_t kNone = UINT32_MAX;
    struct Entry {
        ColumnName name;
        std::uint32_t previous;  // the entry of the same name before this one, or kNone
        bool live;
    };

    void append(const ColumnName& name);
    void remove_all(const ColumnName& name);
    void clear();
    void compact();

    std::vector<Entry> entries_;
    std::unordered_map<ColumnName, std::uint32_t> last_;  // name -> its last live entry
    std::size_t live_ = 0;
};

}  // namespace quelt

namespace quelt {

// The open table of a builder together with its current columns.  Every
// change goes through here, so the two never disagree: appending an
// operation updates the columns, assigning a whole table recomputes them.
class OpenTable {
public:
    OpenTable() = default;
    OpenTable(Table table) : table_(std::move(table)), columns_(table_) {}
    OpenTable& operator=(Table table) { return *this = OpenTable(std::move(table)); }

    const Table& get() const noexcept { return table_; }
    void append(TableOperation operation);
    // Moves the table out, leaving an empty one.
    Table take();
    // The current columns, as references to the table named `name`.
    std::vector<ValueNodeRef> columns(const NodeName& name) const;

private:
    Table table_;
    CurrentColumns columns_;
    // Set when keeping the columns up to date ran out of memory; they are
    // recomputed from the table when next needed.
    bool stale_ = false;
};

}  // namespace quelt
