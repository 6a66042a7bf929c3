/*
 * Decides whether two flattened operation sequences are the same by walking them side by side on
 * two explicit stacks. Payload tokens are compared directly. A matching Expression or Condition op
 * has its node's value emitted and pushed onto its own side's stack, so its children are compared
 * before the ops that follow it. A set of node-address pairs already expanded keeps shared
 * subtrees from being walked more than once.
 */
#include "core/tree_same.hpp"

#include <bit>
#include <unordered_set>
#include <utility>

#include "core/node.hpp"

namespace quelt::tree {

namespace {

// Combines the two address hashes in order, so the pairs (a, b) and (b, a) are distinct keys.
struct PairHash {
    std::size_t operator()(const std::pair<const void*, const void*>& p) const noexcept {
        return std::hash<const void*>{}(p.first) * 31 + std::hash<const void*>{}(p.second);
    }
};

template <class T>
const T& at(const Op& op) {
    // Reads op's payload as a T; the caller must already know that op.kind stores a T.
    return *static_cast<const T*>(op.ptr);
}

bool same_generic(const GenericNodeSpec& a, const GenericNodeSpec& b) {
    // Generic specs count as equal when both their kind name and their debug text match.
    return a.kind_name() == b.kind_name() && a.debug_string() == b.debug_string();
}

// Two operations of one kind; children are compared when they are expanded.
bool same_token(const Op& a, const Op& b) {
    using K = Op::Kind;
    // Only a.kind is switched on, so same_ops must check that both kinds are equal before calling.
    switch (a.kind) {
        case K::Key:
        case K::String: return a.str() == b.str();
        case K::Name: return at<SharedString>(a) == at<SharedString>(b);
        case K::Bool: return a.boolean == b.boolean;
        case K::Int: return a.i == b.i;
        case K::UInt: return a.u == b.u;
        // The same bits are the same text; NaN is equal to itself here.
        case K::Float: return std::bit_cast<std::uint64_t>(a.d) == std::bit_cast<std::uint64_t>(b.d);
        case K::Date: return at<Date>(a) == at<Date>(b);
        case K::DateTime: return at<DateTime>(a) == at<DateTime>(b);
        case K::Json: return at<json::Object>(a) == at<json::Object>(b);
        case K::Ref: return at<ValueNodeRef>(a) == at<ValueNodeRef>(b);
        case K::Generic: return same_generic(at<GenericSpec>(a).get(), at<GenericSpec>(b).get());
        case K::BeginObject:
        case K::EndObject:
        case K::BeginArray:
        case K::EndArray:
        case K::Null:
        case K::Expression:
        // These kinds carry no payload to compare here; the children of Expression and Condition
        // are compared after same_ops expands them.
        case K::Condition: return true;
    }
    // Reached only for a kind value outside the listed enumerators.
    return false;
}

// Emits the node's value into scratch, then appends it reversed so that the first emitted op is
// popped next, e.g. [A, B, C] is pushed as C, B, A.
template <class NodeT>
void expand(const Op& op, Ops& pending, Ops& scratch) {
    // Scratch is shared by both sides and emit appends to it, so it must be cleared before each
    // expansion.
    scratch.clear();
    emit(at<NodeT>(op).value, scratch);
    pending.insert(pending.end(), scratch.rbegin(), scratch.rend());
}

}  // namespace

bool same_ops(const Ops& a, const Ops& b) {
    // The stacks are reversed copies, so back() is the next op in reading order.
    Ops left(a.rbegin(), a.rend());
    Ops right(b.rbegin(), b.rend());
    Ops scratch;
    std::unordered_set<std::pair<const void*, const void*>, PairHash> met;
    while (!left.empty() && !right.empty()) {
        Op x = left.back();
        Op y = right.back();
        left.pop_back();
        right.pop_back();
        // Checking kinds first means same_token's switch on one side's kind is valid for both.
        if (x.kind != y.kind || !same_token(x, y)) return false;
        if (x.kind != Op::Kind::Expression && x.kind != Op::Kind::Condition) continue;
        // One shared node, or a pair already on its way to being compared:
        // if it differs, that comparison says so.
        if (x.ptr == y.ptr || !met.emplace(x.ptr, y.ptr).second) continue;
        if (x.kind == Op::Kind::Expression) {
            expand<ExpressionNode>(x, left, scratch);
            expand<ExpressionNode>(y, right, scratch);
        } else {
            expand<ConditionNode>(x, left, scratch);
            expand<ConditionNode>(y, right, scratch);
        }
    }
    // The result is true only when both sides run out together; a longer sequence leaves ops
    // behind and fails.
    return left.empty() && right.empty();
}

}  // namespace quelt::tree
