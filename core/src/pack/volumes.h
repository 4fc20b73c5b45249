#pragma once
// Cutting one file into numbered volumes ("backup.zip.001", ".002", ...) beside it, so a large
// archive or file travels as several smaller ones. Blocking; run it on the pool.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "error.h"
#include "rt/cancel.h"

namespace vel {

// "{path}.{number:03}": at least three digits, counting from 1.
std::filesystem::path volume_path(const std::filesystem::path& source, uint32_t number);

// Cuts `source` into volumes of `part_size` bytes (the last holds the rest) and removes it.
// A part size of 0, or a file no larger than one part, is left alone and comes back as the only
// entry. `progress` hears of every block written. On failure the source stays as it was; the
// volumes written so far stay for the caller's work folder cleanup.
using ProgressSink = std::function<void(uint64_t bytes)>;
Result<std::vector<std::filesystem::path>> split_volumes(const std::filesystem::path& source, uint64_t part_size,
                                                         const ProgressSink& progress,
                                                         const rt::CancelToken& cancel);

// The same, counting into a task counter.
Result<std::vector<std::filesystem::path>> split_volumes(const std::filesystem::path& source, uint64_t part_size,
                                                         std::atomic<uint64_t>& progress,
                                                         const rt::CancelToken& cancel);

}  // namespace vel
