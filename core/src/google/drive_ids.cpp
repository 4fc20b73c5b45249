/*
 * Hands out ids generated ahead by Drive, so that creates can be sent again without making
 * duplicates. A take pops from the shared queue and, when it is empty, fetches a batch under
 * fetch_mu_ and pops again. A refusal or a lasting failure switches the pool off for good, and
 * later takes then give none without a request. Where both locks are needed, fetch_mu_ comes
 * before mu_, and mu_ is not held during a request or a log call.
 */
#include "drive_ids.h"

#include <fmt/format.h>

#include "google_text.h"

namespace vel::google {

using nlohmann::json;

DriveIdPool::DriveIdPool(uint64_t expected, LogFn log) : expected_(expected), log_(std::move(log)) {}

void DriveIdPool::expect(uint64_t more) {
  std::lock_guard lk(mu_);
  expected_ += more;
}

void DriveIdPool::give_up(const std::string& line) {
  {
    std::lock_guard lk(mu_);
    // Workers may get here together; only the first clears the queue and logs. Callers must not
    // hold mu_, which is not recursive.
    if (refused_) return;
    refused_ = true;
    ids_.clear();
  }
  if (log_) log_(line);
}

bool id_not_usable(long status, std::string_view body) {
  return status == 400 && body.find("fileIdNotUsable") != std::string_view::npos;
}

Result<std::optional<std::string>> DriveIdPool::after_unusable(const GoogleClient& c, int& refusals) {
  bool first_of_job;
  {
    std::lock_guard lk(mu_);
    first_of_job = !unusable_logged_;
    unusable_logged_ = true;
  }
  // The caller keeps refusals per item: 0 becomes 1 and the item gets a fresh id, 1 becomes 2 and
  // the whole pool is given up.
  if (++refusals > 1) {
    give_up("Google Drive không nhận mã tệp đã cấp trước; tệp mới được đối chiếu bằng danh sách thư mục");
    return std::optional<std::string>();
  }
  if (first_of_job && log_) log_("Google Drive không nhận một mã tệp đã cấp trước; tệp được gửi lại với mã mới");
  return take(c);
}

bool DriveIdPool::refused() const {
  std::lock_guard lk(mu_);
  return refused_;
}

Result<std::optional<std::string>> DriveIdPool::take(const GoogleClient& c) {
  // The outer optional is empty when the queue has run dry and a fetch is needed; an empty inner
  // one is a final answer, that the pool is refused.
  auto pop = [&]() -> std::optional<std::optional<std::string>> {
    std::lock_guard lk(mu_);
    if (refused_) return std::optional<std::string>();
    if (ids_.empty()) return std::nullopt;
    std::string id = std::move(ids_.front());
    ids_.pop_front();
    ++handed_;
    return std::optional<std::string>(std::move(id));
  };
  if (auto got = pop()) return *got;
  std::lock_guard one(fetch_mu_);
  // Another worker may have fetched while this one waited.
  if (auto got = pop()) return *got;
  if (auto st = fetch(c); !st) {
    // Ids only spare the job a listing: their failure must not hold up the files themselves.
    if (st.error().is_auth_lost() || (c.cancel && c.cancel->is_cancelled())) return std::unexpected(st.error());
    give_up(fmt::format("Google Drive không cấp được mã tệp trước ({}); tệp mới được đối chiếu bằng danh sách thư mục",
                        st.error().message()));
    return std::optional<std::string>();
  }
  if (auto got = pop()) return *got;
  // Workers that pop without fetch_mu_ can drain the new batch first; this item then goes without
  // an id while the pool stays in use.
  return std::optional<std::string>();
}

Status DriveIdPool::fetch(const GoogleClient& c) {
  uint64_t count;
  {
    std::lock_guard lk(mu_);
    // The comparison keeps the unsigned subtraction from wrapping. With 2501 expected and 1 handed
    // out, 2500 is cut to 1000; with nothing left over, 1 is asked for.
    count = std::clamp<uint64_t>(expected_ > handed_ ? expected_ - handed_ : 1, 1, kGeneratedIdsMax);
  }
  const std::string url =
      fmt::format("{}/drive/v3/files/generateIds?count={}&space=drive&type=files", c.drive_base, count);
  auto res = send_with_retry(c, [&] { return plain_request("GET", url); });
  if (!res) return std::unexpected(res.error());
  const long s = res->status;
  const bool refusal = s >= 400 && s <= 499 && s != 401 && s != 429 && is_fatal_status(s, res->body);
  if (refusal) {
    // Only the status: Google's text for a refusal may carry advice meant for real failures
    // (sign in again, grant more access), and nothing failed here.
    give_up(fmt::format("Google Drive không cấp mã tệp trước (mã {}); tệp mới được đối chiếu bằng danh sách thư mục", s));
    // Success here only means the matter is settled: the next pop in take sees refused_ and gives
    // none.
    return {};
  }
  auto reply = google_reply(*res);
  if (!reply) return std::unexpected(reply.error());
  std::deque<std::string> got;
  if (reply->is_object() && reply->contains("ids") && (*reply)["ids"].is_array()) {
    for (const auto& v : (*reply)["ids"]) {
      // An id goes into the create's metadata and later into a path: only Drive's alphabet.
      if (!v.is_string() || !check_id(v.get_ref<const std::string&>()) || v.get_ref<const std::string&>().empty())
        return fail("Google trả mã tệp không hợp lệ");
      got.push_back(v.get<std::string>());
      if (got.size() >= count) break;
    }
  }
  if (got.empty()) return fail("Google không trả mã tệp");
  // Ids join the queue only once the whole reply has passed, so an invalid one adds nothing.
  std::lock_guard lk(mu_);
  for (auto& id : got) ids_.push_back(std::move(id));
  return {};
}

}  // namespace vel::google
