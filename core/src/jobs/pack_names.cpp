#include "pack_names.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "drive.h"
#include "names.h"
#include "text.h"

namespace vel {

namespace fs = std::filesystem;

namespace {

// Whether `name` (a key) is something a set of the stem `stem` (a key) could be written as.
bool of_set(std::string_view name, std::string_view stem) {
  if (!name.starts_with(stem)) return false;
  std::string_view rest = name.substr(stem.size());
  for (std::string_view ext : {".7z", ".zip", ".z", ".rar", ".part"})
    if (rest.starts_with(ext)) return true;
  return rest.size() >= 2 && rest[0] == '.' && rest[1] >= '0' && rest[1] <= '9';
}

// The set names that the running jobs of this process hold, and those that ended jobs sent, per
// destination. Two jobs that choose a name from one listing at once would otherwise both find it
// free, and so would a job whose listing was read before another job's set was there. A set that
// was deleted meanwhile sends the next one of its name to "(2)" until the process ends.
struct Register {
  std::mutex mu;
  std::multimap<std::string, std::string, std::less<>> held;  // place -> stem key
};

Register& name_register() {
  static Register r;
  return r;
}

}  // namespace

struct DestNames::Claims {
  std::string place;
  std::vector<std::string> stems;  // keys this job holds at `place`
  bool kept = false;               // under the register's lock
  ~Claims() {
    Register& r = name_register();
    std::lock_guard lk(r.mu);
    if (kept) return;
    for (const auto& stem : stems) {
      auto [b, e] = r.held.equal_range(place);
      for (auto it = b; it != e; ++it)
        if (it->second == stem) {
          r.held.erase(it);
          break;
        }
    }
  }
};

DestNames::DestNames(const std::vector<std::string>& names, bool fold, std::string place) : fold_(fold) {
  for (const auto& n : names) {
    std::string k = key(n);
    if (!k.ends_with(".part")) names_.insert(std::move(k));
  }
  if (!place.empty()) {
    claims_ = std::make_shared<Claims>();
    claims_->place = std::move(place);
  }
}

std::string dest_name_key(std::string_view name, bool fold) {
  std::string s = fold ? lower_full(name) : std::string(name);
  // ASCII is its own NFC; a name that is not UTF-8 is compared by its bytes, as before.
  if (std::all_of(s.begin(), s.end(), [](char c) { return uint8_t(c) < 0x80; }) || !is_valid_utf8(s)) return s;
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(err);
  if (U_FAILURE(err)) return s;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())));
  icu::UnicodeString n = nfc->normalize(u, err);
  if (U_FAILURE(err)) return s;
  std::string out;
  n.toUTF8String(out);
  return out;
}

bool DestNames::taken(std::string_view stem) const {
  const std::string k = key(stem);
  for (auto it = names_.lower_bound(k); it != names_.end() && it->starts_with(k); ++it)
    if (of_set(*it, k)) return true;
  return false;
}

bool DestNames::claim(std::string_view stem) const {
  if (taken(stem)) return false;
  if (!claims_) return true;
  std::string k = key(stem);
  Register& r = name_register();
  std::lock_guard lk(r.mu);
  auto [b, e] = r.held.equal_range(claims_->place);
  for (auto it = b; it != e; ++it)
    if (it->second == k || of_set(it->second, k) || of_set(k, it->second)) return false;
  r.held.emplace(claims_->place, k);
  claims_->stems.push_back(std::move(k));
  return true;
}

void DestNames::keep() const {
  if (!claims_) return;
  std::lock_guard lk(name_register().mu);
  claims_->kept = true;
}

std::string DestNames::free_stem(const std::string& stem, std::string_view tail) const {
  auto fitted = [&](const std::string& number) {
    std::string name = fit_name(stem, number + std::string(tail));
    name.resize(name.size() - tail.size());
    return name;
  };
  std::string name = fitted("");
  for (unsigned n = 2; !claim(name); ++n) name = fitted(fmt::format(" ({})", n));
  return name;
}

std::string nas_folder_missing_text(const std::string& path) {
  return fmt::format(
      "Không mở được thư mục NAS {} — kiểm tra NAS đã gắn vào máy (Finder › Đi › Kết nối máy chủ / Windows: Map "
      "network drive).",
      display_utf8(path));
}

Result<DestNames> dest_names(const JobEnv& env, const Task& task, const Dest& dest) {
  if (const auto* d = std::get_if<DestDrive>(&dest)) {
    auto client = env.client(d->k, task.cancel);
    auto kids = google::drive_list_children(client, d->id.empty() ? "root" : d->id, false, google::kChildrenMax);
    if (!kids) return fail(kids.error());
    // A listing cut at its cap may hide the very names to avoid.
    if (kids->size() >= google::kChildrenMax)
      return fail(fmt::format("Thư mục Drive có từ {} mục trở lên: không chọn được tên chưa dùng cho bản nén.",
                              google::kChildrenMax));
    std::string folder = d->id;
    if (folder.empty() || folder == "root") {
      auto root = google::drive_get(client, "root");
      if (!root) return fail(root.error());
      folder = root->id;
    }
    std::vector<std::string> names;
    names.reserve(kids->size());
    for (auto& k : *kids) names.push_back(std::move(k.name));
    return DestNames(names, false, fmt::format("drive\n{}\n{}", d->k, folder));
  }
  if (const auto* d = std::get_if<DestNas>(&dest)) {
    std::error_code ec;
    if (!fs::is_directory(fs::path(d->path), ec)) return fail(nas_folder_missing_text(d->path));
    std::vector<std::string> names;
    for (fs::directory_iterator it(fs::path(d->path), ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    if (ec) return fail(fmt::format("Không đọc được thư mục NAS {}: {}", display_utf8(d->path), ec.message()));
    struct stat st;
    if (::stat(d->path.c_str(), &st) != 0) return fail(nas_folder_missing_text(d->path));
    return DestNames(names, true, fmt::format("nas\n{}\n{}", uint64_t(st.st_dev), uint64_t(st.st_ino)));
  }
  return DestNames();
}

}  // namespace vel
