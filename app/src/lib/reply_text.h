#pragma once
// The text the page receives for a command's answer.
#include <string>
#include <string_view>

#include "commands.h"

namespace vel::cmd {

// {"ok": value} or {"err": text}, in ASCII alone. The web engine takes an ASCII text as it stands,
// one byte a character, and first converts any other text to UTF-16 (twice its size, several
// copies): a listing of thousands of items is megabytes.
std::string reply_text(const Reply& r);

// Appends a JSON text with every character beyond ASCII written as a \u escape (a pair beyond the
// BMP); a byte that is not UTF-8 becomes U+FFFD. Outside strings JSON is ASCII already.
void append_ascii_json(std::string& out, std::string_view json_text);

}  // namespace vel::cmd
