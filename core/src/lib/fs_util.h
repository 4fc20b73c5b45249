#pragma once
// File helpers every subsystem shares.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "error.h"

namespace vel {

// Writes the whole file or nothing: a private temporary beside it, flushed, then renamed over.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole small file (settings, state files).
Result<std::string> read_file(const std::filesystem::path& path);

// "Không đọc được {}: {}" with the path as shown (invalid UTF-8 replaced) and the system's text.
Error err_read(const std::filesystem::path& path, const std::error_code& ec);

// A path as the user sees it: invalid UTF-8 replaced, a NUL written "\0".
std::string path_display(const std::filesystem::path& p);

// The system reads a path only up to its first NUL, so one holding a NUL would name another
// file: such a path is treated as missing (ENOENT).
inline bool has_nul(std::string_view p) { return p.find('\0') != std::string_view::npos; }

// Where `p` leads, every link on it followed (realpath); nothing when it does not exist, cannot
// be resolved, or holds a NUL.
std::optional<std::filesystem::path> real_path(const std::filesystem::path& p);

}  // namespace vel
