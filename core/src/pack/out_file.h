#pragma once
// A file written front to back through one large buffer, with the few backward moves an archive
// container needs: patching a header it has already written, and sliding a written tail further
// on when a header turns out to need more room.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "error.h"

namespace vel {

// Where an archive goes: a path to create, or a file the caller already opened safely (a
// temporary beneath a folder others can write to); `path` then only names it in messages.
struct OutTarget {
  OutTarget(const std::filesystem::path& p) : path(p) {}  // NOLINT: a path is the common case
  OutTarget(const std::filesystem::path& p, int opened) : path(p), fd(opened) {}
  std::filesystem::path path;
  int fd = -1;  // not owned: OutFile writes through a duplicate
};

class OutFile {
 public:
  // Creates or truncates the file with mode 0666 before the umask, or writes through a duplicate
  // of the target's descriptor from its start. The error is the system's text.
  static Result<std::unique_ptr<OutFile>> create(const OutTarget& target, size_t buffer_size);
  ~OutFile();
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  Status write(const void* data, size_t n);
  Status write(const std::vector<uint8_t>& b) { return write(b.data(), b.size()); }
  // Overwrites bytes already written (buffered or on disk) without moving the end.
  Status patch(uint64_t offset, const void* data, size_t n);
  // Moves the bytes from `from` to the end `delta` bytes further on; the end moves with them.
  // The gap keeps stale bytes for the caller to patch.
  Status move_tail(uint64_t from, uint64_t delta);
  Status flush();
  // Flushes and closes; later calls fail.
  Status close();

  uint64_t pos() const { return pos_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  OutFile(int fd, std::filesystem::path path, size_t buffer_size);
  Status pwrite_all(uint64_t offset, const uint8_t* p, size_t n);
  Error sys_error(int e) const;

  int fd_ = -1;
  std::filesystem::path path_;
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
  uint64_t flushed_ = 0;  // file offset where the buffer starts
  uint64_t pos_ = 0;      // logical end
  int failed_ = 0;        // errno of a write that failed; every later write fails with it
};

}  // namespace vel
