#pragma once
// Where an upload or a sync pair goes: a Drive folder, Google Photos, or a NAS folder.
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "error.h"

namespace vel {

struct DestDrive {
  std::string k, id, path;
  bool operator==(const DestDrive&) const = default;
};
struct DestPhotos {
  std::string k, album, title;
  bool operator==(const DestPhotos&) const = default;
};
struct DestNas {
  std::string path;
  bool operator==(const DestNas&) const = default;
};
using Dest = std::variant<DestDrive, DestPhotos, DestNas>;

// From a parsed value (command arguments). Duplicate keys cannot be seen in a parsed value; the
// command layer parses arguments with duplicate detection before they get here.
Result<Dest> read_dest(const nlohmann::json& v);
// From JSON text (sync.json at start-up): a key given twice fails.
Result<Dest> read_dest_tagged(std::string_view text);

nlohmann::ordered_json dest_json(const Dest& d);
std::string dest_label(const Dest& d);

}  // namespace vel
