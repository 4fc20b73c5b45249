#pragma once
// The 7z container: every entry is a folder of its own (never solid), compressed with one
// method for the whole archive (Copy, or LZMA2 with an xz preset), streamed to disk as it is
// read. Only the small per-entry records stay in memory until the headers go out at the end.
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

struct SevenZipMethod {
  bool copy = true;
  uint32_t preset = 0;  // LZMA2: the xz preset 1..9
};

// The method of a level: Copy for 0, LZMA2 with preset min(level, 9) above.
SevenZipMethod sevenz_method(uint32_t level);

struct SevenZipProps {
  std::optional<uint64_t> mtime, ctime, atime;  // Windows file times (100 ns since 1601)
  std::optional<uint32_t> attrib;
};

// Unix seconds and nanoseconds as a Windows file time.
uint64_t filetime_of(int64_t sec, uint32_t nsec);

// The LZMA2 property byte that announces a dictionary of at least `dict` bytes.
uint8_t lzma2_dict_prop(uint32_t dict);

class SevenZipWriter {
 public:
  // Creates the archive and keeps room for the signature header. The error is the system's text.
  static Result<std::unique_ptr<SevenZipWriter>> create(const std::filesystem::path& archive,
                                                        SevenZipMethod method);
  ~SevenZipWriter();
  SevenZipWriter(const SevenZipWriter&) = delete;
  SevenZipWriter& operator=(const SevenZipWriter&) = delete;

  // Refuses a name already used. `size_hint` only sizes the coder's memory; any length may follow.
  Status begin_entry(const std::string& name, const SevenZipProps& props, uint64_t size_hint);
  Status write(const void* data, size_t n);
  Status end_entry();
  // Writes the headers and the signature header and closes the file.
  Status finish();

 private:
  explicit SevenZipWriter(std::unique_ptr<OutFile> out, SevenZipMethod method);
  Status start_coder();
  Status code(int action, const uint8_t* p, size_t n);
  std::vector<uint8_t> header() const;

  struct Entry {
    std::u16string name;
    SevenZipProps props;
    uint64_t size = 0, packed = 0;
    uint32_t crc = 0;
  };
  std::unique_ptr<OutFile> out_;
  SevenZipMethod method_;
  std::vector<Entry> entries_;
  std::unordered_set<std::string> names_;
  uint64_t hint_ = 0;
  bool open_ = false, coding_ = false, finished_ = false;
  struct Coder;
  std::unique_ptr<Coder> coder_;
};

}  // namespace vel
