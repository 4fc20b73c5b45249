#pragma once
// The update check: the maker's manifest app.json in the download folder "{base}/velantra-app/",
// compared with the running version.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client.h"
#include "error.h"

namespace vel::update {

struct UpdateInfo {
  std::string v;      // the published version, trimmed
  std::string cur;    // the running version
  std::string date;
  std::string notes;
  bool newer = false;
  std::string url;    // page + the installer path
  std::string file;   // the installer path after its last "/"
  uint64_t size = 0;
  std::string sha256; // lower case, as the manifest gives it
  std::string page;   // "{base}/velantra-app/"
};

// "1.2.0" -> [1, 2, 0]; a leading lower-case "v" and a "-" or "+" suffix are ignored; a piece
// that is not all digits, or does not fit, counts 0.
std::vector<uint64_t> parse_version(std::string_view text);
// Whether a is later than b, the shorter list padded with zeros.
bool version_newer(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b);

inline constexpr std::chrono::milliseconds kManifestLimit{20000};

// Reads the manifest for the running version and operating-system name ("macos", "windows";
// any other name gets no installer entry). Only https is spoken, or http to a loopback address:
// whoever could change the manifest in transit could hand us their own installer and digest.
Result<UpdateInfo> fetch_update_info(const std::string& server, const std::string& running,
                                     const std::string& os_name, const http::Client& client,
                                     std::chrono::milliseconds limit = kManifestLimit);

// The reply of upd_check: keys in the record's order, compact.
std::string write_update_info(const UpdateInfo& u);

// Fails with "Không kết nối được trang tải: địa chỉ {} không dùng https" unless the address is
// https, or http to a loopback address (the stand-in servers of the tests).
Status check_download_address(const std::string& url);

}  // namespace vel::update
