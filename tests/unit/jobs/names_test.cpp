#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "names.h"

using namespace vel;

namespace {

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

size_t chars(const std::string& s) {
  return size_t(std::count_if(s.begin(), s.end(), [](char c) { return (uint8_t(c) & 0xC0) != 0x80; }));
}

}  // namespace

TEST(SanitizeName, Cases) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"a/b:c", "a_b_c"},
      {"  report.  ", "report"},
      {"name. .", "name. "},  // the last dot goes; the blank it uncovers stays
      {"", "tep"},
      {"...", "tep"},
      {"   ", "tep"},
      {"\xC2\xA0\xE3\x80\x80x\xE3\x80\x80", "x"},  // no-break and ideographic spaces are white space
      {"\t", "_"},                               // control characters are replaced, never trimmed
      {"???", "___"},
      {"a\\b*c\"d<e>f|g", "a_b_c_d_e_f_g"},
      {"x\x7F\xC2\x85y", "x__y"},  // DEL and C1 controls
      {"p1712345678901", "p1712345678901"},
      {"Ảnh kỷ niệm 2023", "Ảnh kỷ niệm 2023"},
      {".", "tep"},
      {"..", "tep"},
      {"ab\xFF", "ab\xEF\xBF\xBD"},  // a stray byte never reaches a path
      // Bidirectional embeddings, overrides and isolates: "\u202Egpj.exe" would show as "exe.jpg".
      {"\u202Egpj.exe", "_gpj.exe"},
      {"a\u202A\u202B\u202C\u202D\u202Eb", "a_____b"},
      {"a\u2066\u2067\u2068\u2069b", "a____b"},
      {"a\u2029b\u2065c\u206Ad", "a\u2029b\u2065c\u206Ad"},  // their neighbours are no controls of that kind
      // The plain direction marks reorder nothing and stay.
      {"a\u200Eb\u200Fc\u061Cd", "a\u200Eb\u200Fc\u061Cd"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_name(c.in), c.out) << c.in;
}

TEST(SanitizeName, LengthLimits) {
  // 180 two-byte letters: the character cut alone keeps it at 360 bytes, too long for Linux.
  std::string a200 = repeat("á", 200);
  std::string out = sanitize_name(a200);
  EXPECT_EQ(out, repeat("á", 127));
  EXPECT_LE(out.size(), 255u);

  // Plain ASCII: the character limit is the one that bites, and a cut may end in a blank.
  EXPECT_EQ(sanitize_name(repeat("a", 300)), repeat("a", 180));
  EXPECT_EQ(sanitize_name(repeat("a", 179) + " b"), repeat("a", 179) + " ");

  // Three-byte letters: cut on a character boundary, never inside one.
  std::string viet = repeat("ệ", 100);
  out = sanitize_name(viet);
  EXPECT_EQ(out, repeat("ệ", 85));

  // A byte cut that uncovers dots and blanks trims them again.
  std::string tail = repeat("á", 126) + " ." + repeat("á", 40);
  out = sanitize_name(tail);
  EXPECT_EQ(out, repeat("á", 126));

  // Nothing but white space after the first byte-cut: the fallback name.
  std::string spaces = "." + repeat("\xE3\x80\x80", 90) + "x";
  EXPECT_EQ(sanitize_name(spaces), "tep");

  for (const std::string& s : {a200, viet, tail, repeat("🎉", 100)}) {
    std::string r = sanitize_name(s);
    EXPECT_LE(r.size(), kNameMaxBytes);
    EXPECT_LE(chars(r), kNameMaxChars);
  }
}

TEST(NaturalOrder, PathPairs) {
  struct Case {
    std::string a, b;  // a sorts strictly before b
  };
  const std::vector<Case> cases = {
      {"z.jpg", "a/b.jpg"},            // top-level files first
      {"img9.jpg", "img10.jpg"},       // digit runs by value
      {"a/img2.jpg", "b/img1.jpg"},    // folder before name
      {"A.jpg", "a.jpg"},              // equal when folded, then bytes
      {"a01.jpg", "a1.jpg"},           // equal by value, then bytes
      {"f.jpg", "é.jpg"},              // code points, no language rules
      {"Ảnh/1.jpg", "ảnh/2.jpg"},      // Vietnamese capitals fold too
      {"b/2.jpg", "b/10.jpg"},
      {"x/9/a.jpg", "x/10/a.jpg"},     // the folder part is compared as one text
      {"photo", "photo1"},             // a prefix comes first
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(natural_path_less(c.a, c.b)) << c.a << " < " << c.b;
    EXPECT_FALSE(natural_path_less(c.b, c.a)) << c.b << " < " << c.a;
  }
  EXPECT_FALSE(natural_path_less("a.jpg", "a.jpg"));

  std::vector<std::string> list = {"b/2", "a", "b/10"};
  std::stable_sort(list.begin(), list.end(), [](const auto& x, const auto& y) { return natural_path_less(x, y); });
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b/2", "b/10"}));
}

TEST(NaturalOrder, CompareTexts) {
  EXPECT_LT(natural_cmp("x99999999999999999999999", "x100000000000000000000000"), 0);
  EXPECT_EQ(natural_cmp("007", "7"), 0);
  EXPECT_EQ(natural_cmp("IMG", "img"), 0);
  EXPECT_LT(natural_cmp("a0", "a00b"), 0);  // runs of zeros are equal; then a is used up
  EXPECT_GT(natural_cmp("ab", "a"), 0);
  EXPECT_LT(natural_cmp("a2b", "a10a"), 0);
}

TEST(NaturalOrder, SplitDirName) {
  EXPECT_EQ(split_dir_name("a/b/c.jpg"), (std::pair<std::string_view, std::string_view>{"a/b", "c.jpg"}));
  EXPECT_EQ(split_dir_name("c.jpg"), (std::pair<std::string_view, std::string_view>{"", "c.jpg"}));
  EXPECT_EQ(split_dir_name("/c"), (std::pair<std::string_view, std::string_view>{"", "c"}));
}
