/*
 * Covers the life of the settings record: reading it strictly from JSON, bringing its values into
 * range, and writing it compactly or indented. Reading and normalising are separate steps, so the
 * reader checks form and types while limits are tested by filling a record directly. The expected
 * output also fixes the defaults, so changing one of them means changing the text here.
 */
#include <gtest/gtest.h>

#include "settings.h"

using namespace vel;

// Numbers out of range mostly move to the nearest bound, such as split_mb 5 to 10 and 200000 to
// 102400. Threads differ: 64 becomes 8, not the largest value allowed. An unknown format becomes
// zip.
TEST(Settings, NormaliseClampsEveryMember) {
  struct Case {
    uint64_t threads, max_tasks, chunk_mb, split_mb, small_mb;
    uint32_t level;
    const char* format;
    uint64_t want_threads, want_max, want_chunk, want_split, want_small;
    uint32_t want_level;
    const char* want_format;
  } cases[] = {
      {2, 0, 4, 5, 0, 12, "ZIP", 8, 1, 8, 10, 1, 9, "zip"},
      {0, 20, 1000, 200000, 5000, 0, "7z", 8, 8, 256, 102400, 2048, 0, "7z"},
      {64, 5, 8, 10, 1, 9, "rar", 8, 5, 8, 10, 1, 9, "rar"},
      {16, 8, 256, 102400, 2048, 5, "tar", 16, 8, 256, 102400, 2048, 5, "zip"},
  };
  for (const auto& c : cases) {
    Settings s;
    s.threads = c.threads, s.max_tasks = c.max_tasks, s.chunk_mb = c.chunk_mb, s.split_mb = c.split_mb;
    s.small_mb = c.small_mb, s.level = c.level, s.format = c.format;
    normalize_config(s);
    EXPECT_EQ(s.threads, c.want_threads);
    EXPECT_EQ(s.max_tasks, c.want_max);
    EXPECT_EQ(s.chunk_mb, c.want_chunk);
    EXPECT_EQ(s.split_mb, c.want_split);
    EXPECT_EQ(s.small_mb, c.want_small);
    EXPECT_EQ(s.level, c.want_level);
    EXPECT_EQ(s.format, c.want_format);
  }
}

// Outer white space goes first, Unicode spaces included, then trailing slashes. The default
// replaces only blank input, so "///" ends up empty.
TEST(Settings, NormaliseServer) {
  struct {
    const char* in;
    std::string want;
  } cases[] = {
      {"  https://x.example//  ", "https://x.example"},
      {" \t ", kDefaultServer},
      {"", kDefaultServer},
      {"///", ""},
      {"\u00a0http://127.0.0.1:8080/\u2003", "http://127.0.0.1:8080"},
  };
  for (const auto& c : cases) {
    Settings s;
    s.server = c.in;
    normalize_config(s);
    EXPECT_EQ(s.server, c.want) << c.in;
  }
}

TEST(Settings, StrictReadFailsWholeRecord) {
  // Each of these gives all defaults, never a partly read record.
  const char* bad[] = {
      R"({"threads":"8"})",
      R"({"threads":8.0})",
      R"({"threads":-1})",
      R"({"auto_threads":1})",
      R"({"server":null})",
      R"({"level":4294967296})",
      R"({"max_tasks":5,"max_tasks":5})",
      R"({"max_tasks":5} x)",
      R"([1,2])",
      "",
  };
  // Numbers must be plain whole ones that fit their member: 8.0 is refused, and so is 4294967296,
  // one more than the 32-bit level can hold. A repeated member fails even when both values agree.
  for (const char* text : bad) EXPECT_FALSE(read_settings_text(text).has_value()) << text;

  // Unknown members are skipped with whatever they contain. Names match by case, so "MAX_TASKS"
  // counts as unknown and its string value does no harm.
  auto only = read_settings_text(R"({"max_tasks":5,"whatever":{"a":[1,2]},"MAX_TASKS":"x"})");
  ASSERT_TRUE(only.has_value());
  Settings want;
  want.max_tasks = 5;
  EXPECT_EQ(*only, want);
}

TEST(Settings, WritersKeepDeclarationOrder) {
  Settings s;
  s.server = "https://s";
  EXPECT_EQ(write_settings(s),
            R"({"threads":8,"auto_threads":true,"max_tasks":3,"chunk_mb":32,"auto_compress":false,"format":"zip",)"
            R"("level":5,"split_mb":1024,"small_mb":20,"auto_pack_download":true,"skip_dup":true,"keep_tree":true,)"
            R"("temp_dir":"","rar_path":"","server":"https://s","check_update":true})");
  std::string pretty = write_settings_pretty(s);
  EXPECT_EQ(pretty.substr(0, 16), "{\n  \"threads\": 8");
  EXPECT_EQ(pretty.back(), '}');
  auto back = read_settings_text(pretty);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
  // The index follows the written order from 0, so the last of the 16 members is 15; a name in the
  // wrong case gives -1.
  EXPECT_EQ(settings_field("check_update"), 15);
  EXPECT_EQ(settings_field("Threads"), -1);
}
