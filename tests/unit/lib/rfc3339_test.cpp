/*
 * Pins the conversion between RFC 3339 text and Unix seconds in both directions. The reader is run
 * over a table where an empty optional means refusal, and the writer is checked against fixed
 * strings and then by feeding its output back to the reader.
 */
#include <gtest/gtest.h>

#include "rfc3339.h"

namespace vel {
namespace {

// Offsets are subtracted to reach UTC: 17:20:30+07:00 and 05:50:30-04:30 both become 10:20:30Z,
// hence the same 1709634030. An offset needs its colon, and trailing space is refused.
TEST(Rfc3339, ReadsDriveTimesAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<int64_t> secs;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-03-05T10:20:30.123Z", 1709634030},  // the fraction is dropped, not rounded
      {"2024-03-05T10:20:30.999999999Z", 1709634030},
      {"2024-03-05t10:20:30z", 1709634030},
      {"2024-03-05T17:20:30+07:00", 1709634030},
      {"2024-03-05T05:50:30-04:30", 1709634030},
      {"2024-02-29T00:00:00Z", 1709164800},       // leap day
      {"1969-12-31T23:59:59Z", -1},
      {"2016-12-31T23:59:60Z", 1483228800},       // leap second: next minute
      {"", std::nullopt},
      {"2024-03-05", std::nullopt},
      {"2024-03-05T10:20:30", std::nullopt},       // no zone
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-03-05T24:00:00Z", std::nullopt},
      {"2024-03-05T10:20:30.Z", std::nullopt},
      {"2024-03-05T10:20:30+0700", std::nullopt},
      {"2024-03-05T10:20:30Z ", std::nullopt},
      {"２024-03-05T10:20:30Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.secs) << c.text;
  // Bad text gives 0 here, which a caller cannot tell from the real time 1970-01-01T00:00:00Z.
  EXPECT_EQ(rfc3339_secs_or_zero("nonsense"), 0);
}

TEST(Rfc3339, WritesUtcAndReadsItBack) {
  EXPECT_EQ(format_rfc3339_utc(1709634030), "2024-03-05T10:20:30Z");
  EXPECT_EQ(format_rfc3339_utc(-1), "1969-12-31T23:59:59Z");
  // Edges of the calendar: the epoch, 29 February 2000, the last second of 2099, and a time before
  // 1970 that is not a whole number of days.
  for (int64_t t : {int64_t(0), int64_t(951782400), int64_t(4102444799), int64_t(-86401)})
    EXPECT_EQ(parse_rfc3339(format_rfc3339_utc(t)), t);
}

}  // namespace
}  // namespace vel
