#pragma once
// Small text and time helpers shared by every subsystem.
#include <cstdint>
#include <string>
#include <string_view>

namespace vel {

// "1023 B", "1.0 KB", "1.5 MB", ... (steps of 1024, one decimal, half to even).
std::string human_size(uint64_t bytes);

// Unicode White_Space trimmed at both ends.
std::string trim_ws(std::string_view s);

// Valid UTF-8 kept; every invalid sequence becomes U+FFFD. For showing, never for paths.
std::string display_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s);

// Local wall-clock time "%H:%M:%S" of now.
std::string local_hms();

// Unix seconds and milliseconds of now.
int64_t unix_now();
int64_t unix_now_ms();

}  // namespace vel
