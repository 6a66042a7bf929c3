// The nodes a builder has emitted, together with what building them would
// do to them, kept up to date one node at a time.
//
// Building a list (TableBuilder::build) drops a node that repeats an earlier
// node of its name, merges a source node into an earlier one that reads the
// same column of the same data view (it is dropped and references to it are
// rewritten), and refuses two different nodes that share a name.  The list keeps that
// plan as nodes are appended: appending costs what is appended, and emitting
// (carrying the plan out) costs what it drops, so chains of joins, unions and
// forks, each of which emits or extends the graph so far, stay linear.
//
// Copies share the nodes: they live in one store, and a list sees the
// store's first entries, as many as it has.  Appending to a store whose
// entries are exactly the list's own extends it in place, even when it is
// shared (the other lists do not see the new entries).  Anything else that
// changes the store (emitting, appending to a list that sees only a part of
// its store, putting nodes in front) first gives the list a store of its own
// unless it already is the store's only owner.  Lists that share a store
// are therefore used from one thread at a time: the binding layer touches
// builders only while it holds the interpreter lock.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/node.hpp"
#include "core/result.hpp"

namespace quelt {

// The key that identifies what a source node reads.
struct SourceKey {
    ColumnName column;
    DataViewName view;
    friend bool operator==(const SourceKey&, const SourceKey&) = default;
};
struct SourceKeyHash {
    std::size_t operator()(const SourceKey& k) const noexcept { return k.column.hash() * 31 + k.view.hash(); }
};

class NodeList {
public:
    NodeList() = default;
    explicit NodeList(std::vector<Node> nodes);
    NodeList(const NodeList&) = default;
    NodeList& operator=(const NodeList&) = default;
    NodeList(NodeList&& other) noexcept
        : store_(std::move(other.store_)), end_(std::exchange(other.end_, 0)), live_(std::exchange(other.live_, 0)) {}
    NodeList& operator=(NodeList&& other) noexcept {
        store_ = std::move(other.store_);
        end_ = std::exchange(other.end_, 0);
        live_ = std::exchange(other.live_, 0);
        return *this;
    }

    // The nodes, not counting those an earlier emission dropped.
    std::size_t size() const noexcept { return live_; }
    bool empty() const noexcept { return live_ == 0; }
    std::vector<Node> to_vector() const&;
    std::vector<Node> to_vector() &&;

    // Calls f(const Node&, bool dropped) for every node in order; `dropped`
    // says whether emitting would drop it.
    template <class F>
    void for_each(F&& f) const;

    // Gives the list a store of its own that holds exactly its nodes
    // (copying them when the store is shared); the nodes do not change.
    void make_own() { own(); }
    void push_back(Node node);
    // The nodes of `other` after these, as if appended one by one.
    void append(NodeList other);

    // What building would find: fails with the message that building
    // reports for the first pair of different nodes that share a name.
    Status clash() const;
    // The same with a table named `open_name` appended (a builder's open
    // table, which building closes into the last node).
    Status clash(const NodeName& open_name, const Table& open_table) const;
    // Whether emitting would rewrite references (it merges source nodes).
    bool rewrites() const;
    bool contains(const NodeName& name) const;
    // This list when it sees its whole store (see above), otherwise `scratch`
    // made a copy of it that does: the queries above and for_each are then
    // answered from the store's own plan instead of one made for each call.
    const NodeList& settled(NodeList& scratch) const;

    // Throws LimitExceeded when rewriting the references would walk a tree
    // that is too large; emit() calls it before it changes anything.
    void check_rewrite_size() const;
    // Carries the plan out: drops the nodes it drops and rewrites the
    // references to merged source nodes.  Throws LimitExceeded (before
    // anything changes) when a tree is too large to rewrite.
    void emit();

private:
    struct Entry {
        Node node;
        bool removed = false;  // taken out by an emission
        bool dropped = false;  // to be taken out by the next one
    };
    // What building the store's entries would do (see above).
    struct Plan {
        std::unordered_map<NodeName, const Node*> first_of_name;
        std::unordered_map<SourceKey, NodeName, SourceKeyHash> first_reader;
        std::map<NodeName, NodeName> replacement;  // merged source node -> the node it is merged into
        Status clash;                              // the first clash found
        std::vector<Entry*> dropped;               // the entries marked dropped, in order
    };
    struct Store {
        std::deque<Entry> entries;
        std::size_t removed = 0;
        Plan plan;
    };

    // Calls f(const Store&) with a store holding exactly the list's entries:
    // its own, or a copy.
    template <class F>
    auto with_store(F&& f) const;
    bool sees_whole_store() const noexcept { return store_ && end_ == store_->entries.size(); }
    // Makes the list the only owner of a store that holds exactly its entries.
    void own();
    // A store holding copies of the list's nodes, and its plan.
    std::shared_ptr<Store> copy_store() const;
    // Adds the plan's step for one more entry (the store's last).
    static void plan_entry(Plan& plan, Entry& entry);
    static void replan(Store& store);
    // Puts `front`'s nodes before these when that cannot change what the plan
    // says about these; false (and nothing changed) otherwise.
    bool try_prepend(NodeList& front);
    void compact();

    std::shared_ptr<Store> store_;
    std::size_t end_ = 0;   // entries of the store that the list sees, removed ones included
    std::size_t live_ = 0;  // of those, the ones not removed
};

template <class F>
auto NodeList::with_store(F&& f) const {
    if (!store_ || sees_whole_store()) {
        static const Store kEmpty;
        return f(store_ ? *store_ : kEmpty);
    }
    return f(*copy_store());
}

template <class F>
void NodeList::for_each(F&& f) const {
    with_store([&](const Store& store) {
        for (const Entry& e : store.entries) {
            if (!e.removed) f(e.node, e.dropped);
        }
    });
}

}  // namespace quelt
