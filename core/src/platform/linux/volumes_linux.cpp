/*
 * Lists the folders under the usual mount roots and marks those that the kernel's mount table
 * shows as network mounts. list_mounted_volumes gathers the user name and table text, and
 * list_volumes parses that text into a map before walking the roots. Each folder's path is then
 * looked up in the map by exact bytes, so the joined path and the unescaped mount point must be
 * spelled alike.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "text.h"
#include "volumes.h"

namespace vel::platform {

namespace {

// A field of mountinfo with the kernel's octal escapes (\040 blank, \011 tab, \012 line feed,
// \134 backslash) turned back into bytes.
std::string unescape_field(std::string_view f) {
  std::string out;
  out.reserve(f.size());
  for (size_t i = 0; i < f.size(); ++i) {
    // Three more characters must follow the backslash, and a first digit of at most 3 keeps the
    // value within a byte. For \040 the sum is 0 * 64 + 4 * 8 + 0 = 32, a blank. Anything else is
    // copied unchanged.
    if (f[i] == '\\' && i + 3 < f.size()) {
      const std::string_view oct = f.substr(i + 1, 3);
      if (oct[0] >= '0' && oct[0] <= '3' && oct[1] >= '0' && oct[1] <= '7' && oct[2] >= '0' &&
          oct[2] <= '7') {
        out += char((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += f[i];
  }
  return out;
}

std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string join_root(const std::string& root, std::string_view name) {
  std::string p = root;
  // A root that already ends in a slash gets no second one, which would make the mount lookup
  // miss.
  if (p.empty() || p.back() != '/') p += '/';
  p.append(name);
  return p;
}

}  // namespace

std::unordered_map<std::string, std::string> parse_mountinfo(std::string_view text) {
  std::unordered_map<std::string, std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Without a final line feed nl is npos, so the rest of the text is taken as the last line.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const auto f = split_blanks(line);
    if (f.size() < 7) continue;
    // Six fixed fields come first, then a varying number of optional ones, so the separator is
    // searched from index 6. In "36 35 0:40 / /mnt/a rw shared:1 - cifs //s/a rw" it is at 7 and
    // the type at 8.
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 1 >= f.size()) continue;
    out[unescape_field(f[4])] = std::string(f[dash + 1]);
  }
  return out;
}

bool is_network_fs(std::string_view type) {
  if (type.starts_with("fuse.")) type.remove_prefix(5);
  static constexpr std::array<std::string_view, 9> kNet = {"cifs",  "smb3",  "smbfs",  "nfs",  "nfs4",
                                                           "afpfs", "davfs", "webdav", "sshfs"};
  for (auto n : kNet)
    if (type == n) return true;
  return false;
}

std::vector<std::string> volume_roots(std::string_view user) {
  const std::string u(user);
  return {"/Volumes", "/media/" + u, "/run/media/" + u, "/mnt"};
}

std::vector<VolumeEntry> list_volumes(const std::vector<std::string>& roots, std::string_view mountinfo) {
  const auto mounts = parse_mountinfo(mountinfo);
  std::vector<VolumeEntry> out;
  for (const auto& root : roots) {
    DIR* d = ::opendir(root.c_str());
    if (!d) continue;
    const int dfd = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      const char* n = e->d_name;
      if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
      // The kind comes from the listing itself: a mount point is a folder of its parent, so a dead
      // network share is never asked for its status. Links are never offered.
      bool dir = e->d_type == DT_DIR;
      // Some file systems leave the kind unset; only then is the entry itself queried, without
      // following a link.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        dir = ::fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (!dir) continue;
      const std::string path = join_root(root, n);
      const auto m = mounts.find(path);
      // The lookup above used the raw bytes; conversion for display comes only now, since it can
      // change the name. A folder with no mount record is still listed, with net false.
      out.push_back({display_utf8(n), display_utf8(path), m != mounts.end() && is_network_fs(m->second)});
    }
    ::closedir(d);
  }
  return out;
}

std::vector<VolumeEntry> list_mounted_volumes() {
  const char* user = std::getenv("USER");
  std::string table;
  // If the table cannot be opened the text stays empty: folders are still listed, none marked as
  // network.
  if (std::ifstream in{"/proc/self/mountinfo", std::ios::binary})
    table.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return list_volumes(volume_roots(user && is_valid_utf8(user) ? user : ""), table);
}

nlohmann::ordered_json volume_json(const VolumeEntry& v) {
  return {{"name", v.name}, {"path", v.path}, {"net", v.net}};
}

}  // namespace vel::platform
