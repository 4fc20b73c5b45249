#pragma once
// What one sync pair remembers between passes: the paths found in step on both sides, the photos
// already added to Google Photos, and the album the pair created there. One small JSON file per
// pair in the data folder's "sync" folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace vel {

// A batch of photos sent into an album whose reply never told what it made, and that the album
// could not settle then (Google out of reach): the next pass settles it from the album before it
// sends anything, so none of it is sent twice.
struct UnsettledBatch {
  std::string album;
  uint64_t count = 0;              // the album's item count read just before the batch went out
  std::vector<std::string> keys;   // the batch's sent_key values, in batch order
  std::vector<std::string> names;  // the batch's file names, in the same order
  bool operator==(const UnsettledBatch&) const = default;
};

struct State {
  std::vector<std::string> both;  // relative paths equal on both sides after the last pass
  std::vector<std::string> sent;  // sent_key of each photo or video sent, oldest first
  std::string album;              // the album a pass created, or empty
  // Where the pair's local and NAS folders led when the person saved it (links followed), empty
  // until known: a pass whose folder now leads elsewhere does not run.
  std::string real_local = {};
  std::string real_nas = {};
  // The same paths' exact bytes in hex: a path that is not UTF-8 comes back from the texts above
  // with U+FFFD, and two such paths would compare alike. Empty in files written before them.
  std::string real_local_hex = {};
  std::string real_nas_hex = {};
  // The folders below each side that were mount points at the last pass, each the hex of its real
  // bytes below the folder ("" for the folder itself): a share or stick unmounted there since must
  // not read as files deleted.
  std::vector<std::string> mounts_local = {};
  std::vector<std::string> mounts_nas = {};
  // Absent in files written before it, and whenever no batch waits to be settled.
  std::optional<UnsettledBatch> unsettled = {};
  bool operator==(const State&) const = default;
};

inline constexpr size_t kSentMax = 200000;

// "{rel}|{size}|{mtime}": a file moved, resized or touched counts as new.
std::string sent_key(std::string_view rel, uint64_t size, uint64_t mtime);

// sync/<sanitized pair id>.json
std::filesystem::path state_path(const std::filesystem::path& sync_dir, std::string_view pair_id);

// A missing, unreadable or invalid file gives the empty state: nothing of a bad file is used.
State load_state(const std::filesystem::path& path);

// Only the real paths, read from the file's head where the writer puts them (a pass starts by
// them and must not wait for a list of thousands of paths); the whole file when they do not fit.
State load_real_paths(const std::filesystem::path& path);

// Before a pass writes its state over the file: the real paths the file holds now (a save made
// while the pass ran) replace the pass's own; where it holds none, the pass's stay, and where it
// holds the same path without its bytes, the pass's bytes stay with it. When those
// lead elsewhere than the folders the pass held, what the pass found there (`both`, the mount
// points) describes other folders and is not kept.
void keep_recorded_real_paths(const std::filesystem::path& path, State& s);

// Records `raw` (a real path as the system gives it; empty: unknown) into a side's text and hex.
void set_real_path(std::string& text, std::string& hex, const std::string& raw);
// Whether a recorded real path (text and hex) names the path `raw`: by its bytes when the hex is
// there, else (a file written before it) as shown.
bool real_path_is(const std::string& text, const std::string& hex, const std::string& raw);
// Whether two recorded real paths name one path, by the same rule.
bool same_real_path(const std::string& text_a, const std::string& hex_a, const std::string& text_b,
                    const std::string& hex_b);

// Whether `real` (what realpath gives) is the path `stored` itself, reached through no link (nor
// ".."): the only folder a pair with no recorded real path is taken to mean.
bool is_real_path_of(const std::filesystem::path& stored, const std::filesystem::path& real);

// Lower-case hex of bytes, and back (nothing for what is not such hex).
std::string to_hex(std::string_view bytes);
std::optional<std::string> from_hex(std::string_view hex);

// Compact JSON, keys real_local, real_nas, real_local_hex, real_nas_hex, mounts_local, mounts_nas
// (each when known, first), both, sent, album, then unsettled (an object of album, count, keys
// and names) when a batch waits; non-ASCII written as UTF-8.
std::string pair_state_json(const State& s);

// Written whole or not at all, so a crash mid-write never costs the pair its memory.
Status save_state(const std::filesystem::path& path, const State& s);

// Drops keys until at most kSentMax remain: first, oldest first, the keys for which `listed` is
// false (files no longer there), then the oldest. Dropping the key of a file still present
// would send it again.
void cap_sent(std::vector<std::string>& sent, const std::function<bool(const std::string&)>& listed = {});

}  // namespace vel
