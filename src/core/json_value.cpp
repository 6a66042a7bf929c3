/*
 * Keeps each Object's members sorted by key with every key once: from_unsorted sorts and then
 * folds equal keys, while set and find binary-search that order. Equality can then compare member
 * vectors directly.
 */
#include "core/json_value.hpp"

#include <algorithm>

namespace quelt::json {

namespace {
bool key_less(const Object::Member& a, const Object::Member& b) { return a.first < b.first; }
}  // namespace

Object Object::from_unsorted(std::vector<Member> members) {
    // A stable sort leaves equal keys in input order, so the last given ends its run. For example,
    // b:1, a:2, b:3 sorts to a:2, b:1, b:3 and folds to a:2, b:3.
    std::stable_sort(members.begin(), members.end(), key_less);
    // Keep the last of each run of equal keys.
    Object out;
    out.members_.reserve(members.size());
    for (auto& member : members) {
        // Equal keys are adjacent after sorting, so comparing with the last kept member is enough
        // to find a repeat.
        if (!out.members_.empty() && out.members_.back().first == member.first) {
            out.members_.back().second = std::move(member.second);
        } else {
            out.members_.push_back(std::move(member));
        }
    }
    return out;
}

void Object::set(std::string key, Value value) {
    // lower_bound relies on the sorted order, and emplacing at `it` keeps that order.
    auto it = std::lower_bound(members_.begin(), members_.end(), key,
                               [](const Member& m, const std::string& k) { return m.first < k; });
    if (it != members_.end() && it->first == key) {
        it->second = std::move(value);
    } else {
        members_.emplace(it, std::move(key), std::move(value));
    }
}

const Value* Object::find(std::string_view key) const {
    auto it = std::lower_bound(members_.begin(), members_.end(), key,
                               [](const Member& m, std::string_view k) { return m.first < k; });
    if (it != members_.end() && it->first == key) return &it->second;
    return nullptr;
}

// Both member lists are sorted and unique, so objects built in different orders compare equal.
bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

}  // namespace quelt::json
