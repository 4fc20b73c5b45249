#pragma once
// The user's settings: sixteen members, read from cfg.json, repaired (never refused) by
// normalize_config, written back whole by cfg_set.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "error.h"

namespace vel {

// The maker's service. A build may set another through VEL_DEFAULT_SERVER.
#ifndef VEL_DEFAULT_SERVER
#define VEL_DEFAULT_SERVER "https://marbeck.vn"
#endif
inline constexpr const char* kDefaultServer = VEL_DEFAULT_SERVER;

struct Settings {
  uint64_t threads = 8;
  bool auto_threads = true;
  uint64_t max_tasks = 3;
  uint64_t chunk_mb = 32;
  bool auto_compress = false;
  std::string format = "zip";
  uint32_t level = 5;
  uint64_t split_mb = 1024;
  uint64_t small_mb = 20;
  bool auto_pack_download = true;
  bool skip_dup = true;
  bool keep_tree = true;
  std::string temp_dir;
  std::string rar_path;
  std::string server = kDefaultServer;
  bool check_update = true;

  bool operator==(const Settings&) const = default;
};

Settings config_defaults();
void normalize_config(Settings& s);
// Member number 0..15 in declaration order, or -1 for a key the record does not know.
int settings_field(std::string_view key);

// Strict readers: a known member of the wrong type, or (in text) given twice, fails the whole read.
Result<Settings> read_settings(const nlohmann::json& v);
Result<Settings> read_settings_text(std::string_view text);

nlohmann::ordered_json settings_json(const Settings& s);
std::string write_settings(const Settings& s);         // compact
std::string write_settings_pretty(const Settings& s);  // cfg.json

}  // namespace vel
