// Calendar dates and civil date-times without time zone, with their ISO 8601
// text (the form literals take in graph JSON).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quelt {

struct Date {
    std::int32_t year = 1970;
    std::uint8_t month = 1;
    std::uint8_t day = 1;
    friend bool operator==(const Date&, const Date&) = default;
};

struct DateTime {
    Date date;
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;
    std::uint32_t nanosecond = 0;
    friend bool operator==(const DateTime&, const DateTime&) = default;
};

// Checks a date / date-time.  Fails with the first field out of range
// ("month 13 is out of range", "day 31 is out of range for the month").
Status validate(const Date& d);
Status validate(const DateTime& dt);
std::string to_iso_text(const Date& d);       // 2025-01-31
std::string to_iso_text(const DateTime& dt);  // 2025-01-31T10:30:00.5
std::optional<Date> parse_date(std::string_view text);
std::optional<DateTime> parse_date_time(std::string_view text);

}  // namespace quelt
