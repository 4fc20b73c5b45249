#pragma once
// Drive v3 operations of one account, each one or more calls of the request scheme.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "drive_ids.h"
#include "google_client.h"
#include "records.h"
#include "rt/cancel.h"

namespace vel::google {

// ---- listing ----

// Items that Drive lists for a query, in Drive's order for `order_by`, at most `max`.
Result<std::vector<Item>> drive_list(const GoogleClient& c, const std::string& q, const std::string& order_by,
                                     uint64_t max);
inline constexpr uint64_t kChildrenMax = 100000;
// Empty pages in a row after which a listing is taken for a broken reply.
inline constexpr int kEmptyPagesMax = 20;
// The children of a folder that are not in the trash, folders first and then by name.
// At most `max`: a caller that must see every child compares the count with it.
Result<std::vector<Item>> drive_list_children(const GoogleClient& c, const std::string& folder_id, bool folders_only,
                                              uint64_t max = kChildrenMax);

// ---- one item ----

// A new folder. With `ids` its create carries a generated id, so a send again after a lost reply
// cannot make a second folder; without (or once Drive refuses them) the name is listed in the
// parent before the first send and again after a reply that never came or came cut.
Result<std::string> drive_create_folder(const GoogleClient& c, const std::string& name, const std::string& parent,
                                        DriveIdPool* ids = nullptr);
Result<Item> drive_get(const GoogleClient& c, const std::string& id);
// Folders an item is put into and taken out of by an update (a move).
struct ParentChange {
  std::vector<std::string> add, remove;
};
// PATCH of the item's metadata, and of its folders when `parents` names any.
Result<Item> drive_update_file(const GoogleClient& c, const std::string& id, const nlohmann::json& body,
                               const ParentChange& parents = {});
Status drive_set_trashed(const GoogleClient& c, const std::string& id);
Result<std::vector<std::string>> drive_parents(const GoogleClient& c, const std::string& id);
// Whether a folder is still where its owner can reach it: false when Drive does not know the id
// (404) or holds it in the trash. Any other failure is the result.
Result<bool> drive_folder_present(const GoogleClient& c, const std::string& id);
// Deletes an item for good (it skips the trash).
Status drive_delete(const GoogleClient& c, const std::string& id);
Status drive_empty_trash(const GoogleClient& c);
// [usage, limit] in bytes; limit 0 when Drive names none.
Result<std::pair<uint64_t, uint64_t>> drive_quota(const GoogleClient& c);

// Whether `target` is one of `ids` or lies below one of them. Every parent is followed, each
// folder looked up once; a walk too long to finish counts as inside, so a folder can never be
// moved or copied into itself.
inline constexpr int kAncestryRounds = 64;
Result<bool> is_inside_folder(const GoogleClient& c, const std::string& target, const std::vector<std::string>& ids);

// Copies an item into a folder under `name`: a file by Drive's own copy, a folder as a new folder
// with its children copied into it. Returns the number of files copied. Folders and copies carry
// generated ids (Google's own documents excepted); a copy without one is never sent twice.
Result<uint64_t> drive_copy_tree(const GoogleClient& c, const Item& item, const std::string& target,
                                 const std::string& name);

// ---- sharing ----

Result<std::vector<Perm>> drive_list_perms(const GoogleClient& c, const std::string& id);
// Makes the item's anyone-with-link access match `role` ("" removes it). `listed`, when given,
// receives the item's permissions as they were read first.
Status drive_share_anyone(const GoogleClient& c, const std::string& id, const std::string& role,
                          std::vector<Perm>* listed = nullptr);
Result<std::string> drive_open_link(const GoogleClient& c, const std::string& id);
Status drive_delete_perm(const GoogleClient& c, const std::string& id, const std::string& pid);
Status drive_update_perm(const GoogleClient& c, const std::string& id, const std::string& pid, const std::string& role);
// The people an item held before its invitations, kept by the caller across the invitations of one
// item. An invitation that mails the person and ends uncleanly is settled as made only by a
// permission that was not there before: one the person already held says nothing of the e-mail.
// Read by the first such invitation unless the caller had the item's permissions already, so one
// listing serves all of an item's addresses; every invitation made is added.
struct InviteNote {
  std::optional<std::vector<Perm>> held;
};

// Invites one person by e-mail address with a role. Without `note`, an invitation that sends an
// e-mail reads the item's permissions for itself.
Status drive_invite(const GoogleClient& c, const std::string& id, const std::string& email, const std::string& role,
                    bool notify, const std::string& message, InviteNote* note = nullptr);
Result<ShareInfo> fetch_share_info(const GoogleClient& c, const std::string& id);
bool is_link_role(std::string_view role);  // reader, commenter, writer

// ---- upload ----

inline constexpr uint64_t kMultipartLimit = 5ULL * 1024 * 1024;
// A fresh random multipart boundary for which `absent` holds (it is asked until one does).
// A fixed one would let a file that holds the boundary line end its part early: Drive would keep
// a cut file while the upload reports success.
std::string multipart_boundary(const std::function<bool(std::string_view)>& absent);
using ProgressFn = std::function<void(uint64_t)>;

// Kept by the caller across the attempts of one new file, so that a send whose reply was lost
// (whole, or its id) never leaves a second copy on Drive.
//
// With `ids`, the file takes one generated id before its first send and every create of every
// attempt carries it: a send again after a lost reply meets 409, and the file holding the id is
// the result when it holds exactly the bytes sent (another one fails the file for good).
//
// Without ids (none given, or Drive refused to make them), the ids the parent holds under the
// name are noted before the first send, and a reply that may stand for a file Drive made (a 2xx
// without an id, a multipart send whose reply never came) is settled by listing the name again:
// the one file that was not noted and holds exactly the bytes sent is the upload's result.
struct NewFileNote {
  std::shared_ptr<DriveIdPool> ids;
  std::optional<std::string> id;                // taken before the first send, kept for good
  std::optional<std::set<std::string>> before;  // noted before the first send
  // A send may have made the file and the listing that would settle it did not happen or
  // failed: the next attempt settles it before sending anything.
  bool unsettled = false;
  // Creates that Drive refused for their id as not usable (one fresh id, then none).
  int id_refusals = 0;
  // When set, counts this file's create while it is on its way and a cancel does not cut it.
  std::atomic<uint64_t>* uncut = nullptr;
};

// Puts one local file on Drive, new in `parent` or as the new content of `existing`, and returns
// its id. Small files go in one multipart request, larger ones through a resumable session with
// chunks of max(chunk_mb, 8) MiB read straight from the file. `progress` receives the bytes
// Google newly holds. A new file sent with a `note` is settled as above: one match is the result,
// none fails the attempt (the caller sends again), several, or a file of other bytes under the
// id, fail it for good.
Result<std::string> drive_upload(const GoogleClient& c, const std::filesystem::path& local, const std::string& name,
                                 const std::string& parent, const std::optional<std::string>& existing,
                                 uint64_t chunk_mb, const ProgressFn& progress, const rt::CancelToken& cancel,
                                 NewFileNote* note = nullptr);
// The same for a file already open as a regular file (`fd`, read at offsets from its start, left
// open); `local` names it in messages and gives its type.
Result<std::string> drive_upload(const GoogleClient& c, int fd, const std::filesystem::path& local,
                                 const std::string& name, const std::string& parent,
                                 const std::optional<std::string>& existing, uint64_t chunk_mb,
                                 const ProgressFn& progress, const rt::CancelToken& cancel, NewFileNote* note = nullptr);

// The upload metadata's time: UTC, RFC 3339 with "+00:00", a fraction only when there is one.
std::string rfc3339_upload_time(int64_t secs, int64_t nanos);
// The last byte offset that a 308 reply's "range" header names.
std::optional<uint64_t> parse_range_end(const http::Response& r);

// ---- download ----

// The URL of an item's bytes: its content, or its export to `export_mime` when one is given.
// Fails (Fatal) for an id outside Drive's alphabet.
Result<std::string> drive_media_url(const GoogleClient& c, const std::string& id, const std::string& export_mime = {});
// Fetches an item's bytes through the request scheme, handing the body to `sink` as it arrives
// (false from the sink stops the transfer). No time-out covers the whole transfer, which a slow
// line could never finish; the request fails instead once no byte moved for `stall`. A final
// reply outside 2xx is Fatal. A body that breaks off after it began is not tried again here: the
// failure carries the transport's text, and `body_started` tells the caller that bytes arrived.
Status drive_fetch(const GoogleClient& c, const std::string& url, std::chrono::seconds stall,
                   const std::function<bool(std::string_view)>& sink, bool* body_started = nullptr);

// Google-native documents that download as an export, and what they become.
struct DriveExport {
  std::string_view google_mime;  // the item's own type
  std::string_view mime;         // the type asked of the export
  std::string_view ext;          // the extension of the local file, without the dot
};
// The export of a type, or null for every type that downloads as its own bytes.
const DriveExport* drive_export_for(std::string_view mime);

}  // namespace vel::google
