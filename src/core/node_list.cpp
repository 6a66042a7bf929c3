/*
 * Implements NodeList as a copy-on-write store of entries, together with a Plan that records,
 * entry by entry, what emitting would do. plan_entry is the single step that updates the plan: the
 * first node of a name is recorded; a later node of that name is dropped when identical, and
 * otherwise the first clash is kept; a source node whose column and view were already read is
 * dropped and mapped to the first reader's name. push_back, append, try_prepend, copy_store and
 * replan all pass entries through that step in entry order, so the plan always matches a replay of
 * the entries. emit carries the plan out, then compacts and replans. Queries go through
 * with_store, which copies the store when the list sees only a prefix of it.
 */
#include "core/node_list.hpp"

#include <algorithm>
#include <utility>

#include "core/tree_refs.hpp"
#include "core/tree_same.hpp"

namespace quelt {

namespace {

std::optional<SourceKey> source_key(const Node& node) {
    return std::visit(
        [&](const auto& spec) -> std::optional<SourceKey> {
            using T = std::decay_t<decltype(spec)>;
            if constexpr (std::is_same_v<T, SqlValueNode> || std::is_same_v<T, GraphQlArrayParam> ||
                          std::is_same_v<T, HttpValueNode>) {
                // Only the three source kinds have a key: the column name derived from the node's
                // name, paired with the data view the node reads.
                return SourceKey{spec.column_name_for(node.name), spec.data_view_name};
            } else {
                return std::nullopt;
            }
        },
        node.spec);
}

// The node kind that a clash message names.
std::string_view kind_name(const NodeSpec& spec) {
    return std::visit(
        [](const auto& s) -> std::string_view {
            using T = std::decay_t<decltype(s)>;
            // Described kinds carry a static name; the remaining alternative, GenericSpec, asks
            // the spec it holds.
            if constexpr (Described<T>) return T::name;
            else return s.get().kind_name();
        },
        spec);
}
// An overload for when the later side of name_clash is the open table, a bare Table rather than a
// NodeSpec.
std::string_view kind_name(const Table&) { return Table::name; }

// The key of the first field in which two records of one kind differ.
template <class Record, std::size_t... I>
std::string_view first_difference(const Record& a, const Record& b, std::index_sequence<I...>) {
    std::string_view out;
    auto differs = [&](auto index) {
        // Once out is set, later fields are still compared but cannot overwrite it. For example,
        // Joins differing in join_mode and suffix give "join_mode"; an empty result means every
        // field is the same.
        if (out.empty() && !tree::same(std::get<index>(a.fields()), std::get<index>(b.fields()))) {
            out = Record::field_names[index];
        }
    };
    (differs(std::integral_constant<std::size_t, I>{}), ...);
    return out;
}
template <class Record>
std::string_view first_difference(const Record& a, const Record& b) {
    return first_difference(a, b, std::make_index_sequence<field_count<Record>()>{});
}

// Two source nodes of one name: fails with the message that building reports
// when they read different things; succeeds when they are the same node, or
// when either is not a source node (the first of a name is kept, whatever
// its kind).
Status source_clash(const Node& first, const NodeSpec& later) {
    auto view = [](const NodeSpec& node) {
        return std::visit(
            [](const auto& spec) -> std::optional<DataViewName> {
                if constexpr (SourceColumnNodeSpec<std::decay_t<decltype(spec)>>) return spec.data_view_name;
                else return std::nullopt;
            },
            node);
    };
    std::optional<DataViewName> first_view = view(first.spec);
    std::optional<DataViewName> later_view = view(later);
    // A node whose kind is not a source kind has no view, and such a pair is never reported here.
    if (!first_view || !later_view) return {};
    std::string difference;
    // A difference of view is reported before any difference of kind or field.
    if (!(*first_view == *later_view)) {
        difference = "one reads data view '" + first_view->str() + "', the other data view '" + later_view->str() + "'";
    } else {
        std::string what;
        if (first.spec.index() != later.index()) {
            // Same view but different source kinds, for example an SqlValueNode against an
            // HttpValueNode.
            what = "one is a " + std::string(kind_name(first.spec)) + ", the other a " + std::string(kind_name(later));
        } else {
            std::string_view field = std::visit(
                [&](const auto& spec) -> std::string_view {
                    using T = std::decay_t<decltype(spec)>;
                    if constexpr (SourceColumnNodeSpec<T>) return first_difference(spec, std::get<T>(later));
                    else return {};
                },
                first.spec);
            // Same kind, same view and no differing field: the nodes are the same, so there is no
            // clash, and plan_entry drops the later one.
            if (field.empty()) return {};
            what = "differ in " + std::string(field);
        }
        difference = "both read data view '" + first_view->str() + "' but " + what;
    }
    return Error{"Two different source columns are named '" + first.name.str() + "': " + difference +
                 "; give the columns distinct names"};
}

bool is_source(const NodeSpec& spec) {
    return std::visit([](const auto& s) { return SourceColumnNodeSpec<std::decay_t<decltype(s)>>; }, spec);
}

// A later node (or the open table, a Table without metadata) that shares the
// name of an earlier one: succeeds when it is the same node, else fails with
// the message that building reports.  Source nodes are compared by what they
// read.
template <class Spec>
Status name_clash(const Node& first, const Spec& later, const std::optional<NodeMetadata>& later_metadata) {
    if constexpr (std::is_same_v<Spec, NodeSpec>) {
        // Only a NodeSpec can be a source; the open Table never is, so this branch is compiled for
        // NodeSpec alone.
        if (is_source(first.spec) && is_source(later)) {
            return source_clash(first, later);
        }
    }
    bool same_spec = tree::same(first.spec, later);
    // Metadata counts too: identical specs with different metadata fall through and are reported
    // as differing in "metadata".
    if (same_spec && first.metadata == later_metadata) return {};
    std::string_view first_kind = kind_name(first.spec);
    std::string_view later_kind = kind_name(later);
    std::string difference;
    if (first_kind != later_kind) {
        difference = "one is a " + std::string(first_kind) + ", the other a " + std::string(later_kind);
    } else {
        std::string_view field = "metadata";
        if (!same_spec) {
            field = std::visit(
                [&](const auto& spec) -> std::string_view {
                    using T = std::decay_t<decltype(spec)>;
                    if constexpr (Described<T>) {
                        if constexpr (std::is_same_v<Spec, NodeSpec>) {
                            return first_difference(spec, std::get<T>(later));
                        } else if constexpr (std::is_same_v<Spec, T>) {
                            return first_difference(spec, later);
                        }
                    }
                    // Reached for generic kinds, which have no field list, and for Described kinds
                    // when Spec is neither NodeSpec nor the same type.
                    return "their fields";
                },
                first.spec);
        }
        difference = "both are " + std::string(first_kind) + " nodes but differ in " + std::string(field);
    }
    return Error{"Two different nodes are named '" + first.name.str() + "': " + difference +
                 "; give them distinct names"};
}

}  // namespace

NodeList::NodeList(std::vector<Node> nodes) {
    // Each node goes through push_back, so the plan is built step by step exactly as it is for
    // later appends.
    for (auto& node : nodes) push_back(std::move(node));
}

std::vector<Node> NodeList::to_vector() const& {
    std::vector<Node> out;
    out.reserve(live_);
    for_each([&](const Node& node, bool) { out.push_back(node); });
    return out;
}

std::vector<Node> NodeList::to_vector() && {
    // Nodes can be moved out only when no other list shares the store and this list sees all of
    // it; in every other case they are copied.
    if (!store_ || !sees_whole_store() || store_.use_count() != 1) return to_vector();
    std::vector<Node> out;
    out.reserve(live_);
    for (Entry& e : store_->entries) {
        if (!e.removed) out.push_back(std::move(e.node));
    }
    *this = NodeList();
    return out;
}

void NodeList::plan_entry(Plan& plan, Entry& entry) {
    const Node& node = entry.node;
    // The plan keeps a pointer to the first node of each name. Entries live in a deque that only
    // grows at its ends, which keeps those pointers valid; resize and compact are always followed
    // by a replan.
    auto [named, first] = plan.first_of_name.try_emplace(node.name, &node);
    if (!first) {
        Status clash = name_clash(*named->second, node.spec, node.metadata);
        if (clash.ok()) {
            entry.dropped = true;
            plan.dropped.push_back(&entry);
        } else if (plan.clash.ok()) {  // the first clash stays
            plan.clash = std::move(clash);
        }
        return;
    }
    // Only the first node of a name can become or meet a source reader.
    if (auto key = source_key(node)) {
        auto [reader, inserted] = plan.first_reader.try_emplace(std::move(*key), node.name);
        if (!inserted) {
            // For example, if a and b both read column x of view v, then b is dropped and
            // references to b are later rewritten to a. The first reader is never dropped itself,
            // so one hop is enough.
            plan.replacement.emplace(node.name, reader->second);
            entry.dropped = true;
            plan.dropped.push_back(&entry);
        }
    }
}

void NodeList::replan(Store& store) {
    // Dropped flags and the plan are rebuilt from scratch over the entries that are not removed.
    store.plan = Plan();
    for (Entry& e : store.entries) {
        e.dropped = false;
        if (!e.removed) plan_entry(store.plan, e);
    }
}

std::shared_ptr<NodeList::Store> NodeList::copy_store() const {
    auto copy = std::make_shared<Store>();
    if (store_) {
        // Only the first end_ entries belong to this list; later ones belong to lists that
        // appended to the same store.
        for (std::size_t i = 0; i < end_; ++i) {
            const Entry& e = store_->entries[i];
            if (e.removed) continue;
            // The copy holds no removed entries, so a list given this store has end_ equal to
            // live_.
            copy->entries.push_back(Entry{e.node});
            plan_entry(copy->plan, copy->entries.back());
        }
    }
    return copy;
}

void NodeList::own() {
    if (!store_) {
        store_ = std::make_shared<Store>();
        return;
    }
    if (store_.use_count() != 1) {
        // The store is shared, so the list takes a private copy that holds only what it sees, and
        // other lists keep theirs unchanged.
        store_ = copy_store();
        end_ = live_;
        return;
    }
    if (!sees_whole_store()) {
        // The lists that saw the rest are gone: the store holds the list's
        // entries and then theirs, which the plan covers too.
        store_->entries.resize(end_);
        // The truncated entries still had names and pointers in the plan, so it is rebuilt.
        replan(*store_);
    }
}

void NodeList::push_back(Node node) {
    // A list that sees its whole store extends it in place even when the store is shared; other
    // sharers see only their shorter prefix.
    if (!sees_whole_store()) own();
    store_->entries.push_back(Entry{std::move(node)});
    plan_entry(store_->plan, store_->entries.back());
    ++end_;
    ++live_;
}

bool NodeList::try_prepend(NodeList& front) {
    // Entries are put at the front, which would shift what every other viewer sees, so the list
    // must see its whole store and be its only owner.
    if (!front.store_ || !sees_whole_store() || store_.use_count() != 1) return false;
    const Plan& plan = store_->plan;
    bool apart = true;
    front.for_each([&](const Node& node, bool) {
        if (!apart) return;
        // Any shared name refuses the prepend, even for identical nodes, because the front's node
        // would become the first of that name.
        if (plan.first_of_name.contains(node.name)) {
            apart = false;
            return;
        }
        auto key = source_key(node);
        // A front node reading the same column and view would become the first reader, so these
        // nodes would be dropped instead.
        apart = !(key && plan.first_reader.contains(*key));
    });
    // A front node that shares a name or a source key with these could
    // change what the plan keeps of them.  Otherwise the front's own steps
    // come first and these follow unchanged.
    if (!apart) return false;
    std::vector<Node> nodes = std::move(front).to_vector();
    Store& store = *store_;
    // Pushing to the front in reverse keeps the front's nodes in their original order.
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) store.entries.push_front(Entry{std::move(*it)});
    Status later_clash = std::exchange(store.plan.clash, Status());
    std::vector<Entry*> later_dropped = std::exchange(store.plan.dropped, {});
    // The front's steps are planned against a plan that already covers these nodes, which is
    // harmless because they share no name or key.
    for (std::size_t i = 0; i < nodes.size(); ++i) plan_entry(store.plan, store.entries[i]);
    // The front's entries come first, so a clash among them takes precedence, and their drops go
    // before the later ones, keeping dropped in entry order.
    if (store.plan.clash.ok()) store.plan.clash = std::move(later_clash);
    store.plan.dropped.insert(store.plan.dropped.end(), later_dropped.begin(), later_dropped.end());
    // Before the prepend, the store held exactly these entries, so both counts simply grow by the
    // front's size.
    end_ += nodes.size();
    live_ += nodes.size();
    return true;
}

