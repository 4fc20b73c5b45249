#pragma once
// A source file opened for a writer: plain reads that repeat after a signal.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "error.h"

namespace vel {

class SourceFile {
 public:
  SourceFile() = default;
  ~SourceFile();
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  // "Không đọc được {}: {}" when it cannot be opened; anything but a regular file (a FIFO, a
  // device) is refused at once without a byte read (not_a_file_error).
  Status open(const std::filesystem::path& p);
  // Bytes read, 0 at the end; the error is the system's text.
  Result<size_t> read(void* buf, size_t n);
  // Up to `n` bytes at `offset`, fewer only at the end of the file; several threads may read one
  // file this way at once.
  Result<size_t> read_at(void* buf, size_t n, uint64_t offset) const;
  // The file's length now.
  Result<uint64_t> size() const;
  // A regular file: read_at works and size() is its length. Only a FIFO that a test lets through
  // (open_regular_takes_fifos_for_tests) is not, and is read in order.
  bool seekable() const { return regular_; }
  void close();

 private:
  int fd_ = -1;
  bool regular_ = false;
};

}  // namespace vel
