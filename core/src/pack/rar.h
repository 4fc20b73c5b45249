#pragma once
// rar archives come from the external rar tool, run as a child process; nothing here writes rar
// data. Finding the tool, running it for a pack step, and picking up the files it made.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "task.h"

namespace vel {

// Where the tool may be, in the order tried: the trimmed setting, the usual install folders,
// then "rar" in each folder of PATH. Empty PATH entries are skipped: they would mean whatever
// folder the application happens to run in.
std::vector<std::filesystem::path> rar_candidates(const std::string& rar_path, const char* path_env);

// The first candidate that is a regular file (links followed), or none.
std::optional<std::filesystem::path> find_rar(const std::string& rar_path);
std::optional<std::filesystem::path> find_rar_in(const std::string& rar_path, const char* path_env);

// The tool's arguments after its own name. Names that begin with "-" or "@" get a "./" in front,
// so the tool reads them as files and never as switches or list files.
std::vector<std::string> rar_args(const std::filesystem::path& archive, const std::vector<std::string>& sources,
                                  uint32_t level, uint64_t split_mb);

// The tool reads "*" and "?" in a name as a mask, whatever quoting: a source whose name holds one
// would pack other files than the one chosen, so it is refused with a text offering 7z or zip.
Status check_rar_sources(const std::vector<std::string>& sources);

// Runs the tool once (after check_rar_sources) and returns the archive or its volumes. Kills it with "Đã huỷ" when the task
// is cancelled; logs in the task when the tool ends with warnings. Blocking.
Result<std::vector<std::filesystem::path>> run_rar(const std::filesystem::path& tool,
                                                   const std::filesystem::path& archive,
                                                   const std::vector<std::string>& sources, uint32_t level,
                                                   uint64_t split_mb, Task& task);

// The archive itself and its "{base}.part*.rar" volumes, in folder listing order.
Result<std::vector<std::filesystem::path>> collect_rar_volumes(const std::filesystem::path& archive);

}  // namespace vel
