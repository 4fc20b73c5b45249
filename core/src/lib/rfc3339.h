#pragma once
// RFC 3339 times as Drive gives them ("2024-03-05T10:20:30.123Z", "…+07:00") and as we write them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vel {

// Whole Unix seconds of an RFC 3339 date-time; a fraction of a second is dropped. Nothing for a
// text that is not one (an empty text included), or a field out of range.
std::optional<int64_t> parse_rfc3339(std::string_view s);

// The same, 0 when the text cannot be read: the form every caller that sets a file's time wants.
int64_t rfc3339_secs_or_zero(std::string_view s);

// "2024-03-05T10:20:30Z": Unix seconds in UTC.
std::string format_rfc3339_utc(int64_t secs);

}  // namespace vel
