// An item's bytes, streamed to whoever writes them down.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "drive.h"
#include "google_text.h"

namespace vel::google {

Result<std::string> drive_media_url(const GoogleClient& c, const std::string& id, const std::string& export_mime) {
  if (auto st = check_id(id); !st) return std::unexpected(st.error());
  if (!export_mime.empty())
    return fmt::format("{}/drive/v3/files/{}/export?mimeType={}", c.drive_base, id, pct_encode(export_mime));
  return fmt::format("{}/drive/v3/files/{}?alt=media&supportsAllDrives=true", c.drive_base, id);
}

Status drive_fetch(const GoogleClient& c, const std::string& url, std::chrono::seconds timeout,
                   const std::function<bool(std::string_view)>& sink, bool* body_started) {
  bool started = false;
  auto res = send_with_retry(c, [&] {
    http::Request r;
    r.method = "GET";
    r.url = url;
    r.timeout = timeout;
    r.on_body = [&](std::string_view piece) {
      started = true;
      return sink(piece);
    };
    return r;
  }, [&] { return !started; });
  if (body_started) *body_started = started;
  // Once bytes went to the sink a retry would hand it the same bytes again; the caller starts
  // the item over instead.
  if (!res) return std::unexpected(res.error());
  if (res->status < 200 || res->status > 299) return std::unexpected(fatal_reply(*res));
  if (!res->complete) return fail("Hết thời gian chờ khi tải");
  return {};
}

Status drive_download_file(const GoogleClient& c, const std::string& url, const std::filesystem::path& target,
                           std::chrono::seconds timeout, const std::function<void(uint64_t)>& on_bytes) {
  std::FILE* f = nullptr;
  int write_err = 0;
  auto sink = [&](std::string_view piece) {
    if (!f) {
      f = std::fopen(target.c_str(), "wb");
      if (!f) {
        write_err = errno;
        return false;
      }
    }
    if (std::fwrite(piece.data(), 1, piece.size(), f) != piece.size()) {
      write_err = errno;
      return false;
    }
    if (on_bytes) on_bytes(piece.size());
    return true;
  };
  auto st = drive_fetch(c, url, timeout, sink);
  if (st && !f) {
    // An empty body still makes an (empty) file.
    f = std::fopen(target.c_str(), "wb");
    if (!f) write_err = errno;
  }
  bool closed_ok = true;
  if (f) closed_ok = std::fclose(f) == 0;
  if (write_err) return fail(fmt::format("{} (os error {})", std::strerror(write_err), write_err));
  if (!st) return st;
  if (!closed_ok) return fail(fmt::format("{} (os error {})", std::strerror(errno), errno));
  return {};
}

}  // namespace vel::google
