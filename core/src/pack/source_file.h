#pragma once
// A source file opened for a writer: plain reads that repeat after a signal.
#include <cstddef>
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

  // "Không đọc được {}: {}" when it cannot be opened.
  Status open(const std::filesystem::path& p);
  // Bytes read, 0 at the end; the error is the system's text.
  Result<size_t> read(void* buf, size_t n);
  void close();

 private:
  int fd_ = -1;
};

}  // namespace vel
