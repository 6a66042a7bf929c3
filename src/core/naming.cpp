#include "core/naming.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/result.hpp"

namespace quelt {

namespace {

// QUELT_NAME_SEED as read once per process: absent (nullopt), a seed, or the
// error that it is not a whole number in range.
using SeedSetting = Result<std::optional<std::uint64_t>>;

SeedSetting read_seed_setting() {
    const char* text = std::getenv(kNameSeedVariable);
    if (!text) return std::optional<std::uint64_t>();
    std::string_view value(text);
    std::uint64_t seed = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seed);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
        return Error{std::string(kNameSeedVariable) + " must be a whole number from 0 to 18446744073709551615, not \"" +
                     text + "\""};
    }
    return std::optional<std::uint64_t>(seed);
}

const SeedSetting& seed_setting() {
    static const SeedSetting setting = read_seed_setting();
    return setting;
}

// SplitMix64's output function: a bijection that spreads every input bit.
std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The number of the calling thread's seeded sequence: 0 for the process's
// main thread, then 1, 2, ... for other threads in the order in which they
// draw their first name.
std::uint64_t sequence_number() {
    static std::atomic<std::uint64_t> next{1};
    if (gettid() == getpid()) return 0;
    return next.fetch_add(1, std::memory_order_relaxed);
}

// Random bytes for one thread, fetched a buffer at a time: from the kernel,
// or with a seed from SplitMix64 (a fixed sequence per seed and thread).
class RandomBytes {
public:
    std::uint8_t next() {
        if (pos_ == buffer_.size()) refill();
        return buffer_[pos_++];
    }

private:
    void refill() {
        const SeedSetting& setting = seed_setting();
        if (!setting) throw InvalidNameSeed(setting.error());
        if (const std::optional<std::uint64_t>& seed = setting.value()) {
            if (!state_) state_ = mix(*seed + mix(sequence_number()));
            for (std::size_t i = 0; i < buffer_.size(); i += 8) {
                *state_ += 0x9E3779B97F4A7C15ull;
                std::uint64_t word = mix(*state_);
                for (std::size_t b = 0; b < 8; ++b) buffer_[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
            }
        } else {
            fill_from_kernel();
        }
        pos_ = 0;
    }

    void fill_from_kernel() {
        std::size_t filled = 0;
        while (filled < buffer_.size()) {
            ssize_t n = getrandom(buffer_.data() + filled, buffer_.size() - filled, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error("the kernel's random generator is unavailable");
            }
            filled += static_cast<std::size_t>(n);
        }
    }

    std::array<std::uint8_t, 256> buffer_{};
    std::size_t pos_ = buffer_.size();
    std::optional<std::uint64_t> state_;  // the seeded generator's, once started
};

thread_local RandomBytes t_random;

}  // namespace

void append_rand_suffix(std::string& name) {
    name.push_back('@');
    const std::size_t end = name.size() + kNameSuffixLength;
    // 248 = 4 * 62: bytes at or above it are dropped so every letter is equally likely.
    constexpr std::uint8_t kLimit = 4 * kNameAlphabet.size();
    while (name.size() < end) {
        std::uint8_t byte = t_random.next();
        if (byte < kLimit) name.push_back(kNameAlphabet[byte % kNameAlphabet.size()]);
    }
}

std::string gen_rand_id(std::string_view prefix) {
    std::string name;
    name.reserve(prefix.size() + 1 + kNameSuffixLength);
    name.append(prefix);
    append_rand_suffix(name);
    return name;
}

NodeName gen_node_name(std::initializer_list<std::string_view> parts) {
    std::size_t size = 1 + kNameSuffixLength;
    for (std::string_view part : parts) size += part.size();
    std::string name;
    name.reserve(size);
    for (std::string_view part : parts) name.append(part);
    append_rand_suffix(name);
    return NodeName(std::move(name));
}

NodeName regenerated_name(const NodeName& name) {
    std::string_view text = name.view();
    bool generated =
        text.size() > kNameSuffixLength && text[text.size() - kNameSuffixLength - 1] == '@' &&
        text.substr(text.size() - kNameSuffixLength).find_first_not_of(kNameAlphabet) == std::string_view::npos;
    if (!generated) return gen_node_name(std::string(text) + "_");
    return gen_node_name(text.substr(0, text.size() - kNameSuffixLength - 1));
}

}  // namespace quelt
