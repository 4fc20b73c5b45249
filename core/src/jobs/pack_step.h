#pragma once
// Between the file list and the send step of a packed upload: one archive (7z, zip or rar) in
// the job's work folder, cut into volumes when asked; or, in raw mode, the chosen files
// themselves with every file larger than a part replaced by volumes of a copy.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "local_files.h"
#include "pack_names.h"
#include "settings.h"
#include "task.h"
#include "upload_req.h"

namespace vel {

// `split_mb` MiB in bytes; a value too large for 64 bits stays at the largest part size instead
// of wrapping round to a small one.
uint64_t part_size_bytes(uint64_t split_mb);

// The archive's file stem: the trimmed `name`, else "Velantra-{date-time}" for several chosen
// paths, else the stem of the one chosen path. `stamp` is the local "%Y%m%d-%H%M".
std::string pack_base_name(const std::string& name, const std::vector<std::string>& paths, const std::string& stamp);

// The last component without its last extension (".profile" and "photos" stay whole).
std::string file_stem_of(const std::string& path);

// `at_dest` holds what the destination has: the archive, and each large file cut in raw mode,
// take the first name whose set no entry there belongs to. Those outputs come back `packed`.
Result<std::vector<LocalFile>> pack_files(Task& task, const Settings& settings, const Pack& pack,
                                          const std::vector<std::string>& paths, const std::vector<LocalFile>& files,
                                          const std::filesystem::path& work, const DestNames& at_dest = DestNames());

}  // namespace vel
