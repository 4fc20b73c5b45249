#include "names.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

#include "text.h"

namespace vel {

namespace {

bool is_forbidden(UChar32 c) {
  switch (c) {
    case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
      return true;
    default:
      // The bidirectional embeddings, overrides and isolates reorder what follows them: a name
      // holding U+202E can show "gpj.exe" as "exe.jpg". The plain marks (U+200E, U+200F, U+061C)
      // reorder nothing and stay.
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
  }
}

void append_utf8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  UBool err = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, U8_MAX_LENGTH, c, err);
  (void)err;
  out.append(buf, size_t(n));
}

// Removes dots and, when asked, Unicode white space from the end.
void trim_end(std::string& s, bool blanks_too) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t end = int32_t(s.size());
  while (end > 0) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(p, 0, i, c);
    if (c == '.' || (blanks_too && c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)))
      end = i;
    else
      break;
  }
  s.resize(size_t(end));
}

// The text's scalar values after full Unicode lower-casing.
std::vector<UChar32> folded(std::string_view s) {
  const std::string low = lower_full(s);
  const auto* p = reinterpret_cast<const uint8_t*>(low.data());
  const int32_t len = int32_t(low.size());
  std::vector<UChar32> out;
  out.reserve(low.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

bool is_digit(UChar32 c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string sanitize_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto* p = reinterpret_cast<const uint8_t*>(name.data());
  int32_t len = int32_t(name.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) c = 0xFFFD;  // a name we write must be valid UTF-8
    if (is_forbidden(c))
      out += '_';
    else
      append_utf8(out, c);
  }
  out = trim_ws(out);
  trim_end(out, false);
  if (out.empty()) return "tep";

  // Cut to the character limit; the cut may end on a blank or a dot, which is harmless.
  p = reinterpret_cast<const uint8_t*>(out.data());
  len = int32_t(out.size());
  int32_t at = 0;
  for (size_t n = 0; n < kNameMaxChars && at < len; ++n) U8_FWD_1(p, at, len);
  out.resize(size_t(at));

  // Vietnamese letters take two or three bytes each, so 180 of them can pass the 255 bytes a
  // Linux name may hold; such a name could never be created. Cut on a character boundary and
  // tidy the new end again, since a name ending in a dot or blank is awkward everywhere.
  if (out.size() > kNameMaxBytes) {
    p = reinterpret_cast<const uint8_t*>(out.data());
    int32_t cut = int32_t(kNameMaxBytes);
    U8_SET_CP_START(p, 0, cut);
    out.resize(size_t(cut));
    trim_end(out, true);
    if (out.empty()) return "tep";
  }
  return out;
}

std::string fit_name(std::string_view stem, std::string_view tail) {
  std::string out(stem);
  if (out.size() + tail.size() > kNameMaxBytes && tail.size() < kNameMaxBytes) {
    const auto* p = reinterpret_cast<const uint8_t*>(out.data());
    int32_t cut = int32_t(kNameMaxBytes - tail.size());
    U8_SET_CP_START(p, 0, cut);
    out.resize(size_t(cut));
    trim_end(out, true);
  }
  out.append(tail);
  return out;
}

std::pair<std::string_view, std::string_view> split_dir_name(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

namespace {

// Most names are plain ASCII; folding those needs no conversion and no allocation, which keeps
// sorting a large photo list cheap. The result is the same as ICU's for them.
struct AsciiFolded {
  std::string_view s;
  size_t size() const { return s.size(); }
  UChar32 operator[](size_t i) const {
    char c = s[i];
    return c >= 'A' && c <= 'Z' ? UChar32(c - 'A' + 'a') : UChar32(uint8_t(c));
  }
};

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return uint8_t(c) < 0x80; });
}

template <class Seq>
int natural_cmp_folded(const Seq& a, const Seq& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && is_digit(a[ie])) ++ie;
      while (je < b.size() && is_digit(b[je])) ++je;
      // Compared as digit texts, so runs of any length work.
      size_t is = i, js = j;
      while (is < ie && a[is] == '0') ++is;
      while (js < je && b[js] == '0') ++js;
      size_t an = ie - is, bn = je - js;
      if (an != bn) return an < bn ? -1 : 1;
      for (size_t k = 0; k < an; ++k)
        if (a[is + k] != b[js + k]) return a[is + k] < b[js + k] ? -1 : 1;
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j] ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace

int natural_cmp(std::string_view a, std::string_view b) {
  if (is_ascii(a) && is_ascii(b)) return natural_cmp_folded(AsciiFolded{a}, AsciiFolded{b});
  return natural_cmp_folded(folded(a), folded(b));
}

bool natural_path_less(std::string_view a, std::string_view b) {
  auto [ad, an] = split_dir_name(a);
  auto [bd, bn] = split_dir_name(b);
  if (ad.empty() != bd.empty()) return ad.empty();
  int c = natural_cmp(ad, bd);
  if (c == 0) c = natural_cmp(an, bn);
  if (c != 0) return c < 0;
  return a < b;  // string_view compares bytes as unsigned char
}

}  // namespace vel
