/*
 * Reads and writes small files whole, and turns paths into display text or resolved form. Failed
 * reads and writes come back as Error values whose message joins the path, made printable by
 * path_display, with the system's text. Reads build that message through err_read; the writer
 * formats its own.
 */
#include "fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "text.h"

namespace vel {

namespace fs = std::filesystem;

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
  std::random_device rd;
  fs::path tmp = path;
  // Two 32-bit draws make a 64-bit suffix. Appending it keeps the temporary in the target's
  // directory, since rename cannot cross filesystems.
  tmp += fmt::format(".tmp{:x}", (uint64_t(rd()) << 32) | rd());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("Không ghi được {}: {}", path_display(path), std::strerror(errno)));
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink may change errno.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(fmt::format("Không ghi được {}: {}", path_display(path), std::strerror(e)));
    }
    // A write may take fewer bytes than asked: with 100 to send and 60 taken, the next turn sends
    // 40.
    off += size_t(n);
  }
  // The settings and state files are small; keep the user's usual permissions for them.
  ::fchmod(fd, 0644);
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(fmt::format("Không ghi được {}: {}", path_display(path), std::strerror(e)));
  }
  // Swaps the name in one step, so a reader opens either the old file or the new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(fmt::format("Không ghi được {}: {}", path_display(path), std::strerror(e)));
  }
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(err_read(path, std::error_code(errno ? errno : ENOENT, std::generic_category())));
  // A folder opens like a file here; its read error arrives as an exception.
  std::string s;
  try {
    s.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return fail(err_read(path, std::error_code(errno ? errno : EIO, std::generic_category())));
  }
  if (in.bad()) return fail(err_read(path, std::error_code(EIO, std::generic_category())));
  return s;
}

Error err_read(const fs::path& path, const std::error_code& ec) {
  return Error(fmt::format("Không đọc được {}: {}", path_display(path), ec.message()));
}

std::string path_display(const fs::path& p) {
  std::string out = display_utf8(p.native());
  if (!has_nul(out)) return out;
  std::string shown;
  // A NUL becomes two characters, so a, NUL, b shows as four.
  for (char c : out) {
    if (c == '\0')
      shown += "\\0";
    else
      shown += c;
  }
  return shown;
}

std::optional<fs::path> real_path(const fs::path& p) {
  if (has_nul(p.native())) return std::nullopt;
  // Given a null buffer, realpath allocates the result, which is freed once copied.
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  fs::path out(resolved);
  ::free(resolved);
  return out;
}

}  // namespace vel
