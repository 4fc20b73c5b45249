// The names and lines of packed sets, apart from the destination's names: the NAS copy needs
// these and nothing of the Drive listing, whose client it would otherwise link.
#include <algorithm>

#include <fmt/format.h>

#include "pack_names.h"
#include "text.h"

namespace vel {

namespace {

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A volume's name cut into the set's name and the volume's number ("" when it has none).
std::pair<std::string, std::string_view> volume_parts(std::string_view volume) {
  // rar numbers its volumes before the extension: "Tên.part1.rar" is the set "Tên.rar".
  constexpr std::string_view kRar = ".rar";
  if (volume.ends_with(kRar)) {
    const std::string_view stem = volume.substr(0, volume.size() - kRar.size());
    const size_t part = stem.rfind(".part");
    if (part != std::string_view::npos && digits(stem.substr(part + 5)))
      return {std::string(stem.substr(0, part)) + std::string(kRar), stem.substr(part + 5)};
  }
  const size_t dot = volume.rfind('.');
  if (dot == std::string_view::npos || !digits(volume.substr(dot + 1))) return {std::string(volume), {}};
  return {std::string(volume.substr(0, dot)), volume.substr(dot + 1)};
}

}  // namespace

std::string packed_set_name(std::string_view first_volume) { return volume_parts(first_volume).first; }

uint64_t volume_number(std::string_view name) {
  uint64_t n = 0;
  for (char c : volume_parts(name).second) {
    if (n > UINT64_MAX / 10 - 1) return UINT64_MAX;
    n = n * 10 + uint64_t(c - '0');
  }
  return n;
}

std::map<uint32_t, std::pair<std::string, size_t>> packed_sets(const std::vector<LocalFile>& files) {
  std::map<uint32_t, std::pair<std::string, size_t>> sets;
  for (const auto& f : files)
    if (f.set != 0) ++sets.try_emplace(f.set, packed_set_name(f.rel), 0).first->second.second;
  return sets;
}

std::string set_dropped_text(const std::string& name, size_t sent, size_t total, bool drive,
                             const std::vector<std::string>& left) {
  std::string tail = drive ? "các phần đã tải lên đã được chuyển vào thùng rác Drive." : "hãy chạy lại tác vụ.";
  if (!left.empty()) {
    std::string names;
    for (const auto& v : left) names += (names.empty() ? "" : ", ") + display_utf8(v);
    tail = fmt::format("các phần {} vẫn còn trong thư mục, hãy xoá bằng tay.", names);
  }
  return fmt::format("Bộ tệp nén {} chỉ gửi được {}/{} phần nên đã bỏ cả bộ; {}", display_utf8(name), sent, total, tail);
}

std::string set_publish_failed_text(const std::string& name, const std::string& volume) {
  return fmt::format("Bộ tệp nén {} không ghi được phần {} nên đã bỏ cả bộ; hãy chạy lại tác vụ.", display_utf8(name),
                     display_utf8(volume));
}

}  // namespace vel
