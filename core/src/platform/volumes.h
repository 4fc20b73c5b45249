#pragma once
// The places where mounted volumes live, offered as one-click destinations. Only the first level
// under each root is looked at, and a mount point is judged by the mount table, never by reading
// it: a network mount that stopped answering must not hang the listing.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace vel::platform {

struct VolumeEntry {
  std::string name;  // the folder's own name, shown (invalid UTF-8 as U+FFFD)
  std::string path;  // root "/" name, shown the same way
  bool net = false;  // mounted from a network file system
};

// Mount point (unescaped bytes) -> file-system type, from /proc/self/mountinfo text. When a
// mount point appears more than once, the last line wins (it is the mount on top).
std::unordered_map<std::string, std::string> parse_mountinfo(std::string_view text);

// Whether a file-system type is a network one; "fuse." in front is ignored ("fuse.sshfs").
bool is_network_fs(std::string_view type);

// The roots searched, in order: /Volumes, /media/{user}, /run/media/{user}, /mnt.
std::vector<std::string> volume_roots(std::string_view user);

// The folders directly under each root (a missing root is passed over; links are not offered),
// root by root in the system's listing order, marked from the given mount table text.
std::vector<VolumeEntry> list_volumes(const std::vector<std::string>& roots, std::string_view mountinfo);

// The same for this process: the roots for $USER, the table from /proc/self/mountinfo.
std::vector<VolumeEntry> list_mounted_volumes();

nlohmann::ordered_json volume_json(const VolumeEntry& v);

}  // namespace vel::platform
