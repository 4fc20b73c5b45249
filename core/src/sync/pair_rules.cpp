/*
 * Decides when two pairs mean the same folders, when two folders overlap, and what a pair is
 * called on screen. Nesting and naming both rest on one split of a path into components; only the
 * nesting test also asks the file system, and only after the text alone shows no overlap.
 */
#include "pair_rules.h"

#include <filesystem>
#include <vector>

#include "text.h"

namespace vel {

namespace fs = std::filesystem;

namespace {

// Components as written: repeated separators, a trailing one and "." components count for
// nothing; ".." stays a component of its own.
std::vector<std::string_view> components(std::string_view p) {
  // The views point into `p`, so its text must outlive the result. "/a//b/." gives "a" and "b".
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

bool starts_with_components(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  // An empty `b`, as "/" gives, is a prefix of every path.
  if (b.size() > a.size()) return false;
  for (size_t i = 0; i < b.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

bool nested_as_written(std::string_view a, std::string_view b) {
  // An absolute path and a relative one never compare as nested by their text.
  if (a.starts_with('/') != b.starts_with('/')) return false;
  auto ca = components(a), cb = components(b);
  return starts_with_components(ca, cb) || starts_with_components(cb, ca);
}

}  // namespace

bool same_folders(const Pair& a, const Pair& b) {
  // Equal indexes keep the std::get calls on `b.dest` below from throwing.
  if (a.local != b.local || a.dest.index() != b.dest.index()) return false;
  if (auto* d = std::get_if<DestDrive>(&a.dest)) {
    auto& e = std::get<DestDrive>(b.dest);
    return d->k == e.k && d->id == e.id;
  }
  if (auto* d = std::get_if<DestPhotos>(&a.dest)) return d->k == std::get<DestPhotos>(b.dest).k;
  return std::get<DestNas>(a.dest).path == std::get<DestNas>(b.dest).path;
}

bool paths_nested(const std::string& a, const std::string& b) {
  if (nested_as_written(a, b)) return true;
  // weakly_canonical accepts a path whose tail does not exist yet.
  std::error_code ea, eb;
  fs::path ra = fs::weakly_canonical(a, ea), rb = fs::weakly_canonical(b, eb);
  if (ea || eb) return false;
  return nested_as_written(ra.native(), rb.native());
}

std::string direction_label(std::string_view mode) {
  if (mode == "down") return "Nơi lưu → máy";
  if (mode == "up") return "Máy → nơi lưu";
  // Any other mode, an empty one included, reads as two-way.
  return "Hai chiều";
}

std::string default_pair_name(const std::string& local) {
  auto parts = components(local);
  if (parts.empty() || parts.back() == "..") return "Đồng bộ";
  return display_utf8(parts.back());
}

}  // namespace vel
