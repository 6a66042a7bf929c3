/*
 * Tracks a table's output columns, in order, as its value nodes and operations add, replace or
 * remove them, so OpenTable can list them without replaying every operation. Entries stay in
 * append order, and last_ maps each name to its newest entry. Each entry links to the previous
 * entry of the same name, so remove_all can walk the chain and mark them dead. Dead entries remain
 * until compact rebuilds the list. OpenTable updates the columns one operation at a time; after a
 * bad_alloc it rebuilds them from the whole table.
 */
#include "core/current_columns.hpp"

namespace quelt {

CurrentColumns::CurrentColumns(const Table& table) {
    for (const auto& v : table.value_nodes) {
        // A column named by several value nodes appears once.
        if (!last_.contains(v.column())) append(v.column());
    }
    for (const auto& operation : table.table_operations) apply(operation);
}

void CurrentColumns::apply(const TableOperation& operation) {
    // A select replaces every column with exactly the selected ones, in the select's order.
    if (const auto* select = std::get_if<op::Select>(&operation)) {
        clear();
        entries_.reserve(select->columns.size());
        for (const auto& [column, _] : select->columns) append(column);
    } else if (const auto* with = std::get_if<op::WithColumns>(&operation)) {
        // A column replaced by WithColumns is removed and appended again, so it moves to the end.
        for (const auto& [column, _] : with->columns) {
            remove_all(column);
            append(column);
        }
    } else if (const auto* row_number = std::get_if<op::WithRowNumber>(&operation)) {
        // A row-number column is appended without removing an existing column of the same name.
        append(row_number->column);
    }
}

std::vector<ValueNodeRef> CurrentColumns::refs(const NodeName& table_name) const {
    std::vector<ValueNodeRef> out;
    out.reserve(live_);
    for (const auto& e : entries_) {
        if (e.live) out.emplace_back(table_name, e.name);
    }
    return out;
}

void CurrentColumns::append(const ColumnName& name) {
    auto index = static_cast<std::uint32_t>(entries_.size());
    auto [it, inserted] = last_.try_emplace(name, index);
    // The new entry links to the previous newest entry of its name, or to kNone if it is the
    // first.
    std::uint32_t previous = inserted ? kNone : std::exchange(it->second, index);
    entries_.push_back(Entry{name, previous, true});
    ++live_;
}

void CurrentColumns::remove_all(const ColumnName& name) {
    auto it = last_.find(name);
    if (it == last_.end()) return;
    for (std::uint32_t i = it->second; i != kNone; i = entries_[i].previous) {
        entries_[i].live = false;
        --live_;
    }
    last_.erase(it);
    // Compacts once entries exceed twice the live count plus 16. With 10 live columns, that
    // happens beyond 36 entries.
    if (entries_.size() > 2 * live_ + 16) compact();
}

void CurrentColumns::clear() {
    entries_.clear();
    last_.clear();
    live_ = 0;
}

void CurrentColumns::compact() {
    std::vector<Entry> old = std::move(entries_);
    clear();
    entries_.reserve(old.size() / 2 + 16);
    for (auto& e : old) {
        // Re-appending the live entries in order rebuilds the chains and last_ without the dead
        // ones.
        if (e.live) append(e.name);
    }
}

}  // namespace quelt

namespace quelt {

void OpenTable::append(TableOperation operation) {
    // The operation is recorded before the columns are updated, so a failure below never loses it.
    table_.table_operations.push_back(std::move(operation));
    try {
        if (stale_) {
            columns_ = CurrentColumns(table_);
            stale_ = false;
        } else {
            columns_.apply(table_.table_operations.back());
        }
    } catch (const std::bad_alloc&) {
        stale_ = true;  // the operation is in; its columns follow later
    }
}

Table OpenTable::take() {
    Table table = std::exchange(table_, Table{});
    columns_ = CurrentColumns();
    stale_ = false;
    return table;
}

std::vector<ValueNodeRef> OpenTable::columns(const NodeName& name) const {
    // While stale, the columns are rebuilt from the table on every call and not stored, since the
    // method is const.
    return stale_ ? CurrentColumns(table_).refs(name) : columns_.refs(name);
}

}  // namespace quelt