void NodeList::append(NodeList other) {
    if (other.empty()) return;
    if (empty()) {
        *this = std::move(other);
        return;
    }
    // A short list in front of a long one: the long one's store is kept and
    // the short one put before it, when that is the same.
    if (other.size() > size() && other.try_prepend(*this)) {
        *this = std::move(other);
        return;
    }
    if (!sees_whole_store()) own();
    // other is a by-value parameter, so its nodes can be moved when no other list shares its store
    // and it sees all of it.
    const bool take = other.sees_whole_store() && other.store_.use_count() == 1;
    for (std::size_t i = 0; i < other.end_; ++i) {
        Entry& e = other.store_->entries[i];
        if (e.removed) continue;
        store_->entries.push_back(Entry{take ? std::move(e.node) : Node(e.node)});
        plan_entry(store_->plan, store_->entries.back());
        ++end_;
        ++live_;
    }
}

Status NodeList::clash() const {
    return with_store([](const Store& store) { return store.plan.clash; });
}

Status NodeList::clash(const NodeName& open_name, const Table& open_table) const {
    return with_store([&](const Store& store) -> Status {
        // A clash among the nodes themselves is reported before the open table is checked.
        if (!store.plan.clash.ok()) return store.plan.clash;
        auto named = store.plan.first_of_name.find(open_name);
        if (named == store.plan.first_of_name.end()) return {};
        // The open table is compared as a Table without metadata; a first node of that name that
        // is an equal Table without metadata gives no clash.
        return name_clash(*named->second, open_table, std::nullopt);
    });
}

