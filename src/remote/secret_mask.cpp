#include "remote/secret_mask.hpp"

#include <algorithm>

namespace quelt::remote {

void SecretMask::add(std::string_view secret) {
    if (secret.empty() || std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) return;
    secrets_.emplace_back(secret);
}

std::string SecretMask::apply(std::string_view text) const {
    // The next occurrence of each secret at or after `from`, found again only
    // once the scan has passed it: one pass over the text per secret.
    std::vector<std::size_t> next;
    for (const auto& secret : secrets_) next.push_back(text.find(secret));
    std::string out;
    std::size_t from = 0;
    while (true) {
        std::size_t at = std::string_view::npos;
        std::size_t length = 0;
        for (std::size_t i = 0; i < secrets_.size(); ++i) {
            if (next[i] != std::string_view::npos && next[i] < from) next[i] = text.find(secrets_[i], from);
            if (next[i] == std::string_view::npos) continue;
            if (next[i] < at || (next[i] == at && secrets_[i].size() > length)) {
                at = next[i];
                length = secrets_[i].size();
            }
        }
        if (at == std::string_view::npos) break;
        out.append(text.substr(from, at - from));
        out += "***";
        from = at + length;
    }
    out.append(text.substr(from));
    return out;
}

}  // namespace quelt::remote
