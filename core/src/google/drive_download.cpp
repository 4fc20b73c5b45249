// An item's bytes, streamed to whoever writes them down.
#include <fmt/format.h>

#include "drive.h"
#include "google_text.h"

namespace vel::google {

// The id goes into the path unescaped, so check_id has to pass first. A non-empty export_mime
// selects the export endpoint, which converts the document; an empty one asks for the stored bytes
// with alt=media.
Result<std::string> drive_media_url(const GoogleClient& c, const std::string& id, const std::string& export_mime) {
  if (auto st = check_id(id); !st) return std::unexpected(st.error());
  if (!export_mime.empty())
    return fmt::format("{}/drive/v3/files/{}/export?mimeType={}", c.drive_base, id, pct_encode(export_mime));
  return fmt::format("{}/drive/v3/files/{}?alt=media&supportsAllDrives=true", c.drive_base, id);
}

Status drive_fetch(const GoogleClient& c, const std::string& url, std::chrono::seconds stall,
                   const std::function<bool(std::string_view)>& sink, bool* body_started) {
  bool started = false;
  auto res = send_with_retry(c, [&] {
    http::Request r;
    r.method = "GET";
    r.url = url;
    r.stall = stall;
    // The flag is raised before the sink runs, so a piece the sink turns down still counts as
    // started and rules out a retry.
    r.on_body = [&](std::string_view piece) {
      started = true;
      return sink(piece);
    };
    return r;
  }, [&] { return !started; });
  // Set ahead of every return below, so the caller learns on failure too whether the sink was
  // given bytes.
  if (body_started) *body_started = started;
  // Once bytes went to the sink a retry would hand it the same bytes again; the caller starts
  // the item over instead.
  if (!res) return std::unexpected(res.error());
  if (res->status < 200 || res->status > 299) return std::unexpected(fatal_reply(*res));
  // A 2xx whose body broke off is a failure, even though the sink may already hold part of it.
  if (!res->complete) return fail("Hết thời gian chờ khi tải");
  return {};
}

// The result points into a static table, so it stays valid and is not the caller's to free. Other
// types, such as application/pdf, give nullptr.
const DriveExport* drive_export_for(std::string_view mime) {
  static constexpr DriveExport kExports[] = {
      {"application/vnd.google-apps.document",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
      {"application/vnd.google-apps.spreadsheet", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
       "xlsx"},
      {"application/vnd.google-apps.presentation",
       "application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
      {"application/vnd.google-apps.drawing", "image/png", "png"},
  };
  for (const auto& e : kExports)
    if (e.google_mime == mime) return &e;
  return nullptr;
}

}  // namespace vel::google
