#pragma once
// One file to put into an archive: where its bytes are and the name it gets inside.
#include <cstdint>
#include <filesystem>
#include <string>

namespace vel {

struct ArchiveItem {
  std::filesystem::path src;  // read when the entry is written, not before
  std::string rel;            // the entry's name, "/"-separated, stored unchanged
  uint64_t size = 0;          // as listed; the writers go by the bytes they actually read
  int64_t mtime = 0;          // Unix seconds as listed (the zip writers store this one)
};

}  // namespace vel
