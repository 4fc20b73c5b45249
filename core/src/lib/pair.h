#pragma once
// One sync pair as stored in sync.json and shown by sync_list.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dest.h"
#include "error.h"

namespace vel {

struct Pair {
  std::string id, name, local;
  Dest dest;
  std::string mode;
  bool del = false;
  uint32_t every = 0;
  bool on = true;
  int64_t last = 0;
  std::string msg;
};

// From a parsed argument (sync_save); `dest` by read_dest.
Result<Pair> read_pair(const nlohmann::json& v);
// sync.json: a JSON array of pairs; any bad element fails the whole read. Keys given twice fail.
Result<std::vector<Pair>> read_pairs_text(std::string_view text);

nlohmann::ordered_json pair_json(const Pair& p);
std::string write_pairs_pretty(const std::vector<Pair>& pairs);

}  // namespace vel
