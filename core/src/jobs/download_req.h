#pragma once
// The request of a download as the page sends it: picked Drive items of one account, the local
// folder, and whether (and how) to gather the files into one archive.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"

namespace vel {

struct DlPick {
  std::string id, name;
  std::string mime;  // empty: the job fetches the item's metadata
};

struct DlReq {
  std::string k;
  std::vector<DlPick> items;
  std::string out;   // used exactly as given
  std::string mode;  // "none", "all", anything else: small files only
  std::string fmt;   // "7z", anything else: zip
  uint32_t level = 0;
  uint64_t small_mb = 0;
  std::string name;  // archive base name; empty: derived
};

// Strict readers ("DlReq", "DlPick" in their errors).
Result<DlPick> read_dl_pick(const nlohmann::json& v);
Result<DlReq> read_dl_req(const nlohmann::json& v);

// The first pick's name, then " và {} mục khác" for the others.
std::string download_title(const std::vector<DlPick>& items);

}  // namespace vel
