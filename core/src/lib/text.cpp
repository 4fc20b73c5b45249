/*
 * Formats sizes and times, and trims, checks, repairs and case-converts UTF-8 text. Both case
 * functions try ascii_lowered first and go to ICU only when a byte is outside ASCII. The functions
 * that walk UTF-8 step an index with ICU's macros, which report an ill-formed sequence as a
 * negative code point; each function decides what that means for its result.
 */
#include "text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

namespace vel {

// The unit stops at TB, so larger sizes only raise the number. 1280 bytes are 1.25 KB: scaled goes
// from 12.5 to the even 12 and prints "1.2 KB", while 1792 bytes (1.75 KB) print "1.8 KB".
std::string human_size(uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static const char* units[] = {"KB", "MB", "GB", "TB"};
  double v = double(n) / 1024.0;
  int u = 0;
  while (v >= 1024.0 && u < 3) {
    v /= 1024.0;
    ++u;
  }
  // One decimal, an exact half to the even digit (the default rounding mode does that).
  double scaled = std::nearbyint(v * 10.0);
  return fmt::format("{:.1f} {}", scaled / 10.0, units[u]);
}

namespace {
// Most names are ASCII, where lowering and folding agree and ICU is not worth its conversions.
bool ascii_lowered(std::string_view s, std::string& out) {
  // char may be signed: without the cast, bytes from 0x80 up would be negative and pass as ASCII.
  if (!std::all_of(s.begin(), s.end(), [](char c) { return (unsigned char)c < 0x80; })) return false;
  out.assign(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return true;
}
}  // namespace

std::string lower_full(std::string_view s) {
  std::string out;
  if (ascii_lowered(s, out)) return out;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())));
  u.toLower(icu::Locale::getRoot());
  // Appends to out, which is still empty here because ascii_lowered writes to it only when it
  // succeeds.
  u.toUTF8String(out);
  return out;
}

std::string fold_case_full(std::string_view s) {
  std::string out;
  if (ascii_lowered(s, out)) return out;
  // Tested before the conversion because fromUTF8 turns bad bytes into U+FFFD, which would make
  // names that differ only in those bytes equal.
  if (!is_valid_utf8(s)) return std::string(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())));
  u.foldCase();
  u.toUTF8String(out);
  return out;
}

std::string write_u64_pair(uint64_t a, uint64_t b) { return fmt::format("[{},{}]", a, b); }

std::string trim_ws(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = int32_t(s.size());
  int32_t start = 0;
  while (start < len) {
    int32_t i = start;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    // start moves only past white space, so an ill-formed sequence ends the trimming and stays in
    // the result.
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    start = i;
  }
  int32_t end = len;
  while (end > start) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(p, start, i, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = i;
  }
  return std::string(s.substr(size_t(start), size_t(end - start)));
}

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = int32_t(s.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) return false;
  }
  return true;
}

std::string not_utf8_name_text(std::string_view path) {
  return fmt::format("Không dùng được “{}”: tên có ký tự không phải UTF-8, hãy đổi tên rồi chọn lại.", display_utf8(path));
}

std::string display_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = int32_t(s.size());
  for (int32_t i = 0; i < len;) {
    int32_t from = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(s.data() + from, size_t(i - from));
  }
  return out;
}

std::string local_hms() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// Reads system_clock directly, so a ManualClock given to rt::set_clock moves neither this nor
// unix_now_ms; rt::unix_now does follow it.
int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace vel
