#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "remote/http_client.hpp"
#include "remote/secret_mask.hpp"

namespace quelt::remote {
namespace {

TEST(HeaderLine, EmptyValuesAreSentNotDropped) {
    EXPECT_EQ(header_line({"Authorization", "abc"}), "Authorization: abc");
    EXPECT_EQ(header_line({"Authorization", " a b "}), "Authorization:  a b ");
    // libcurl drops "Name:" with nothing after it; "Name;" sends it empty.
    EXPECT_EQ(header_line({"Authorization", ""}), "Authorization;");
    EXPECT_EQ(header_line({"Authorization", " \t"}), "Authorization;");
}

// Sets QUELT_MAX_RESPONSE_BYTES for the life of the object.
class LimitVariable {
public:
    explicit LimitVariable(const char* value) {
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
    std::optional<std::string> old_;
};

TEST(MaxResponseBytes, DefaultAndWholeNumbers) {
    const std::pair<const char*, std::uint64_t> cases[] = {
        {nullptr, std::uint64_t{1} << 30},
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"99999999999999999999999", std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value ? value : "(unset)");
        LimitVariable variable(value);
        auto limit = max_response_bytes();
        ASSERT_TRUE(limit.ok()) << limit.error();
        EXPECT_EQ(limit.value(), expected);
    }
}

TEST(MaxResponseBytes, AnythingElseIsAnError) {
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
    EXPECT_EQ(mask.apply("a s3cret, tok and s3crets3cret tokto"), "a ***, *** and ****** ***to");
    EXPECT_EQ(mask.apply("s3cre t0k"), "s3cre t0k");
}

TEST(SecretMask, LongerSecretWinsWhereTwoStartTogether) {
    SecretMask mask;
    mask.add("abc");
    mask.add("abcdef");
    mask.add("cde");
    EXPECT_EQ(mask.apply("xabcdefx"), "x***x");
    EXPECT_EQ(mask.apply("abcde"), "***de");
    EXPECT_EQ(mask.apply("zcdeabc"), "z******");
}

TEST(SecretMask, EmptyMaskChangesNothing) { EXPECT_EQ(SecretMask().apply("anything at all"), "anything at all"); }

}  // namespace
}  // namespace quelt::remote
