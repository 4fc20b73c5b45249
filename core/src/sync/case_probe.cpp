#include "case_probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fd.h"

namespace vel {

namespace {

constexpr std::string_view kProbeHead = ".velantra-HoaThuong-";
constexpr std::string_view kProbeTail = ".part";

// The probes under way in this process: two passes may probe one folder at once (two pairs in one
// folder), and one must not take the other's file for a leftover and make it answer wrongly.
std::mutex live_mu;
std::set<std::string> live_probes;

bool is_live(const std::string& name) {
  std::lock_guard lock(live_mu);
  return live_probes.count(name) > 0;
}

// A probe killed between its create and its unlink leaves its file for good: gone at the next
// probe. Only names the probe makes are touched, by name, never through a link.
void remove_leftovers(int dir) {
  UniqueFd again(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!again.ok()) return;
  DIR* d = ::fdopendir(again.get());
  if (!d) return;
  (void)again.release();
  std::vector<std::string> found;
  while (dirent* e = ::readdir(d))
    if (is_case_probe_name(e->d_name)) found.emplace_back(e->d_name);
  ::closedir(d);
  for (const std::string& name : found)
    if (!is_live(name)) (void)::unlinkat(dir, name.c_str(), 0);
}

}  // namespace

bool is_case_probe_name(std::string_view name) {
  if (name.size() != kProbeHead.size() + 16 + kProbeTail.size()) return false;
  if (!name.starts_with(kProbeHead) || !name.ends_with(kProbeTail)) return false;
  for (char c : name.substr(kProbeHead.size(), 16))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::optional<bool> folds_case(int dir) {
  remove_leftovers(dir);
  for (int attempt = 0; attempt < 4; ++attempt) {
    uint64_t salt = 0;
    if (::getrandom(&salt, sizeof salt, 0) != ssize_t(sizeof salt)) return std::nullopt;
    const std::string name = fmt::format("{}{:016x}{}", kProbeHead, salt, kProbeTail);
    {
      std::lock_guard lock(live_mu);
      if (!live_probes.insert(name).second) continue;
    }
    struct Done {
      const std::string& name;
      ~Done() {
        std::lock_guard lock(live_mu);
        live_probes.erase(name);
      }
    } done{name};
    UniqueFd made(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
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
    const int found = ::fstatat(dir, other.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    const int why = errno;
    made = UniqueFd();
    ::unlinkat(dir, name.c_str(), 0);
    if (found == 0) return true;
    if (why == ENOENT) return false;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<bool> folds_case(const std::filesystem::path& root) {
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return std::nullopt;
  return folds_case(dir.get());
}

}  // namespace vel
