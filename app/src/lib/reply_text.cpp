/*
 * Wraps a command's answer in one ASCII JSON object. Failure text goes through the JSON library,
 * while a value, already serialised, is only copied and escaped, without being parsed again.
 */
#include "reply_text.h"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace vel::cmd {

namespace {

void append_u(std::string& out, unsigned u) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char e[6] = {'\\', 'u', kHex[(u >> 12) & 15], kHex[(u >> 8) & 15], kHex[(u >> 4) & 15], kHex[u & 15]};
  out.append(e, 6);
}

}  // namespace

void append_ascii_json(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t len = int32_t(s.size());
  out.reserve(out.size() + s.size() + 16);
  for (int32_t i = 0; i < len;) {
    int32_t run = i;
    while (run < len && p[run] < 0x80) ++run;
    out.append(s.data() + i, size_t(run - i));
    if (run == len) break;
    i = run;
    UChar32 c;
    // Moves `i` on even over malformed bytes, so the loop always ends.
    U8_NEXT(p, i, len, c);
    if (c < 0) c = 0xFFFD;
    if (U_IS_BMP(c)) {
      append_u(out, unsigned(c));
    } else {
      append_u(out, U16_LEAD(c));
      append_u(out, U16_TRAIL(c));
    }
  }
}

std::string reply_text(const Reply& r) {
  if (!r) return nlohmann::json{{"err", r.error()}}.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  std::string out = "{\"ok\":";
  append_ascii_json(out, r->json_text);
  out += '}';
  return out;
}

}  // namespace vel::cmd
