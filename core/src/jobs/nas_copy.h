#pragma once
// Local file copies that never show a half-written file under its final name: the bytes go to
// "<name>.part", which is flushed to disk and only then renamed; links planted in the destination
// are never followed (beneath.h). The NAS worker copies one file
// of an upload this way, skipping a destination that already holds a file of the same size.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "beneath.h"
#include "error.h"
#include "file_attempts.h"
#include "local_files.h"
#include "task.h"

namespace vel {

inline constexpr size_t kCopyBuffer = 1 << 20;

// "Không ghi được {}: {}" with the path as shown and the system's text.
Error err_write(const std::filesystem::path& path, const std::error_code& ec);

// The temporary path a file is written under (part_name of its name, beside it).
std::filesystem::path part_path(const std::filesystem::path& dest);

// Copies src to `rel` beneath `root` through its temporary name, creating the missing folders and
// replacing a file of that name, never following a link below the root. The modification time
// is set when mtime > 0. Any failure, "Đã huỷ" on cancel included, leaves no temporary behind.
// Counts nothing in the task.
Result<uint64_t> copy_via_part(const Task& task, const std::filesystem::path& src, const WriteRoot& root,
                               std::string_view rel, int64_t mtime);

// Sets only the modification time (whole seconds; a negative time counts as 0).
Status set_file_mtime(const std::filesystem::path& path, int64_t mtime);

struct NasTarget {
  std::filesystem::path root;  // the NAS folder
  TaskPtr task;
  bool skip_dup = true;
  RetryWait wait = real_retry_wait();
};

// One file of an upload into the NAS folder, with its attempts; reports through the task.
void nas_copy_worker(const std::string& display, const LocalFile& file, const std::shared_ptr<NasTarget>& target);

}  // namespace vel
