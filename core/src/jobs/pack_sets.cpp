// The names and lines of packed sets, apart from the destination's names: the NAS copy needs
// these and nothing of the Drive listing, whose client it would otherwise link.
#include <fmt/format.h>

#include "pack_names.h"
#include "text.h"

namespace vel {

std::string packed_set_name(std::string_view first_volume) {
  size_t dot = first_volume.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == first_volume.size()) return std::string(first_volume);
  for (size_t i = dot + 1; i < first_volume.size(); ++i)
    if (first_volume[i] < '0' || first_volume[i] > '9') return std::string(first_volume);
  return std::string(first_volume.substr(0, dot));
}

std::string set_dropped_text(const std::string& name, size_t sent, size_t total, bool drive) {
  return fmt::format("Bộ tệp nén {} chỉ gửi được {}/{} phần nên đã bỏ cả bộ; {}", display_utf8(name), sent, total,
                     drive ? "các phần đã tải lên đã được chuyển vào thùng rác Drive." : "hãy chạy lại tác vụ.");
}

}  // namespace vel
