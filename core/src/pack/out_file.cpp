#include "out_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "fs_util.h"

namespace vel {

Result<std::unique_ptr<OutFile>> OutFile::create(const OutTarget& target, size_t buffer_size) {
  int fd = target.fd >= 0 ? ::fcntl(target.fd, F_DUPFD_CLOEXEC, 0)
                          : ::open(target.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(std::strerror(errno));
  if (target.fd >= 0 && ::ftruncate(fd, 0) != 0) {
    int e = errno;
    ::close(fd);
    return fail(std::strerror(e));
  }
  return std::unique_ptr<OutFile>(new OutFile(fd, target.path, buffer_size));
}

OutFile::OutFile(int fd, std::filesystem::path path, size_t buffer_size)
    : fd_(fd), path_(std::move(path)), buf_(std::max<size_t>(buffer_size, 4096)) {}

OutFile::~OutFile() {
  if (fd_ >= 0) {
    (void)flush();
    ::close(fd_);
  }
}

Error OutFile::sys_error(int e) const {
  return Error(fmt::format("Không ghi được {}: {}", path_display(path_), std::strerror(e)));
}

Status OutFile::pwrite_all(uint64_t offset, const uint8_t* p, size_t n) {
  if (fd_ < 0) return fail(sys_error(EBADF));
  // A write that failed (a full disk) may have left part of its bytes, or none, and the writer
  // above has moved on as if they were there: nothing written after it would make the file whole,
  // so an ending (a zip's central directory) must fail too rather than give a broken file success.
  if (failed_ != 0) return fail(sys_error(failed_));
  while (n > 0) {
    ssize_t w = ::pwrite(fd_, p, n, off_t(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      failed_ = errno;
      return fail(sys_error(errno));
    }
    p += w;
    n -= size_t(w);
    offset += uint64_t(w);
  }
  return {};
}

Status OutFile::flush() {
  if (used_ == 0) return {};
  if (auto st = pwrite_all(flushed_, buf_.data(), used_); !st) return st;
  flushed_ += used_;
  used_ = 0;
  return {};
}

Status OutFile::write(const void* data, size_t n) {
  if (n == 0) return {};
  auto* p = static_cast<const uint8_t*>(data);
  if (used_ + n > buf_.size()) {
    if (auto st = flush(); !st) return st;
    // Large pieces skip the buffer rather than being copied through it.
    if (n >= buf_.size()) {
      if (auto st = pwrite_all(flushed_, p, n); !st) return st;
      flushed_ += n;
      pos_ += n;
      return {};
    }
  }
  std::memcpy(buf_.data() + used_, p, n);
  used_ += n;
  pos_ += n;
  return {};
}

Status OutFile::patch(uint64_t offset, const void* data, size_t n) {
  auto* p = static_cast<const uint8_t*>(data);
  if (offset >= flushed_) {
    std::memcpy(buf_.data() + (offset - flushed_), p, n);
    return {};
  }
  if (offset + n > flushed_) {
    // Straddles the buffer's start: the simple way is to put everything on disk first.
    if (auto st = flush(); !st) return st;
  }
  return pwrite_all(offset, p, n);
}

Status OutFile::move_tail(uint64_t from, uint64_t delta) {
  if (auto st = flush(); !st) return st;
  std::vector<uint8_t> chunk(std::min<uint64_t>(buf_.size(), std::max<uint64_t>(pos_ - from, 1)));
  // Back to front, so no byte is overwritten before it has been moved.
  uint64_t end = pos_;
  while (end > from) {
    size_t n = size_t(std::min<uint64_t>(chunk.size(), end - from));
    uint64_t at = end - n;
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd_, chunk.data() + got, n - got, off_t(at + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return fail(sys_error(r < 0 ? errno : EIO));
      got += size_t(r);
    }
    if (auto st = pwrite_all(at + delta, chunk.data(), n); !st) return st;
    end = at;
  }
  pos_ += delta;
  flushed_ = pos_;
  return {};
}

Status OutFile::close() {
  auto st = flush();
  if (fd_ >= 0 && ::close(fd_) != 0 && st) st = fail(sys_error(errno));
  fd_ = -1;
  return st;
}

}  // namespace vel
