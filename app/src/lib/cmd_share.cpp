// Sharing Drive items: the state of one item, a request applied to many, one permission changed
// or removed, and the link sharing of a task's made items.
#include <fmt/format.h>

#include "fm.h"
#include "installers.h"
#include "job_env.h"
#include "share_step.h"
#include "text.h"

namespace vel::cmd {

namespace {

using google::GoogleClient;

Reply share_info(const Ctx& c) {
  GoogleClient client = google::google_client_new(c.args.str("k"), c.app->svc);
  auto info = google::fetch_share_info(client, c.args.str("id"));
  if (!info) return failed(error_text(info.error()));
  return ok(google::share_info_json(*info));
}

size_t count_chars(const std::string& s) {
  size_t n = 0;
  for (unsigned char ch : s)
    if ((ch & 0xC0) != 0x80) ++n;
  return n;
}

Error bad_role(const std::string& role) { return Error(fmt::format("Quyền không hợp lệ: {}", role)); }

// One item through the request's steps; the first failing step ends it, what was applied stays.
Result<std::string> share_one(const GoogleClient& g, const std::string& id, const ShareReq& rq,
                              const std::vector<std::string>& emails, const std::string& role, const std::string& msg) {
  // One note for all of the item's addresses: the permissions an e-mail's invitation is settled
  // against are read once per item, and the link step's listing serves when there is one.
  google::InviteNote note;
  if (rq.link) {
    std::vector<google::Perm> listed;
    if (auto st = google::drive_share_anyone(g, id, *rq.link, &listed); !st) return std::unexpected(st.error());
    note.held = std::move(listed);
  }
  for (const auto& e : emails)
    if (auto st = google::drive_invite(g, id, e, role, rq.notify, msg, &note); !st)
      return std::unexpected(st.error());
  if (rq.restrict) {
    auto item = google::drive_update_file(g, id, {{"copyRequiresWriterPermission", *rq.restrict}});
    if (!item) return std::unexpected(item.error());
  }
  return google::drive_open_link(g, id);
}

Reply share_set(const Ctx& c) {
  std::string k = c.args.str("k");
  auto ids = c.args.str_list("ids");
  auto rq = read_share_req(c.args.raw("rq"));
  if (!rq) c.args.invalid("rq", rq.error().message());

  if (auto bad = check_id_count(ids)) return failed(*bad);
  std::vector<std::string> emails;
  for (const auto& e : rq->emails)
    if (std::string a = lower_full(trim_ws(e)); !a.empty()) emails.push_back(std::move(a));
  for (const auto& a : emails)
    if (!email_ok(a)) return failed(fmt::format("Email không hợp lệ: {}", a));
  if (emails.size() > kEmailsMax) return failed("Mỗi lần mời tối đa 50 email");
  // Everything that could fail later for every item alike is refused here, before any item's
  // link access has been changed.
  if (rq->link && !rq->link->empty() && !google::is_link_role(*rq->link)) return failed(bad_role(*rq->link).message());
  std::string role = rq->role.empty() ? "reader" : rq->role;
  if (!emails.empty() && !google::is_link_role(role)) return failed(bad_role(role).message());
  std::string msg = trim_ws(rq->msg);
  if (rq->notify && !emails.empty() && count_chars(msg) > kMessageMax) return failed("Lời nhắn tối đa 500 ký tự");

  GoogleClient client = google::google_client_new(k, c.app->svc);
  ojson out = ojson::array();
  std::string first_err;
  bool any_ok = false;
  for (const auto& id : ids) {
    ShareResult r{id, {}, {}};
    if (auto link = share_one(client, id, *rq, emails, role, msg)) {
      r.link = *link;
      any_ok = true;
    } else {
      r.err = error_text(link.error());
      if (first_err.empty()) first_err = r.err;
    }
    out.push_back(share_result_json(r));
  }
  if (!any_ok) return failed(first_err);
  return ok(out);
}

Reply share_perm(const Ctx& c) {
  std::string k = c.args.str("k"), id = c.args.str("id"), pid = c.args.str("pid"), role = c.args.str("role");
  GoogleClient client = google::google_client_new(k, c.app->svc);
  auto st = role.empty() ? google::drive_delete_perm(client, id, pid) : google::drive_update_perm(client, id, pid, role);
  if (!st) return failed(error_text(st.error()));
  auto info = google::fetch_share_info(client, id);
  if (!info) return failed(error_text(info.error()));
  return ok(google::share_info_json(*info));
}

Reply task_share(const Ctx& c) {
  uint64_t id = c.args.u64("id");
  std::string role = c.args.str("role");
  TaskPtr task = c.app->registry->find(id);
  if (!task) return failed("Không tìm thấy tác vụ");
  {
    std::lock_guard lk(task->made_mu);
    if (task->made.empty()) return failed("Tác vụ này chưa tạo mục nào trên Google Drive");
  }
  JobEnv env;
  env.settings = c.app->settings_copy();
  env.svc = c.app->svc;
  std::string stage_before = task->get_stage();
  std::string summary = share_links(env, *task, role);
  log_line(*task, summary);
  // A task that has ended keeps the stage it ended on, not the progress text of this sharing.
  if (is_final(task->get_status())) {
    std::lock_guard lk(task->stage_mu);
    task->stage = stage_before;
  }
  return ok(write_made_items(task->made_items()));
}

}  // namespace

void install_share_commands(CommandTable& t) {
  t.set("share_info", share_info);
  t.set("share_set", share_set);
  t.set("share_perm", share_perm);
  t.set("task_share", task_share);
}

}  // namespace vel::cmd
