/*
 * Parses, checks and formats ISO 8601 calendar dates and zone-less date-times. The helpers
 * read_digits and expect move a shared cursor `pos` through the text, and read_date chains them to
 * read YYYY-MM-DD and then checks the result. The public parsers build on read_date and reject any
 * text left over. validate checks fields from the largest down, so the error names the first field
 * out of range. to_iso_text writes fixed-width fields and, for a date-time, a fraction with its
 * trailing zeros trimmed.
 */
#include "core/date.hpp"

#include <cstdio>

namespace quelt {

namespace {

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool is_leap(std::int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(std::int32_t y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // `m` must be 1..12 because it indexes kDays directly; validate checks the month before
    // calling this. February in a leap year gives 29.
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `width` digits at text[pos...].
bool read_digits(std::string_view text, std::size_t& pos, std::size_t width, std::uint32_t& out) {
    // Text too short fails before any character is read.
    if (pos + width > text.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < width; ++i) {
        char c = text[pos + i];
        // Signs, spaces and other non-digits fail here. On any failure `pos` is left unchanged,
        // although `out` may hold the digits read so far.
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<std::uint32_t>(c - '0');
    }
    pos += width;
    return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

// The year is exactly four digits. Example: "2025-02-29" reads all three fields, then validate
// rejects it because 2025 is not a leap year. "0000-01-01" is rejected because year 0 is out of
// range.
std::optional<Date> read_date(std::string_view text, std::size_t& pos) {
    std::uint32_t y = 0, m = 0, d = 0;
    if (!read_digits(text, pos, 4, y) || !expect(text, pos, '-') || !read_digits(text, pos, 2, m) ||
        !expect(text, pos, '-') || !read_digits(text, pos, 2, d)) {
        return std::nullopt;
    }
    // Two digits are at most 99, so month and day fit in uint8_t before validate checks their
    // ranges.
    Date date{static_cast<std::int32_t>(y), static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(d)};
    if (!validate(date)) return std::nullopt;
    return date;
}

}  // namespace

Status validate(const Date& d) {
    if (d.year < 1 || d.year > 9999) return Error{"year " + std::to_string(d.year) + " is out of range"};
    if (d.month < 1 || d.month > 12) return Error{"month " + std::to_string(d.month) + " is out of range"};
    // The month is already known to be 1..12 here, so days_in_month indexes within bounds.
    if (d.day < 1 || d.day > days_in_month(d.year, d.month)) {
        return Error{"day " + std::to_string(d.day) + " is out of range for the month"};
    }
    return {};
}

Status validate(const DateTime& dt) {
    // The date's own error is returned unchanged, so a bad day is reported before any time field.
    if (auto date = validate(dt.date); !date) return date;
    if (dt.hour > 23) return Error{"hour " + std::to_string(dt.hour) + " is out of range"};
    if (dt.minute > 59) return Error{"minute " + std::to_string(dt.minute) + " is out of range"};
    if (dt.second > 59) return Error{"second " + std::to_string(dt.second) + " is out of range"};
    // The largest accepted value is 999999999, just under one second.
    if (dt.nanosecond >= 1'000'000'000u) {
        return Error{"nanosecond " + std::to_string(dt.nanosecond) + " is out of range"};
    }
    return {};
}

std::string to_iso_text(const Date& d) {
    char buf[32];
    // %04d pads the year: year 5 is written as "0005".
    int n =
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year), unsigned{d.month}, unsigned{d.day});
    // `n` counts the characters written, without the terminator.
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string to_iso_text(const DateTime& dt) {
    std::string out = to_iso_text(dt.date);
    char buf[32];
    int n =
        std::snprintf(buf, sizeof buf, "T%02u:%02u:%02u", unsigned{dt.hour}, unsigned{dt.minute}, unsigned{dt.second});
    out.append(buf, static_cast<std::size_t>(n));
    if (dt.nanosecond != 0) {
        // Nine padded digits, then trailing zeros are cut. For example, 500000000 becomes
        // ".500000000" and then ".5". Because the value is nonzero, the loop stops at a nonzero
        // digit and never reaches the dot.
        n = std::snprintf(buf, sizeof buf, ".%09u", dt.nanosecond);
        std::string_view fraction(buf, static_cast<std::size_t>(n));
        while (fraction.back() == '0') fraction.remove_suffix(1);
        out += fraction;
    }
    return out;
}

std::optional<Date> parse_date(std::string_view text) {
    std::size_t pos = 0;
    auto d = read_date(text, pos);
    // Trailing text is rejected, so "2025-01-31x" gives nullopt.
    if (!d || pos != text.size()) return std::nullopt;
    return d;
}

// Accepts the written form: a date, 'T' (or a space), hh:mm, optional :ss
// and an optional fraction of up to nine digits.
std::optional<DateTime> parse_date_time(std::string_view text) {
    std::size_t pos = 0;
    auto d = read_date(text, pos);
    if (!d) return std::nullopt;
    // Either 'T' or a single space may separate the date from the time.
    if (pos >= text.size() || (text[pos] != 'T' && text[pos] != ' ')) return std::nullopt;
    ++pos;
    std::uint32_t h = 0, mi = 0, s = 0, ns = 0;
    if (!read_digits(text, pos, 2, h) || !expect(text, pos, ':') || !read_digits(text, pos, 2, mi)) {
        return std::nullopt;
    }
    // Seconds are optional, and a fraction is accepted only after seconds: "2025-01-31T10:30.5"
    // fails at the final end-of-text check.
    if (pos < text.size() && text[pos] == ':') {
        ++pos;
        if (!read_digits(text, pos, 2, s)) return std::nullopt;
        if (pos < text.size() && text[pos] == '.') {
            ++pos;
            std::size_t digits = 0;
            // At most nine digits are read. A tenth digit is left unread, and the end-of-text
            // check below rejects it.
            while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 9) {
                ns = ns * 10 + static_cast<std::uint32_t>(text[pos] - '0');
                ++pos;
                ++digits;
            }
            // A dot with no digits after it is rejected.
            if (digits == 0) return std::nullopt;
            // Scales the digits to nanoseconds. For ".5", ns is 5 after one digit, and eight
            // multiplications by 10 make it 500000000.
            for (; digits < 9; ++digits) ns *= 10;
        }
    }
    if (pos != text.size()) return std::nullopt;
    DateTime dt{*d, static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(mi), static_cast<std::uint8_t>(s), ns};
    // Ranges such as hour 24 or minute 60 are rejected only here, after parsing.
    if (!validate(dt)) return std::nullopt;
    return dt;
}

}  // namespace quelt
