// Masking of secrets in messages that quote a server.  A server may echo
// what it was sent: an error description naming the client secret, an error
// page showing the Authorization header.  Every such message passes through
// one SecretMask before anyone sees it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quelt::remote {

class SecretMask {
public:
    // Adds a text never to show; an empty one is ignored.
    void add(std::string_view secret);

    // `text` with every occurrence of every secret replaced by "***"; where
    // two secrets start at the same place the longer one is replaced.
    std::string apply(std::string_view text) const;

private:
    std::vector<std::string> secrets_;
};

}  // namespace quelt::remote
