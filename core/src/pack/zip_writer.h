#pragma once
// The zip container: entries started one after another by name, data streamed into the open
// entry (stored or Deflate), the central directory at the end, ZIP64 records wherever a size,
// an offset or the entry count needs them.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "error.h"
#include "out_file.h"

namespace vel {

enum class ZipMethod : uint16_t { Stored = 0, Deflate = 8 };

struct ZipEntryOptions {
  ZipMethod method = ZipMethod::Stored;
  int deflate_level = 0;  // 1..9 with Deflate
  uint16_t dos_date = 0x0021;
  uint16_t dos_time = 0;
  uint32_t unix_mode = 0644;
  bool large_file = false;  // ZIP64 records from the start
};

// The 34 extensions of formats that are already compressed and stored as they are.
extern const char* const kStoredExtensions[34];

// How an entry is stored, from its name, its expected size, the level and its time.
ZipEntryOptions zip_entry_options(std::string_view name, uint64_t size, uint32_t level, int64_t mtime);

// DOS date and time of a Unix time in the local time zone: {date, time}.
std::pair<uint16_t, uint16_t> dos_date_time(int64_t mtime);

class ZipWriter {
 public:
  // Above this an entry's sizes and offsets need ZIP64 records. Tests lower it to reach the ZIP64
  // paths with small files; real archives keep the format's own limit.
  static constexpr uint64_t kZip32Max = 0xFFFFFFFFu;

  // Takes over a created file.
  explicit ZipWriter(std::unique_ptr<OutFile> out, uint64_t zip32_max = kZip32Max);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Completes the open entry, if any, and starts the next. Refuses a name already used. A `coded`
  // entry gets its data already compressed (write_coded, then end_coded); any other is fed plain
  // bytes through write().
  Status start_entry(const std::string& name, const ZipEntryOptions& opt, bool coded = false);
  Status write(const void* data, size_t n);
  // The method's bytes of a coded entry, in pieces.
  Status write_coded(const void* data, size_t n);
  // Completes a coded entry; `size` and `crc` are those of its plain bytes.
  Status end_coded(uint64_t size, uint32_t crc);
  // Completes the open entry, writes the central directory, flushes and closes the file.
  Status finish();

  uint64_t entries() const { return entries_.size(); }

 private:
  struct Entry {
    std::string name;
    ZipEntryOptions opt;
    uint64_t header_at = 0;
    uint32_t crc = 0;
    uint64_t size = 0, csize = 0;
    bool zip64_local = false;
    bool coded = false;
  };
  Status end_entry();
  Status deflate_out(int flush_mode, const uint8_t* p, size_t n);
  std::vector<uint8_t> local_header(const Entry& e, bool with_sizes) const;
  bool entry_zip64(const Entry& e) const;

  std::unique_ptr<OutFile> out_;
  uint64_t zip32_max_;
  std::vector<Entry> entries_;
  std::unordered_set<std::string> names_;
  bool open_ = false;
  bool finished_ = false;
  struct Deflater;
  std::unique_ptr<Deflater> z_;
};

// The writer's refusal of a second entry of the same name (shared with the 7z writer).
Error err_duplicate_entry(const std::string& name);

}  // namespace vel
