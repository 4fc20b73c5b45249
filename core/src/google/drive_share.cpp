// Permissions and the sharing state of Drive items.
#include <set>

#include <fmt/format.h>

#include "drive.h"
#include "google_text.h"
#include "text.h"

namespace vel::google {

using nlohmann::json;

namespace {

constexpr int kPermPagesMax = 100;

Result<json> call(const GoogleClient& c, const BuildFn& build) {
  auto res = send_with_retry(c, build);
  if (!res) return std::unexpected(res.error());
  return google_reply(*res);
}

std::string perms_url(const GoogleClient& c, const std::string& id) {
  return fmt::format("{}/drive/v3/files/{}/permissions", c.drive_base, id);
}

Error bad_role(const std::string& role) { return Error(fmt::format("Quyền không hợp lệ: {}", role)); }

bool holds_role(const std::vector<Perm>& perms, const std::string& email, const std::string& role) {
  const std::string want = lower_full(email);
  for (const auto& p : perms)
    if (p.type == "user" && p.role == role && lower_full(p.emailAddress) == want) return true;
  return false;
}

// An invitation made: a later send to the same address finds it there before itself.
void note_made(InviteNote& note, const std::string& email, const std::string& role) {
  if (note.held && !holds_role(*note.held, email, role))
    note.held->push_back(Perm{"", "user", role, email, "", ""});
}

}  // namespace

bool is_link_role(std::string_view role) { return role == "reader" || role == "commenter" || role == "writer"; }

Result<std::vector<Perm>> drive_list_perms(const GoogleClient& c, const std::string& id) {
  if (auto st = check_id(id); !st) return std::unexpected(st.error());
  std::vector<Perm> out;
  std::string token;
  std::set<std::string> seen;
  // Items on shared drives list their permissions a page at a time; every page counts, or an
  // anyone-with-link access on a later page would stay open unseen.
  for (int page = 0; page < kPermPagesMax; ++page) {
    std::string url = fmt::format("{}?fields=nextPageToken,{}&supportsAllDrives=true", perms_url(c, id), kPermFields);
    if (!token.empty()) url += "&pageToken=" + pct_encode(token);
    auto reply = call(c, [&] { return plain_request("GET", url); });
    if (!reply) return std::unexpected(reply.error());
    if (!reply->is_object()) return out;
    if (reply->contains("permissions")) {
      auto more = read_perm_list((*reply)["permissions"]);
      out.insert(out.end(), more.begin(), more.end());
    }
    auto next = reply->find("nextPageToken");
    token = (next != reply->end() && next->is_string()) ? next->get<std::string>() : std::string();
    if (token.empty()) return out;
    if (!seen.insert(token).second) return fail("Google trả lại cùng một trang danh sách quyền nhiều lần.");
  }
  return fail("Danh sách quyền chia sẻ quá dài.");
}

Status drive_delete_perm(const GoogleClient& c, const std::string& id, const std::string& pid) {
  if (auto st = check_id(id); !st) return st;
  if (auto st = check_id(pid); !st) return st;
  std::string url = fmt::format("{}/{}?supportsAllDrives=true", perms_url(c, id), pid);
  auto res = send_delete(c, url);
  if (!res) return std::unexpected(res.error());
  if (auto reply = google_reply(*res); !reply) return std::unexpected(reply.error());
  return {};
}

Status drive_update_perm(const GoogleClient& c, const std::string& id, const std::string& pid, const std::string& role) {
  if (!is_link_role(role)) return std::unexpected(bad_role(role));
  if (auto st = check_id(id); !st) return st;
  if (auto st = check_id(pid); !st) return st;
  std::string url = fmt::format("{}/{}?supportsAllDrives=true", perms_url(c, id), pid);
  json body = {{"role", role}};
  auto reply = call(c, [&] { return json_request("PATCH", url, body); });
  if (!reply) return std::unexpected(reply.error());
  return {};
}

Status drive_share_anyone(const GoogleClient& c, const std::string& id, const std::string& role,
                          std::vector<Perm>* listed) {
  if (!role.empty() && !is_link_role(role)) return std::unexpected(bad_role(role));
  auto perms = drive_list_perms(c, id);
  if (!perms) return std::unexpected(perms.error());
  if (listed) *listed = *perms;
  bool found = false;
  // Every anyone permission follows the request: removing link access must leave none behind.
  for (const auto& p : *perms) {
    if (p.type != "anyone") continue;
    found = true;
    if (role.empty()) {
      if (auto st = drive_delete_perm(c, id, p.id); !st) return st;
    } else if (p.role != role) {
      if (auto st = drive_update_perm(c, id, p.id, role); !st) return st;
    }
  }
  if (found || role.empty()) return {};
  json body = {{"allowFileDiscovery", false}, {"role", role}, {"type", "anyone"}};
  std::string url = perms_url(c, id) + "?supportsAllDrives=true";
  auto reply = call(c, [&] { return json_request("POST", url, body); });
  if (!reply) return std::unexpected(reply.error());
  return {};
}

Result<std::string> drive_open_link(const GoogleClient& c, const std::string& id) {
  auto item = drive_get(c, id);
  if (!item) return std::unexpected(item.error());
  if (!item->webViewLink.empty()) return item->webViewLink;
  return std::string(kDriveWebOrigin) + "/open?id=" + id;
}

Status drive_invite(const GoogleClient& c, const std::string& id, const std::string& email, const std::string& role,
                    bool notify, const std::string& message, InviteNote* note) {
  if (!is_link_role(role)) return std::unexpected(bad_role(role));
  if (auto st = check_id(id); !st) return st;
  InviteNote own;
  InviteNote& before = note ? *note : own;
  // With an e-mail, what the person held before the send is what tells a send carried out from one
  // that was not; without one, holding the role afterwards is all that was asked.
  if (notify && !before.held) {
    auto perms = drive_list_perms(c, id);
    if (!perms) return std::unexpected(perms.error());
    before.held = std::move(*perms);
  }
  std::string url = perms_url(c, id) + "?supportsAllDrives=true&sendNotificationEmail=" + (notify ? "true" : "false");
  if (notify && !message.empty()) url += "&emailMessage=" + pct_encode(message);
  json body = {{"emailAddress", email}, {"role", role}, {"type", "user"}};
  for (int sends = 1;; ++sends) {
    bool unsure = false;
    auto res = send_write(c, [&] { return json_request("POST", url, body); }, unsure);
    if (!unsure) {
      if (!res) return std::unexpected(res.error());
      auto reply = google_reply(*res);
      if (!reply) return std::unexpected(reply.error());
      note_made(before, email, role);
      return {};
    }
    // Sending it again could mail the person a second time: the item's permissions tell instead.
    auto perms = drive_list_perms(c, id);
    // A lost session is still told as one: the page must go back to sign-in.
    if (!perms && perms.error().is_auth_lost()) return std::unexpected(perms.error());
    if (!perms) return fail(kCutReplyText);
    if (holds_role(*perms, email, role)) {
      // A permission the person already held was there whether or not this send was carried out,
      // so it cannot say the e-mail went; and sending again could mail them twice.
      if (notify && holds_role(*before.held, email, role))
        return fail(fmt::format(fmt::runtime(kInviteUnsureText), email));
      note_made(before, email, role);
      return {};
    }
    // A server error ended its exchange, and the permissions show nothing made: sent again. A reply
    // that never came may stand for an exchange Google is still carrying out: told, not sent.
    if (!res || res->status < 500) return fail(kCutReplyText);
    if (sends >= RetryPolicy::kMaxAttempts) return std::unexpected(google_reply(*res).error());
    if (!c.wait(std::chrono::seconds(1LL << std::min(sends, 5)))) return fail(kCancelledText);
  }
}

Result<ShareInfo> fetch_share_info(const GoogleClient& c, const std::string& id) {
  if (auto st = check_id(id); !st) return std::unexpected(st.error());
  std::string url = fmt::format(
      "{}/drive/v3/files/{}?fields=id,name,mimeType,webViewLink,copyRequiresWriterPermission,capabilities(canShare),{}"
      "&supportsAllDrives=true",
      c.drive_base, id, kPermFields);
  auto reply = call(c, [&] { return plain_request("GET", url); });
  if (!reply) return std::unexpected(reply.error());
  ShareInfo s;
  s.id = id;
  const json& r = *reply;
  if (r.is_object()) {
    if (r.contains("name") && r["name"].is_string()) s.name = r["name"];
    if (r.contains("webViewLink") && r["webViewLink"].is_string()) s.link = r["webViewLink"];
    s.restrict = r.contains("copyRequiresWriterPermission") && r["copyRequiresWriterPermission"] == true;
    if (r.contains("capabilities") && r["capabilities"].is_object() && r["capabilities"].contains("canShare") &&
        r["capabilities"]["canShare"] == false)
      s.can_share = false;
    if (r.contains("permissions")) s.perms = read_perm_list(r["permissions"]);
  }
  if (s.perms.empty()) {
    // A failed listing must not pass for "not shared": the user would think no one has access.
    auto listed = drive_list_perms(c, id);
    if (!listed) return std::unexpected(listed.error());
    s.perms = std::move(*listed);
  }
  for (const auto& p : s.perms)
    if (p.type == "anyone") {
      s.anyone = p.role;
      break;
    }
  return s;
}

}  // namespace vel::google
