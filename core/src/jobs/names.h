#pragma once
// Names that are safe as one local file or folder name, and the order in which a person expects
// a list of relative paths ("img9" before "img10", top-level files before folders).
#include <string>
#include <string_view>
#include <utility>

namespace vel {

// Name length limits: 180 characters as the user counts them, and the 255 bytes that Linux file
// systems allow for one name.
inline constexpr size_t kNameMaxChars = 180;
inline constexpr size_t kNameMaxBytes = 255;

// Forbidden and control characters become "_", white space around and dots at the end go, an
// empty result becomes "tep"; the result is at most 180 characters and 255 bytes long.
std::string sanitize_name(std::string_view name);

// `stem` followed by `tail`, the stem cut at a character boundary (and its end tidied) so that
// the whole stays within 255 bytes; a tail too long on its own is returned as it is.
std::string fit_name(std::string_view stem, std::string_view tail);

// "a/b/c.jpg" -> {"a/b", "c.jpg"}; "c.jpg" -> {"", "c.jpg"}.
std::pair<std::string_view, std::string_view> split_dir_name(std::string_view path);

// Case-folded comparison with ASCII digit runs compared by value: <0, 0 or >0.
int natural_cmp(std::string_view a, std::string_view b);

// Top-level files first, then folder part, then name (both by natural_cmp), then bytes.
bool natural_path_less(std::string_view a, std::string_view b);

}  // namespace vel
