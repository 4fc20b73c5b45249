#include "case_probe.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "fd.h"

namespace vel {

std::optional<bool> folds_case(const std::filesystem::path& root) {
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return std::nullopt;
  for (int attempt = 0; attempt < 4; ++attempt) {
    uint64_t salt = 0;
    if (::getrandom(&salt, sizeof salt, 0) != ssize_t(sizeof salt)) return std::nullopt;
    const std::string name = fmt::format(".velantra-HoaThuong-{:016x}.part", salt);
    UniqueFd made(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!made.ok()) {
      if (errno == EEXIST) continue;  // a name taken by chance, or in other case on a folding side
      return std::nullopt;
    }
    std::string other = name;
    for (char& c : other)
      if (c >= 'a' && c <= 'z')
        c = char(c - 'a' + 'A');
      else if (c >= 'A' && c <= 'Z')
        c = char(c - 'A' + 'a');
    struct stat st;
    // Found at all: nobody else makes a random name in other case at this moment. The inode is not
    // compared, since some network file systems number one file anew for each name it is asked by.
    const int found = ::fstatat(dir.get(), other.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    const int why = errno;
    made = UniqueFd();
    ::unlinkat(dir.get(), name.c_str(), 0);
    if (found == 0) return true;
    if (why == ENOENT) return false;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace vel
