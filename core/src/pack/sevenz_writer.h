#pragma once
// The 7z container: every entry is a folder of its own (never solid), coded with one method for
// the whole archive (Copy, or LZMA2 with an xz preset). The coded bytes arrive already made (see
// sevenz_archive.cpp, which codes on several threads) and go straight to disk; only the small
// per-entry records stay in memory until the headers go out at the end.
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
  static Result<std::unique_ptr<SevenZipWriter>> create(const OutTarget& archive,
                                                        SevenZipMethod method);
  ~SevenZipWriter();
  SevenZipWriter(const SevenZipWriter&) = delete;
  SevenZipWriter& operator=(const SevenZipWriter&) = delete;

  // Refuses a name already used.
  Status begin_entry(const std::string& name, const SevenZipProps& props);
  // The entry's coded stream, in pieces, as the method makes it (for LZMA2 with its end marker).
  Status write_coded(const void* data, size_t n);
  // `size` and `crc` are those of the entry's plain bytes. An entry of size 0 has no stream:
  // nothing may have been written for it.
  Status end_entry(uint64_t size, uint32_t crc);
  // Writes the headers and the signature header and closes the file.
  Status finish();

  const SevenZipMethod& method() const { return method_; }

 private:
  explicit SevenZipWriter(std::unique_ptr<OutFile> out, SevenZipMethod method);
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
  bool open_ = false, finished_ = false;
};

}  // namespace vel
