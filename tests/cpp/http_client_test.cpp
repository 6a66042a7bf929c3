/*
 * Tests the formatting of header lines, the response size limit read from
 * QUELT_MAX_RESPONSE_BYTES, the masking of secrets in text, and the cancelling of requests.
 * LimitVariable sets or unsets that variable for one scope and puts the old state back, so cases
 * in a loop do not leak into each other. The cancel tests use HungServer, a loopback listener
 * whose backlog completes connections that are never accepted or answered, so a request ends only
 * when its CancelCheck says so. CountingCheck returns true on a set call and counts every call, so
 * each test can check how often the client polled.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "remote/http_client.hpp"
#include "remote/oauth.hpp"
#include "remote/secret_mask.hpp"

namespace quelt::remote {
namespace {

TEST(HeaderLine, EmptyValuesAreSentNotDropped) {
    EXPECT_EQ(header_line({"Authorization", "abc"}), "Authorization: abc");
    // The value is sent exactly as given, with its leading and trailing spaces.
    EXPECT_EQ(header_line({"Authorization", " a b "}), "Authorization:  a b ");
    // libcurl drops "Name:" with nothing after it; "Name;" sends it empty.
    EXPECT_EQ(header_line({"Authorization", ""}), "Authorization;");
    // A value of only whitespace counts as empty and also takes the semicolon form.
    EXPECT_EQ(header_line({"Authorization", " \t"}), "Authorization;");
}

// Sets QUELT_MAX_RESPONSE_BYTES for the life of the object.
class LimitVariable {
public:
    explicit LimitVariable(const char* value) {
        // The old value is read before anything changes, so the destructor can restore it; if the
        // variable was not set, old_ stays empty and the destructor unsets it.
        if (const char* old = std::getenv(kMaxResponseVariable)) old_ = old;
        if (value) {
            setenv(kMaxResponseVariable, value, 1);
        } else {
            unsetenv(kMaxResponseVariable);
        }
    }
    ~LimitVariable() {
        if (old_) {
            setenv(kMaxResponseVariable, old_->c_str(), 1);
        } else {
            unsetenv(kMaxResponseVariable);
        }
    }

private:
    // Empty when the variable was not set at construction.
    std::optional<std::string> old_;
};

TEST(MaxResponseBytes, DefaultAndWholeNumbers) {
    // Unset gives the default of 1 << 30 = 1073741824. Leading zeros are allowed, and a number
    // past the uint64 range is clamped to the maximum rather than rejected.
    const std::pair<const char*, std::uint64_t> cases[] = {
        {nullptr, std::uint64_t{1} << 30},
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"99999999999999999999999", std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value ? value : "(unset)");
        // The object is destroyed at the end of each pass, so every case starts from the
        // environment the test began with.
        LimitVariable variable(value);
        auto limit = max_response_bytes();
        ASSERT_TRUE(limit.ok()) << limit.error();
        EXPECT_EQ(limit.value(), expected);
    }
}

TEST(MaxResponseBytes, AnythingElseIsAnError) {
    // Only plain decimal digits are accepted: an empty value, a sign, a fraction, an exponent,
    // surrounding spaces and hex all fail, and the message quotes the raw value.
    for (const char* value : {"", "ten", "-1", "+1", "1.0", "1e9", " 1", "1 ", "0x10"}) {
        SCOPED_TRACE(value);
        LimitVariable variable(value);
        auto limit = max_response_bytes();
        ASSERT_FALSE(limit.ok());
        EXPECT_EQ(limit.error(),
                  std::string("QUELT_MAX_RESPONSE_BYTES must be a whole number of bytes, not \"") + value + "\"");
    }
}

TEST(SecretMask, ReplacesEveryOccurrenceOfEverySecret) {
    SecretMask mask;
    mask.add("s3cret");
    mask.add("tok");
    mask.add("");  // ignored
    EXPECT_EQ(mask.apply("no secrets here"), "no secrets here");
    EXPECT_EQ(mask.apply(""), "");
    EXPECT_EQ(mask.apply("s3cret"), "***");
    // Each occurrence becomes "***" whatever its length. "s3crets3cret" gives two masks side by
    // side, and in "tokto" only the leading "tok" is masked.
    EXPECT_EQ(mask.apply("a s3cret, tok and s3crets3cret tokto"), "a ***, *** and ****** ***to");
    // Near misses such as "s3cre" and "t0k" are left alone.
    EXPECT_EQ(mask.apply("s3cre t0k"), "s3cre t0k");
}

TEST(SecretMask, LongerSecretWinsWhereTwoStartTogether) {
    SecretMask mask;
    mask.add("abc");
    mask.add("abcdef");
    mask.add("cde");
    // At offset 1 both "abc" and "abcdef" start, and the longer one is masked as a single "***".
    EXPECT_EQ(mask.apply("xabcdefx"), "x***x");
    // "abcdef" cannot match here, so "abc" is masked. Scanning goes on after it at "de", so the
    // overlapping "cde" is not masked.
    EXPECT_EQ(mask.apply("abcde"), "***de");
    // "cde" at offset 1 and "abc" at offset 4 sit next to each other, giving "z" followed by two
    // masks.
    EXPECT_EQ(mask.apply("zcdeabc"), "z******");
}

TEST(SecretMask, EmptyMaskChangesNothing) { EXPECT_EQ(SecretMask().apply("anything at all"), "anything at all"); }

// ---- cancelling a request ---------------------------------------------------------------

// A local server that takes connections and never answers.
class HungServer {
public:
    // The zeroed address leaves port 0, so bind picks a free port, and getsockname reads it back
    // into address.
    HungServer() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        // Connections finish in the kernel and wait in the backlog of 8. The client connects but
        // never gets a reply.
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            // The failure is non-fatal, so the constructor still records whatever port getsockname
            // left.
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
        }
        port_ = ntohs(address.sin_port);
    }
    ~HungServer() { close(fd_); }
    HungServer(const HungServer&) = delete;
    HungServer& operator=(const HungServer&) = delete;

    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    // Waits until a connection is pending.
    bool connected() const {
        // A listening socket polls readable once a connection is pending; the wait gives up after
        // 60 seconds.
        pollfd waiting{fd_, POLLIN, 0};
        return poll(&waiting, 1, 60'000) == 1;
    }

private:
    int fd_;
    int port_ = 0;
};

// A check that cancels on its `cancel_at`-th call, counting calls.
struct CountingCheck {
    std::atomic<int> calls{0};
    std::atomic<int> cancel_at{3};
    CancelCheck check() {
        // The increment happens first, so with cancel_at at 3 the third call returns true.
        return [this] { return ++calls >= cancel_at; };
    }
};

TEST(Cancel, AbandonsAWaitingRequest) {
    HungServer server;
    auto client = HttpClient::create(3600);
    ASSERT_TRUE(client.ok());
    CountingCheck counting;
    // The server never answers, so only the check can end this request.
    Result<HttpResponse, HttpFailure> result =
        client.value()->post(server.url("/x"), {}, "body", std::nullopt, counting.check());
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.failure().cancelled);
    // A cancelled request is not reported as a transport failure.
    EXPECT_FALSE(result.failure().transport);
    EXPECT_EQ(result.error(), kCancelledMessage);
    // Exactly 3 calls shows the check is not called again after it first returns true.
    EXPECT_EQ(counting.calls, 3);
}

TEST(Cancel, AbandonsTheWaitForAnotherThreadsTokenRequest) {
    HungServer server;
    auto client = HttpClient::create(3600);
    ASSERT_TRUE(client.ok());
    TokenProvider tokens(OAuthSettings{"id", "secret", server.url("/authorize"), server.url("/token"), std::nullopt},
                         client.value());
    std::atomic<bool> stop_first{false};
    Result<std::string> first = Error{"not run"};
    // This check stays false until stop_first is set, so the first call stays blocked on the token
    // endpoint.
    std::thread fetching([&] { first = tokens.get_token([&] { return stop_first.load(); }); });
    ASSERT_TRUE(server.connected());  // the first call holds the provider, waiting for its answer
    CountingCheck counting;
    // The second call waits behind the first for the token, yet it still polls its own check and
    // gives up after three calls.
    auto second = tokens.get_token(counting.check());
    EXPECT_FALSE(second.ok());
    // error() is read only when the result failed.
    if (!second.ok()) {
        EXPECT_EQ(second.error(), kCancelledMessage);
    }
    EXPECT_EQ(counting.calls, 3);
    // The first thread is released only after the second call has returned, and it is joined
    // before first is read so the two threads do not touch first at the same time.
    stop_first = true;
    fetching.join();
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error(), kCancelledMessage);
}

}  // namespace
}  // namespace quelt::remote
