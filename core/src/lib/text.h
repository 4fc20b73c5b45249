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
// The refusal of a file name that is not UTF-8: Velantra cannot carry it unchanged.
std::string not_utf8_name_text(std::string_view path);

// Full Unicode lower case in the root locale (no language rules): "\u212A" becomes "k", "\u1E9E"
// becomes "\u00DF". The one lower-casing used for sort keys and extension tests; keys are then
// compared as UTF-8 bytes. Invalid UTF-8 in a non-ASCII text comes back as U+FFFD.
std::string lower_full(std::string_view s);

// Full Unicode case folding (the downloads' clash test: "ß" and "ss" are one). A text that is not
// valid UTF-8 comes back unchanged, so two such names never fold into one.
std::string fold_case_full(std::string_view s);

// The compact JSON pair of two unsigned numbers, "[1,1234]": a reply or an event payload as it stands.
std::string write_u64_pair(uint64_t a, uint64_t b);

// Local wall-clock time "%H:%M:%S" of now.
std::string local_hms();

// Unix seconds and milliseconds of now.
int64_t unix_now();
int64_t unix_now_ms();

}  // namespace vel
