#pragma once
// The request of an upload as the page sends it: what to send, where, whether to pack it first,
// and which link role to give to what it made.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dest.h"
#include "error.h"

namespace vel {

struct Pack {
  std::string fmt;       // "rar", "7z", anything else: zip
  uint32_t level = 0;
  uint64_t split_mb = 0;  // 0: no volumes
  std::string name;       // empty: the pack step chooses
  bool raw = false;       // volumes of the chosen files themselves, no archive
};

struct UpReq {
  std::vector<std::string> paths;
  Dest dest;
  std::optional<Pack> pack;
  std::string share;
};

// Strict readers: a required key missing, a known key of the wrong type, fails; unknown keys are
// skipped. A `pack` of null is no packing.
Result<Pack> read_pack(const nlohmann::json& v);
Result<UpReq> read_up_req(const nlohmann::json& v);

// The task title: the last name of the first path, then " và {} mục khác" for the others.
std::string upload_title(const std::vector<std::string>& paths);

// The worker limit and automatic flag of a new upload: an explicit count above 0 wins (at most
// 32, automatic off); otherwise the settings decide.
struct WorkerLimit {
  uint64_t limit;
  bool auto_threads;
};
WorkerLimit upload_worker_limit(std::optional<uint64_t> threads, uint64_t setting_threads, bool setting_auto);

}  // namespace vel
