#pragma once
// Local file copies that never show a half-written file under its final name: the bytes go to
// "<name>.part", which is flushed to disk and only then renamed. The NAS worker copies one file
// of an upload this way, skipping a destination that already holds a file of the same size.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "error.h"
#include "file_attempts.h"
#include "local_files.h"
#include "task.h"

namespace vel {

inline constexpr size_t kCopyBuffer = 1 << 20;

// "Không ghi được {}: {}" with the path as shown and the system's text.
Error err_write(const std::filesystem::path& path, const std::error_code& ec);

// The temporary name a file is written under. Normally "<dest>.part"; a name so long that the
// suffix would pass the 255-byte limit is shortened and given a digest of the full name, so two
// long names never share one temporary file.
std::filesystem::path part_path(const std::filesystem::path& dest);

// Copies src to dest through part_path(dest), creating dest's missing parent folders and
// replacing a file of that name. The modification time is set when mtime > 0. Stops with
// "Đã huỷ" (and no temporary left) when the task is cancelled. Counts nothing in the task.
Result<uint64_t> copy_via_part(const Task& task, const std::filesystem::path& src,
                               const std::filesystem::path& dest, int64_t mtime);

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
