#include <gtest/gtest.h>

#include "error.h"
#include "text.h"

using namespace vel;

TEST(Text, HumanSize) {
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

TEST(Error, KindSurvivesWrapping) {
  Error auth("phiên hết hạn", ErrorKind::AuthLost);
  Error wrapped = auth.wrap("Không tải lên được");
  EXPECT_TRUE(wrapped.is_auth_lost());
  EXPECT_EQ(wrapped.message(), "Không tải lên được");
  EXPECT_FALSE(Error("phiên hết hạn").is_auth_lost());
  EXPECT_EQ(Error("x", ErrorKind::Fatal).debug(), "Fatal(\"x\")");
}
