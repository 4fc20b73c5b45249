// The names and lines of packed sets, apart from the destination's names: the NAS copy needs
// these and nothing of the Drive listing, whose client it would otherwise link.
#include <algorithm>

#include <fmt/format.h>

#include "pack_names.h"
#include "text.h"

namespace vel {

std::string packed_set_name(std::string_view first_volume) {
  const auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // rar numbers its volumes before the extension: "Tên.part1.rar" is the set "Tên.rar".
  constexpr std::string_view kRar = ".rar";
  if (first_volume.ends_with(kRar)) {
    const std::string_view stem = first_volume.substr(0, first_volume.size() - kRar.size());
    const size_t part = stem.rfind(".part");
    if (part != std::string_view::npos && digits(stem.substr(part + 5)))
      return std::string(stem.substr(0, part)) + std::string(kRar);
  }
  const size_t dot = first_volume.rfind('.');
  if (dot == std::string_view::npos || !digits(first_volume.substr(dot + 1))) return std::string(first_volume);
  return std::string(first_volume.substr(0, dot));
}

std::map<uint32_t, std::pair<std::string, size_t>> packed_sets(const std::vector<LocalFile>& files) {
  std::map<uint32_t, std::pair<std::string, size_t>> sets;
  for (const auto& f : files)
    if (f.set != 0) ++sets.try_emplace(f.set, packed_set_name(f.rel), 0).first->second.second;
  return sets;
}

std::string set_dropped_text(const std::string& name, size_t sent, size_t total, bool drive) {
  return fmt::format("Bộ tệp nén {} chỉ gửi được {}/{} phần nên đã bỏ cả bộ; {}", display_utf8(name), sent, total,
                     drive ? "các phần đã tải lên đã được chuyển vào thùng rác Drive." : "hãy chạy lại tác vụ.");
}

}  // namespace vel
