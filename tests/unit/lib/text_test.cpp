/*
 * Pins the text helpers and the error type to exact output for fixed input. Many cases sit at an
 * edge: a unit boundary, a byte that is not UTF-8, the largest 64-bit number.
 */
#include <gtest/gtest.h>

#include "error.h"
#include "text.h"

using namespace vel;

TEST(Text, HumanSize) {
  // The unit is chosen before rounding: 1048575 / 1024 is just under 1024, so it prints as 1024.0
  // KB and not 1.0 MB. 1280 is exactly 1.25 KB and prints as 1.2. 2^51 bytes stay in TB, as
  // 2048.0.
  struct {
    uint64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},           {1023, "1023 B"},         {1024, "1.0 KB"},
      {1536, "1.5 KB"},     {1280, "1.2 KB"},         {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},  {1099511627776, "1.0 TB"}, {2251799813685248ull, "2048.0 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(human_size(c.n), c.want) << c.n;
}

TEST(Text, DisplayReplacesInvalidUtf8) {
  EXPECT_EQ(display_utf8("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(display_utf8("Ảnh"), "Ảnh");
  EXPECT_FALSE(is_valid_utf8("\xc3"));
}

TEST(Text, LowerFullIsRootFullCaseMapping) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"ZooABC", "zooabc"},
      {"\u1EA2nh", "\u1EA3nh"},                    // Ảnh
      {"M\u212AV", "mkv"},                           // Kelvin sign
      {"\u0130", "i\u0307"},                        // dotted capital I: no Turkish rule
      {"\u1E9E", "\u00DF"},                         // capital sharp s
      {"\u00C0\xff", "\u00E0\xEF\xBF\xBD"},    // invalid byte shown as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(lower_full(c.in), c.want) << c.in;
  // Sorting compares the keys as bytes: "Ảnh" sorts after "Zoo".
  EXPECT_LT(lower_full("Zoo"), lower_full("\u1EA2nh"));
}

TEST(Text, U64PairIsCompact) {
  EXPECT_EQ(write_u64_pair(1, 1234), "[1,1234]");
  EXPECT_EQ(write_u64_pair(0, 0), "[0,0]");
  EXPECT_EQ(write_u64_pair(UINT64_MAX, 10), "[18446744073709551615,10]");
}

// wrap replaces the message but carries the kind over. The kind comes from the constructor, not
// the text: the same words without AuthLost are no lost session.
TEST(Error, KindSurvivesWrapping) {
  Error auth("phiên hết hạn", ErrorKind::AuthLost);
  Error wrapped = auth.wrap("Không tải lên được");
  EXPECT_TRUE(wrapped.is_auth_lost());
  EXPECT_EQ(wrapped.message(), "Không tải lên được");
  EXPECT_FALSE(Error("phiên hết hạn").is_auth_lost());
  EXPECT_EQ(Error("x", ErrorKind::Fatal).debug(), "Fatal(\"x\")");
}
