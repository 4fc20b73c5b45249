#include "pair_state.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fs_util.h"
#include "json_read.h"
#include "names.h"

namespace vel {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

bool read_texts(const Json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (!it->is_array()) return false;
  out.reserve(it->size());
  for (const Json& v : *it) {
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

}  // namespace

std::string sent_key(std::string_view rel, uint64_t size, uint64_t mtime) {
  return fmt::format("{}|{}|{}", rel, size, mtime);
}

fs::path state_path(const fs::path& sync_dir, std::string_view pair_id) {
  return sync_dir / fmt::format("{}.json", sanitize_name(pair_id));
}

State load_state(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return {};
  auto parsed = vel::json::parse_strict(*text);
  if (!parsed || !parsed->is_object()) return {};
  State s;
  if (!read_texts(*parsed, "both", s.both) || !read_texts(*parsed, "sent", s.sent)) return {};
  if (auto it = parsed->find("album"); it != parsed->end()) {
    if (!it->is_string()) return {};
    s.album = it->get<std::string>();
  }
  return s;
}

std::string pair_state_json(const State& s) {
  nlohmann::ordered_json j;
  j["both"] = s.both;
  j["sent"] = s.sent;
  j["album"] = s.album;
  // Names come from listings and should be valid UTF-8; a stray byte must not cost the state.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status save_state(const fs::path& path, const State& s) { return write_file_atomic(path, pair_state_json(s)); }

void cap_sent(std::vector<std::string>& sent, const std::function<bool(const std::string&)>& listed) {
  if (sent.size() <= kSentMax) return;
  if (listed) {
    size_t over = sent.size() - kSentMax;
    std::erase_if(sent, [&](const std::string& k) {
      if (over == 0 || listed(k)) return false;
      --over;
      return true;
    });
  }
  if (sent.size() > kSentMax) sent.erase(sent.begin(), sent.begin() + std::ptrdiff_t(sent.size() - kSentMax));
}

}  // namespace vel
