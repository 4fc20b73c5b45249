/*
 * Turns settings into JSON and back and repairs values that are out of range. read_settings_text
 * parses the text and passes it to read_settings, which starts from the defaults. normalize_config
 * is a separate step that the readers do not run, so what they return may still be out of range.
 * Both writers print the object that settings_json builds. A new member has to be added to the
 * struct, kKeys, read_settings and settings_json alike.
 */
#include "settings.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "fs_util.h"
#include "json_read.h"
#include "text.h"

namespace vel {

namespace {
// Same order as the members of Settings, since settings_field returns the index as the member
// number. If the array size outgrows the list, the spare entries are empty and match an empty key.
constexpr std::array<std::string_view, 16> kKeys = {
    "threads",  "auto_threads", "max_tasks", "chunk_mb", "auto_compress", "format",   "level",  "split_mb",
    "small_mb", "auto_pack_download", "skip_dup", "keep_tree", "temp_dir", "rar_path", "server", "check_update"};
}

Settings config_defaults() { return Settings{}; }

void normalize_config(Settings& s) {
  // Only these four counts are kept; 0 or 12, for example, becomes 8.
  if (s.threads != 4 && s.threads != 8 && s.threads != 16 && s.threads != 32) s.threads = 8;
  if (s.max_tasks == 0) s.max_tasks = 1;
  if (s.max_tasks > 8) s.max_tasks = 8;
  if (s.level > 9) s.level = 9;
  s.chunk_mb = std::clamp<uint64_t>(s.chunk_mb, 8, 256);
  s.split_mb = std::clamp<uint64_t>(s.split_mb, 10, 102400);
  if (s.small_mb == 0) s.small_mb = 1;
  if (s.small_mb > 2048) s.small_mb = 2048;
  if (s.format != "7z" && s.format != "zip" && s.format != "rar") s.format = "zip";
  // Trimmed before the empty test, so a server of nothing but spaces becomes the default.
  std::string server = trim_ws(s.server);
  if (server.empty()) server = kDefaultServer;
  while (!server.empty() && server.back() == '/') server.pop_back();
  s.server = std::move(server);
  // A path holding NUL names, to the system, only the part before it: a work folder made and
  // then removed there would take that folder and all it holds. Such a value counts as unset.
  std::string dropped;
  for (auto [key, value] : {std::pair<const char*, std::string*>{"temp_dir", &s.temp_dir}, {"rar_path", &s.rar_path}}) {
    if (!has_nul(*value)) continue;
    // With both paths dropped, the message names them as "temp_dir, rar_path".
    dropped += dropped.empty() ? key : std::string(", ") + key;
    value->clear();
  }
  if (!dropped.empty()) std::fprintf(stderr, "velantra: cài đặt %s chứa ký tự NUL, không dùng giá trị này\n", dropped.c_str());
}

int settings_field(std::string_view key) {
  for (size_t i = 0; i < kKeys.size(); ++i)
    if (kKeys[i] == key) return int(i);
  return -1;
}

Result<Settings> read_settings(const nlohmann::json& v) {
  json::ObjectReader r(v, "cfg");
  Settings d;
  Settings s;
  s.threads = r.u64("threads", false, d.threads);
  s.auto_threads = r.boolean("auto_threads", false, d.auto_threads);
  s.max_tasks = r.u64("max_tasks", false, d.max_tasks);
  s.chunk_mb = r.u64("chunk_mb", false, d.chunk_mb);
  s.auto_compress = r.boolean("auto_compress", false, d.auto_compress);
  s.format = r.str("format", false, d.format);
  s.level = r.u32("level", false, d.level);
  s.split_mb = r.u64("split_mb", false, d.split_mb);
  s.small_mb = r.u64("small_mb", false, d.small_mb);
  s.auto_pack_download = r.boolean("auto_pack_download", false, d.auto_pack_download);
  s.skip_dup = r.boolean("skip_dup", false, d.skip_dup);
  s.keep_tree = r.boolean("keep_tree", false, d.keep_tree);
  s.temp_dir = r.str("temp_dir", false, d.temp_dir);
  s.rar_path = r.str("rar_path", false, d.rar_path);
  s.server = r.str("server", false, d.server);
  s.check_update = r.boolean("check_update", false, d.check_update);
  // Checked once, after all the reads: a single bad member refuses the whole object, so a partly
  // read Settings never gets out.
  if (!r.ok()) return fail(r.error());
  return s;
}

Result<Settings> read_settings_text(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v) return fail(v.error());
  return read_settings(*v);
}

// ordered_json keeps insertion order, so the output follows the order of the assignments here.
nlohmann::ordered_json settings_json(const Settings& s) {
  nlohmann::ordered_json j;
  j["threads"] = s.threads;
  j["auto_threads"] = s.auto_threads;
  j["max_tasks"] = s.max_tasks;
  j["chunk_mb"] = s.chunk_mb;
  j["auto_compress"] = s.auto_compress;
  j["format"] = s.format;
  j["level"] = s.level;
  j["split_mb"] = s.split_mb;
  j["small_mb"] = s.small_mb;
  j["auto_pack_download"] = s.auto_pack_download;
  j["skip_dup"] = s.skip_dup;
  j["keep_tree"] = s.keep_tree;
  j["temp_dir"] = s.temp_dir;
  j["rar_path"] = s.rar_path;
  j["server"] = s.server;
  j["check_update"] = s.check_update;
  return j;
}

// With the replace handler, bytes that are not UTF-8 are written as U+FFFD; under the default
// handler dump would throw on them.
std::string write_settings(const Settings& s) {
  return settings_json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string write_settings_pretty(const Settings& s) {
  return settings_json(s).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vel