bool NodeList::rewrites() const {
    return with_store([](const Store& store) { return !store.plan.replacement.empty(); });
}

bool NodeList::contains(const NodeName& name) const {
    return with_store([&](const Store& store) { return store.plan.first_of_name.contains(name); });
}

const NodeList& NodeList::settled(NodeList& scratch) const {
    if (!store_ || sees_whole_store()) return *this;
    scratch.store_ = copy_store();
    // A copy holds only live entries, so end_ and live_ are equal.
    scratch.end_ = scratch.live_ = live_;
    return scratch;
}

void NodeList::check_rewrite_size() const {
    with_store([](const Store& store) {
        // The size check is made only when emit will rewrite references, and then over every node
        // that will remain.
        if (store.plan.replacement.empty()) return;
        for (const Entry& e : store.entries) {
            if (!e.removed && !e.dropped) tree::check_walk_size(e.node.spec);
        }
    });
}

void NodeList::emit() {
    if (!store_) return;
    // emit changes the store's entries, so the list must first own a store that holds exactly its
    // nodes.
    own();
    // The check runs before any change, so LimitExceeded leaves the nodes unchanged.
    check_rewrite_size();
    Store& store = *store_;
    Plan& plan = store.plan;
    // Replacements are recorded only together with a drop, so without drops there is nothing to
    // rewrite either.
    if (plan.dropped.empty()) return;
    for (Entry* e : plan.dropped) {
        e->removed = true;
        e->dropped = false;
    }
    live_ -= plan.dropped.size();
    store.removed += plan.dropped.size();
    plan.dropped.clear();
    if (!plan.replacement.empty()) {
        for (Entry& e : store.entries) {
            if (e.removed) continue;
            tree::rewrite_refs(e.node.spec, [&](ValueNodeRef& r) {
                auto it = plan.replacement.find(r.node());
                if (it != plan.replacement.end()) r.set_node(it->second);
            });
        }
        // The merged nodes are gone, and with them their names: what
        // follows is planned against the nodes that are left.
        compact();
        return;
    }
    // Removed entries otherwise stay in the deque. For example, 20 removed and 15 live triggers a
    // compaction, while 20 removed and 30 live does not.
    if (store.removed > 16 && store.removed > live_) compact();
}

void NodeList::compact() {
    Store& store = *store_;
    std::deque<Entry> kept;
    for (Entry& e : store.entries) {
        // Kept entries start with fresh flags, and the new deque holds no removed entries, so end_
        // equals live_ afterwards.
        if (!e.removed) kept.push_back(Entry{std::move(e.node)});
    }
    store.entries = std::move(kept);
    store.removed = 0;
    end_ = live_ = store.entries.size();
    // The old plan pointed into the old deque, so it must be rebuilt against the kept entries.
    replan(store);
}

}  // namespace quelt
