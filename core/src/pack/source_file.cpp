#include "source_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fs_util.h"

namespace vel {

SourceFile::~SourceFile() { close(); }

Status SourceFile::open(const std::filesystem::path& p) {
  close();
  fd_ = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return fail(err_read(p, std::error_code(errno, std::generic_category())));
  return {};
}

Result<size_t> SourceFile::read(void* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return size_t(r);
    if (errno != EINTR) return fail(std::strerror(errno));
  }
}

void SourceFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace vel
