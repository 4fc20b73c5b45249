// Listing and single-item operations of Drive.
#include <algorithm>
#include <deque>
#include <set>

#include <fmt/format.h>

#include "drive.h"
#include "google_text.h"

namespace vel::google {

using nlohmann::json;

namespace {

std::string files_url(const GoogleClient& c) { return c.drive_base + "/drive/v3/files"; }

Result<json> call(const GoogleClient& c, const BuildFn& build) {
  auto res = send_with_retry(c, build);
  if (!res) return std::unexpected(res.error());
  return google_reply(*res);
}

}  // namespace

Result<std::vector<Item>> drive_list(const GoogleClient& c, const std::string& q, const std::string& order_by,
                                     uint64_t max) {
  const std::string fields = std::string("nextPageToken,files(") + kItemFields + ")";
  const uint64_t page = max == 0 ? 1 : std::min<uint64_t>(max, 1000);
  std::vector<Item> items;
  std::string token;
  std::set<std::string> seen_tokens;
  // Pages may come back short, even empty, with a next token; but a server that keeps sending
  // empty pages with fresh tokens would hold the listing for ever.
  int empty_in_row = 0;
  while (true) {
    std::string url = fmt::format(
        "{}?q={}&fields={}&pageSize={}&supportsAllDrives=true&includeItemsFromAllDrives=true&orderBy={}", files_url(c),
        pct_encode(q), pct_encode(fields), page, pct_encode(order_by));
    if (!token.empty()) url += "&pageToken=" + pct_encode(token);
    auto reply = call(c, [&] { return plain_request("GET", url); });
    if (!reply) return std::unexpected(reply.error());
    // A 2xx reply without a list is no empty folder: showing it as one would hide the items.
    if (!reply->is_object() || !reply->contains("files") || !(*reply)["files"].is_array())
      return fail("Google trả về danh sách tệp không hợp lệ.");
    for (const auto& e : (*reply)["files"])
      if (auto it = read_item(e)) items.push_back(std::move(*it));
    empty_in_row = (*reply)["files"].empty() ? empty_in_row + 1 : 0;
    if (empty_in_row >= kEmptyPagesMax) return fail("Google trả về quá nhiều trang danh sách rỗng liên tiếp.");
    auto next = reply->find("nextPageToken");
    token = (next != reply->end() && next->is_string()) ? next->get<std::string>() : std::string();
    if (token.empty() || items.size() >= max) break;
    if (!seen_tokens.insert(token).second) return fail("Google trả lại cùng một trang danh sách nhiều lần.");
  }
  if (items.size() > max) items.resize(max);
  return items;
}

Result<std::vector<Item>> drive_list_children(const GoogleClient& c, const std::string& folder_id, bool folders_only,
                                              uint64_t max) {
  std::string q = "'" + drive_q_escape(folder_id) + "' in parents and trashed=false";
  if (folders_only) q += fmt::format(" and mimeType='{}'", kFolderMime);
  return drive_list(c, q, "folder,name", max);
}

namespace {

bool is_2xx(long status) { return status >= 200 && status <= 299; }

std::optional<std::string> reply_id(const json& reply) {
  if (reply.is_object() && reply.contains("id") && reply["id"].is_string()) return reply["id"].get<std::string>();
  return std::nullopt;
}

// How a create that carried a generated id was answered when its reply named no item.
enum class Unread { Conflict, NoId, Cut };

// The item that holds the generated id a create or copy carried: the one it made, read back.
// `failed`: the text when Drive says it made nothing.
Result<std::string> item_of_id(const GoogleClient& c, const std::string& id, bool folder, Unread why,
                               const std::string& failed) {
  auto item = drive_get(c, id);
  if (!item) {
    if (item.error().is_auth_lost()) return std::unexpected(item.error());
    if (why == Unread::Cut) return fail(kCutReplyText);
    if (item.error().is_fatal()) return why == Unread::Conflict ? fail_fatal(failed) : fail(failed);
    return std::unexpected(item.error());
  }
  if (item->is_folder() != folder) return fail_fatal(failed);
  return id;
}

// One POST that makes an item, carrying a generated id while the pool gives one: the scheme may
// send it again safely, since a second send meets 409 and the item of the id is the one made.
// None when the create is to go without an id (the pool has none, or Drive would not take them).
Result<std::optional<std::string>> make_with_id(const GoogleClient& c, const std::string& url, json body,
                                                DriveIdPool* ids, bool folder, const std::string& failed) {
  if (!ids) return std::optional<std::string>();
  auto id = ids->take(c);
  int refusals = 0;
  while (id && *id) {
    body["id"] = **id;
    auto res = send_with_retry(c, [&] { return json_request("POST", url, body); });
    if (!res) return std::unexpected(res.error());
    if (id_not_usable(res->status, res->body)) {
      id = ids->after_unusable(c, refusals);
      continue;
    }
    std::optional<Unread> why;
    if (res->status == 409) why = Unread::Conflict;
    else if (is_2xx(res->status) && !res->complete) why = Unread::Cut;
    if (!why) {
      auto reply = google_reply(*res);
      if (!reply) return std::unexpected(reply.error());
      if (auto made = reply_id(*reply)) return made;
      why = Unread::NoId;
    }
    auto held = item_of_id(c, **id, folder, *why, failed);
    if (!held) return std::unexpected(held.error());
    return std::optional<std::string>(*held);
  }
  if (!id) return std::unexpected(id.error());
  return std::optional<std::string>();
}

// A folder create without an id: what the parent holds under the name is noted first, and a send
// whose reply never came, or came cut, is settled by one listing before anything is sent again.
Result<std::string> create_folder_listed(const GoogleClient& c, const std::string& url, const json& body,
                                         const std::string& name, const std::string& parent) {
  const std::string q = fmt::format("name='{}' and '{}' in parents and trashed=false and mimeType='{}'",
                                    drive_q_escape(name), drive_q_escape(parent), kFolderMime);
  auto named = [&]() -> Result<std::vector<std::string>> {
    auto listed = drive_list(c, q, "createdTime", kChildrenMax);
    if (!listed) return std::unexpected(listed.error());
    std::vector<std::string> out;
    for (const auto& it : *listed)
      if (it.is_folder() && it.name == name) out.push_back(it.id);
    return out;
  };
  auto noted = named();
  if (!noted) return std::unexpected(noted.error());
  const std::set<std::string> before(noted->begin(), noted->end());
  auto made_since = [&]() -> Result<std::optional<std::string>> {
    auto now = named();
    if (!now) return std::unexpected(now.error());
    for (const auto& id : *now)
      if (!before.contains(id)) return std::optional<std::string>(id);
    return std::optional<std::string>();
  };
  for (int sends = 1;; ++sends) {
    // A server error may come after the folder was made: like a reply that never came, it is
    // settled by the listing, never by sending again at once.
    bool unsure = false;
    auto res = send_write(c, [&] { return json_request("POST", url, body); }, unsure);
    if (!res && !unsure) return std::unexpected(res.error());
    if (res && !is_2xx(res->status) && !unsure) {
      auto reply = google_reply(*res);
      return std::unexpected(reply.error());
    }
    if (res && res->complete && is_2xx(res->status)) {
      auto reply = google_reply(*res);
      if (reply)
        if (auto made = reply_id(*reply)) return *made;
    }
    auto found = made_since();
    if (found && *found) return **found;
    // A 2xx said Drive made it: sending again would make a second one.
    if (res && is_2xx(res->status))
      return fail(res->complete ? fmt::format("Không tạo được thư mục {}", name) : std::string(kCutReplyText));
    if (!found) {
      if (found.error().is_auth_lost()) return std::unexpected(found.error());
      return fail(kCutReplyText);
    }
    if (sends >= RetryPolicy::kMaxAttempts) {
      if (res) return std::unexpected(google_reply(*res).error());
      return fail(fmt::format("Lỗi mạng: {}", res.error().message()));
    }
    if (!c.wait(std::chrono::seconds(1LL << std::min(sends, 5)))) return fail(kCancelledText);
  }
}

}  // namespace

Result<std::string> drive_create_folder(const GoogleClient& c, const std::string& name, const std::string& parent,
                                        DriveIdPool* ids) {
  json body = {{"mimeType", kFolderMime}, {"name", name}, {"parents", json::array({parent})}};
  std::string url = files_url(c) + "?fields=id&supportsAllDrives=true";
  auto made = make_with_id(c, url, body, ids, true, fmt::format("Không tạo được thư mục {}", name));
  if (!made) return std::unexpected(made.error());
  if (*made) return **made;
  return create_folder_listed(c, url, body, name, parent);
}

Result<Item> drive_get(const GoogleClient& c, const std::string& id) {
  if (auto st = check_id(id); !st) return std::unexpected(st.error());
  std::string url = fmt::format("{}/{}?fields={}&supportsAllDrives=true", files_url(c), id, pct_encode(kItemFields));
  auto reply = call(c, [&] { return plain_request("GET", url); });
  if (!reply) return std::unexpected(reply.error());
  return read_item(*reply);
}

namespace {

std::string joined_ids(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
  return out;
}

// The reply to a change broke off after its head: Drive took the request and may have made the
// change, and sending it again is no answer. The item is read again instead; when it shows every
// change asked for, that reading is the answer, as the whole reply would have been.
Result<Item> confirm_update(const GoogleClient& c, const std::string& id, const json& body, const ParentChange& change) {
  std::string fields = kItemFields;
  if (body.is_object())
    for (const auto& [key, value] : body.items()) fields += "," + key;
  // `trashed` also holds for an item whose folder is in the trash: what the update set is the
  // item's own mark.
  const bool trash_mark = body.is_object() && body.contains("trashed");
  if (trash_mark) fields += ",explicitlyTrashed";
  const auto& [added, removed] = change;
  if (!added.empty() || !removed.empty()) fields += ",parents";
  std::string url = fmt::format("{}/{}?fields={}&supportsAllDrives=true", files_url(c), id, pct_encode(fields));
  auto reply = call(c, [&] { return plain_request("GET", url); });
  // A lost session is still told as one: the page must go back to sign-in.
  if (!reply && reply.error().is_auth_lost()) return std::unexpected(reply.error());
  if (!reply || !reply->is_object()) return fail(kCutReplyText);
  if (body.is_object())
    for (const auto& [key, value] : body.items()) {
      auto it = reply->find(key == "trashed" && trash_mark ? "explicitlyTrashed" : key);
      if (it == reply->end() || *it != value) return fail(kCutReplyText);
    }
  if (!added.empty() || !removed.empty()) {
    auto parents = reply->find("parents");
    if (parents == reply->end() || !parents->is_array()) return fail(kCutReplyText);
    auto holds = [&](const std::string& p) { return std::find(parents->begin(), parents->end(), json(p)) != parents->end(); };
    for (const auto& p : added)
      if (!holds(p)) return fail(kCutReplyText);
    for (const auto& p : removed)
      if (holds(p) && std::find(added.begin(), added.end(), p) == added.end()) return fail(kCutReplyText);
  }
  auto item = read_item(*reply);
  if (!item) return fail(kCutReplyText);
  return item;
}

}  // namespace

Result<Item> drive_update_file(const GoogleClient& c, const std::string& id, const json& body, const ParentChange& parents) {
  if (auto st = check_id(id); !st) return std::unexpected(st.error());
  std::string extra;
  if (!parents.add.empty() || !parents.remove.empty())
    extra = fmt::format("&addParents={}&removeParents={}", pct_encode(joined_ids(parents.add)),
                        pct_encode(joined_ids(parents.remove)));
  std::string url = fmt::format("{}/{}?supportsAllDrives=true&fields={}{}", files_url(c), id, pct_encode(kItemFields), extra);
  auto res = send_with_retry(c, [&] { return json_request("PATCH", url, body); });
  if (!res) return std::unexpected(res.error());
  if (!res->complete && res->status >= 200 && res->status <= 299) return confirm_update(c, id, body, parents);
  auto reply = google_reply(*res);
  if (!reply) return std::unexpected(reply.error());
  return read_item(*reply);
}

Result<bool> drive_folder_present(const GoogleClient& c, const std::string& id) {
  if (auto st = check_id(id); !st) return std::unexpected(st.error());
  std::string url = fmt::format("{}/{}?fields=id%2Ctrashed&supportsAllDrives=true", files_url(c), id);
  auto res = send_with_retry(c, [&] { return plain_request("GET", url); });
  if (!res) return std::unexpected(res.error());
  if (res->status == 404) return false;
  auto reply = google_reply(*res);
  if (!reply) return std::unexpected(reply.error());
  const auto trashed = reply->is_object() ? reply->find("trashed") : reply->end();
  return !(reply->is_object() && trashed != reply->end() && trashed->is_boolean() && trashed->get<bool>());
}

Status drive_set_trashed(const GoogleClient& c, const std::string& id) {
  if (auto st = check_id(id); !st) return st;
  std::string url = fmt::format("{}/{}?supportsAllDrives=true", files_url(c), id);
  json body = {{"trashed", true}};
  auto reply = call(c, [&] { return json_request("PATCH", url, body); });
  if (!reply) return std::unexpected(reply.error());
  return {};
}

Result<std::vector<std::string>> drive_parents(const GoogleClient& c, const std::string& id) {
  if (auto st = check_id(id); !st) return std::unexpected(st.error());
  std::string url = fmt::format("{}/{}?fields=parents&supportsAllDrives=true", files_url(c), id);
  auto reply = call(c, [&] { return plain_request("GET", url); });
  if (!reply) return std::unexpected(reply.error());
  std::vector<std::string> out;
  if (reply->is_object() && reply->contains("parents") && (*reply)["parents"].is_array())
    for (const auto& p : (*reply)["parents"])
      if (p.is_string()) out.push_back(p.get<std::string>());
  return out;
}

Status drive_delete(const GoogleClient& c, const std::string& id) {
  if (auto st = check_id(id); !st) return st;
  std::string url = fmt::format("{}/{}?supportsAllDrives=true", files_url(c), id);
  auto res = send_delete(c, url);
  if (!res) return std::unexpected(res.error());
  if (auto reply = google_reply(*res); !reply) return std::unexpected(reply.error());
  return {};
}

Status drive_empty_trash(const GoogleClient& c) {
  std::string url = files_url(c) + "/trash";
  auto reply = call(c, [&] { return plain_request("DELETE", url); });
  if (!reply) return std::unexpected(reply.error());
  return {};
}

Result<std::pair<uint64_t, uint64_t>> drive_quota(const GoogleClient& c) {
  std::string url = c.drive_base + "/drive/v3/about?fields=storageQuota(limit,usage)";
  auto reply = call(c, [&] { return plain_request("GET", url); });
  if (!reply) return std::unexpected(reply.error());
  uint64_t usage = 0, limit = 0;
  if (reply->is_object() && reply->contains("storageQuota") && (*reply)["storageQuota"].is_object()) {
    const json& q = (*reply)["storageQuota"];
    if (q.contains("usage")) usage = lenient_u64(q["usage"]);
    if (q.contains("limit")) limit = lenient_u64(q["limit"]);
  }
  return std::pair{usage, limit};
}

Result<bool> is_inside_folder(const GoogleClient& c, const std::string& target, const std::vector<std::string>& ids) {
  std::deque<std::string> todo{target};
  std::set<std::string> visited;
  int rounds = 0;
  while (!todo.empty()) {
    std::string cur = std::move(todo.front());
    todo.pop_front();
    if (std::find(ids.begin(), ids.end(), cur) != ids.end()) return true;
    if (cur == "root" || !visited.insert(cur).second) continue;
    // A chain we cannot finish walking might still end in one of the ids; refusing is the
    // only answer that can never put a folder inside itself.
    if (++rounds > kAncestryRounds) return true;
    auto parents = drive_parents(c, cur);
    if (!parents) return std::unexpected(parents.error());
    for (auto& p : *parents) todo.push_back(std::move(p));
  }
  return false;
}

namespace {

// A file copy without an id of ours: nothing tells a copy of this request from another, so the
// target's items of the name are noted first, and a send that may have been carried out (its
// reply lost, cut or answered by a server error) is settled by listing them again before anything
// is sent again. True when the copy is made; false when it may be, and no one can tell.
Result<bool> copy_listed(const GoogleClient& c, const Item& item, const std::string& url, const json& body,
                         const std::string& target, const std::string& name, const std::string& failed) {
  const std::string q =
      fmt::format("name='{}' and '{}' in parents and trashed=false", drive_q_escape(name), drive_q_escape(target));
  auto named = [&]() -> Result<std::set<std::string>> {
    auto listed = drive_list(c, q, "createdTime", kChildrenMax);
    if (!listed) return std::unexpected(listed.error());
    std::set<std::string> out;
    for (const auto& it : *listed)
      if (it.name == name && it.mimeType == item.mimeType) out.insert(it.id);
    return out;
  };
  auto before = named();
  if (!before) return std::unexpected(before.error());
  for (int sends = 1;; ++sends) {
    bool unsure = false;
    auto res = send_write(c, [&] { return json_request("POST", url, body); }, unsure);
    if (!unsure) {
      if (!res) return std::unexpected(res.error());
      auto reply = google_reply(*res);
      if (!reply) return std::unexpected(reply.error());
      if (reply_id(*reply)) return true;
      return fail(failed);
    }
    auto now = named();
    if (!now) {
      if (now.error().is_auth_lost()) return std::unexpected(now.error());
      return false;
    }
    for (const auto& id : *now)
      if (!before->contains(id)) return true;
    // Only a server error that the listing shows nothing of is sent again: a reply that never came
    // (or a 2xx cut short) may stand for a copy Drive is still making, which a listing need not
    // show yet, and a second send would make a second copy.
    if (!res || res->status < 500) return false;
    if (sends >= RetryPolicy::kMaxAttempts) return false;
    if (!c.wait(std::chrono::seconds(1LL << std::min(sends, 5)))) return fail(kCancelledText);
  }
}

// `path` holds the ids of the source folders from the top down to the one being copied; the
// names of copies that may or may not have been made go to `unsure`, and the copy goes on.
Result<uint64_t> copy_tree(const GoogleClient& c, const Item& item, const std::string& target, const std::string& name,
                           std::vector<std::string>& path, DriveIdPool& ids, std::vector<std::string>& unsure) {
  if (auto st = check_id(item.id); !st) return std::unexpected(st.error());
  if (!item.is_folder()) {
    json body = {{"name", name}, {"parents", json::array({target})}};
    std::string url = fmt::format("{}/{}/copy?fields=id&supportsAllDrives=true", files_url(c), item.id);
    const std::string failed = fmt::format("Không chép được {}", name);
    // Google's own documents may refuse a generated id on copy: they go without one.
    const bool google_doc = item.mimeType.starts_with("application/vnd.google-apps.");
    auto made = make_with_id(c, url, body, google_doc ? nullptr : &ids, false, failed);
    if (!made) return std::unexpected(made.error());
    if (*made) return 1;
    auto copied = copy_listed(c, item, url, body, target, name, failed);
    if (!copied) return std::unexpected(copied.error());
    if (*copied) return 1;
    unsure.push_back(name);
    return 0;
  }
  // Drive lets a folder have several parents: one reached again through another parent is
  // copied again, as it shows there. One that holds itself, though, would be copied for ever.
  if (std::find(path.begin(), path.end(), item.id) != path.end())
    return fail(fmt::format("Thư mục {} nằm trong chính nó, không chép được", item.name));
  // The children are listed before the copy exists, so a copy made inside the source folder
  // never shows up in its own listing.
  auto kids = drive_list_children(c, item.id, false);
  if (!kids) return std::unexpected(kids.error());
  if (kids->size() >= kChildrenMax)
    return fail(fmt::format("Thư mục {} có quá nhiều mục (từ {} trở lên), không chép được trọn vẹn", item.name, kChildrenMax));
  auto made = drive_create_folder(c, name, target, &ids);
  if (!made) return std::unexpected(made.error());
  ids.expect(kids->size());
  uint64_t files = 0;
  path.push_back(item.id);
  for (const auto& kid : *kids) {
    if (c.cancel && c.cancel->is_cancelled()) return fail(kCancelledText);
    auto n = copy_tree(c, kid, *made, kid.name, path, ids, unsure);
    if (!n) return std::unexpected(n.error());
    files += *n;
  }
  path.pop_back();
  return files;
}

}  // namespace

Result<uint64_t> drive_copy_tree(const GoogleClient& c, const Item& item, const std::string& target, const std::string& name) {
  std::vector<std::string> path, unsure;
  DriveIdPool ids(1);
  auto files = copy_tree(c, item, target, name, path, ids, unsure);
  if (!files || unsure.empty()) return files;
  std::string names;
  for (const auto& n : unsure) names += (names.empty() ? "" : ", ") + n;
  return fail(fmt::format(fmt::runtime(kCopyUnsureText), names));
}

}  // namespace vel::google
