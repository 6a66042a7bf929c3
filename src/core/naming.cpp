#include "core/naming.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace quelt {

namespace {

// Random bytes from the kernel, fetched a buffer at a time per thread.
class RandomBytes {
public:
    std::uint8_t next() {
        if (pos_ == buffer_.size()) refill();
        return buffer_[pos_++];
    }

private:
    void refill() {
        std::size_t filled = 0;
        while (filled < buffer_.size()) {
            ssize_t n = getrandom(buffer_.data() + filled, buffer_.size() - filled, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error("the kernel's random generator is unavailable");
            }
            filled += static_cast<std::size_t>(n);
        }
        pos_ = 0;
    }

    std::array<std::uint8_t, 256> buffer_{};
    std::size_t pos_ = buffer_.size();
};

thread_local RandomBytes t_random;

}  // namespace

std::string gen_rand_id(std::string_view prefix) {
    std::string name;
    name.reserve(prefix.size() + 1 + kNameSuffixLength);
    name.append(prefix);
    name.push_back('@');
    // 248 = 4 * 62: bytes at or above it are dropped so every letter is equally likely.
    constexpr std::uint8_t kLimit = 4 * kNameAlphabet.size();
    while (name.size() < prefix.size() + 1 + kNameSuffixLength) {
        std::uint8_t byte = t_random.next();
        if (byte < kLimit) name.push_back(kNameAlphabet[byte % kNameAlphabet.size()]);
    }
    return name;
}

NodeName regenerated_name(const NodeName& name) {
    std::string_view text = name.view();
    bool generated = text.size() > kNameSuffixLength && text[text.size() - kNameSuffixLength - 1] == '@' &&
                     text.substr(text.size() - kNameSuffixLength).find_first_not_of(kNameAlphabet) ==
                         std::string_view::npos;
    if (!generated) return gen_node_name(std::string(text) + "_");
    return gen_node_name(text.substr(0, text.size() - kNameSuffixLength - 1));
}

}  // namespace quelt
