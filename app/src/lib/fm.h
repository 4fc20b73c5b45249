#pragma once
// Shared pieces of the Drive manager's commands: the rule for commands that act on many items,
// the name of a copy, and the sharing request with its per-item outcome.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "drive.h"

namespace vel::cmd {

inline constexpr size_t kIdsMax = 500;

// The count checks of a many-item command: the failure text, or nothing when the list may go.
std::optional<std::string> check_id_count(const std::vector<std::string>& ids);

// A check made once for the whole batch, before any item is touched: the failure text, or
// nothing to go on.
using PreCheck = std::function<std::optional<std::string>(const google::GoogleClient&)>;
using ItemOp = std::function<Status(const google::GoogleClient&, const std::string& id)>;

// Works through `ids` one at a time with one client for `k`; every id gets its operation however
// the others went. Answers the count done, the last failure when all failed, or
// "Xong {}/{} mục. Lỗi: {}".
Reply for_each_id(const App& app, const std::string& k, const std::vector<std::string>& ids, const PreCheck& pre,
                  const ItemOp& op);

// "a.tar.gz" -> "a.tar (bản sao).gz"; a name without an inner dot gets the mark at its end.
std::string copy_name(const std::string& name);

// What share_set is asked to do; a missing member leaves that part of the sharing alone.
struct ShareReq {
  std::optional<std::string> link;
  std::vector<std::string> emails;
  std::string role;
  bool notify = false;
  std::string msg;
  std::optional<bool> restrict;
};
Result<ShareReq> read_share_req(const nlohmann::json& v);

struct ShareResult {
  std::string id, link, err;
};
ojson share_result_json(const ShareResult& r);

// An address fit to invite: something before the first "@", a dot after it but not right after
// it nor at the end, no white space, at most 254 bytes.
bool email_ok(const std::string& address);

inline constexpr size_t kEmailsMax = 50;
inline constexpr size_t kMessageMax = 500;  // characters

}  // namespace vel::cmd
