#pragma once
// Fetching the installer to disk with progress, and its digest.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "client.h"
#include "error.h"
#include "rt/clock.h"

namespace vel::update {

// When a download reports its progress: the first chunk always, then at most every 200 ms, and
// at once when the announced total is reached.
class ProgressGate {
 public:
  explicit ProgressGate(rt::SteadyTime start) : last_(start - std::chrono::seconds(1)) {}
  // Whether to report now; a report moves the 200 ms window.
  bool due(rt::SteadyTime now, uint64_t done, uint64_t total);

 private:
  std::mutex mu_;
  rt::SteadyTime last_;
};

// What an installer may grow to when neither the manifest nor the server gives its size.
inline constexpr uint64_t kInstallerMaxBytes = uint64_t(4) << 30;

struct Download {
  std::string url;
  std::filesystem::path part;  // replaced, never appended to
  // The manifest's size, 0 when it gives none. It is what the digest was made over, so it wins
  // over the server's length: a body that differs from it could never pass the check.
  uint64_t size = 0;
  // The bound of a download with no size from the manifest and no length from the server.
  uint64_t max_bytes = kInstallerMaxBytes;
  // No byte for this long ends the download; zero: wait for ever.
  std::chrono::seconds stall{60};
  // Progress (done, total), asked of the gate for each chunk.
  std::function<void(uint64_t done, uint64_t total)> report;
};

// Streams the body into `part`. Fails with the texts the user sees: "Không tải được bộ cài: {}"
// before an answer, "Trang tải báo lỗi {} khi tải bộ cài", "Rớt mạng khi tải bộ cài: {}" once the
// body flows, or the system's text for the file. A body bigger than it may be never fills the
// disk: a length that differs from the manifest's size fails before the part file is made, and
// a body that outgrows its bound (the manifest's size, else the length, else `max_bytes`) ends
// the download at once and its part file is removed.
Status download_installer(const http::Client& client, const Download& d, ProgressGate& gate);

// SHA-256 of a file as 64 lower-case hexadecimal digits, read in 64 KiB blocks.
Result<std::string> hash_file_sha256(const std::filesystem::path& p);

}  // namespace vel::update
