#include "source_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "beneath.h"
#include "fs_util.h"

namespace vel {

SourceFile::~SourceFile() { close(); }

Status SourceFile::open(const std::filesystem::path& p) {
  close();
  // Non-blocking and only as a regular file: a FIFO or a device put in the place of a listed file
  // fails its entry at once instead of holding the writer in open() or read().
  struct stat st {};
  auto in = open_regular(p, &st);
  if (!in) return fail(source_error(p, in.error()));
  fd_ = in->release();
  regular_ = S_ISREG(st.st_mode);
  return {};
}

Result<size_t> SourceFile::read(void* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return size_t(r);
    if (errno != EINTR) return fail(std::strerror(errno));
  }
}

Result<size_t> SourceFile::read_at(void* buf, size_t n, uint64_t offset) const {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd_, static_cast<char*>(buf) + got, n - got, off_t(offset + got));
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    got += size_t(r);
  }
  return got;
}

Result<uint64_t> SourceFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(std::strerror(errno));
  return uint64_t(st.st_size);
}

void SourceFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace vel
