// Sharing through the command table: the state of one item, a request for many, one permission,
// and the link sharing of a task's made items.
#include <tuple>

#include "fm_fixture.h"
#include "task.h"

namespace vel::fm_test {
namespace {

class ShareCommand : public FmCommand {
 protected:
  test::Called share(const std::vector<std::string>& ids, json rq) { return call("share_set", {{"ids", ids}, {"rq", rq}}); }
  std::string anyone_role(const std::string& id) {
    auto f = drive.file(id);
    for (const auto& p : f->perms)
      if (p.type == "anyone") return p.role;
    return "";
  }
  // Link access is also created by a POST to the permissions path, so the body is searched for the
  // quoted type "user" to pick out invitations to people. It looks at the current log, so a test
  // that needs a fresh count clears the log first.
  std::vector<fakes::LoggedRequest> invites() const {
    std::vector<fakes::LoggedRequest> out;
    for (const auto& r : sent("POST"))
      if (r.path.ends_with("/permissions") && r.body.find("\"user\"") != std::string::npos) out.push_back(r);
    return out;
  }
};

TEST_F(ShareCommand, EmptyRequestChangesNothingAndAnswersLinks) {
  std::string a = drive.add_file("a", "root", "1"), b = drive.add_file("b", "root", "2");
  auto r = share({a, b}, json::object());
  ASSERT_TRUE(r.ok) << r.text;
  auto j = r.json();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["id"], a);
  EXPECT_FALSE(j[0]["link"].get<std::string>().empty());
  EXPECT_EQ(j[1]["err"], "");
  // Position 1 is right after the opening bracket. Comparing the raw text pins the order of the
  // members, which the parsed form would not show.
  EXPECT_EQ(r.text.find(R"({"id":")" + a + R"(","link":")"), 1u);
  for (const auto& q : sent()) EXPECT_EQ(q.method, "GET");
}

TEST_F(ShareCommand, LinkAccessFollowsTheRequest) {
  std::string f = drive.add_file("a", "root", "1");
  ASSERT_TRUE(share({f}, {{"link", "reader"}}).ok);
  EXPECT_EQ(anyone_role(f), "reader");
  // The same role again changes nothing.
  drive.clear_log();
  ASSERT_TRUE(share({f}, {{"link", "reader"}}).ok);
  EXPECT_TRUE(sent("POST").empty() && sent("PATCH").empty() && sent("DELETE").empty());
  ASSERT_TRUE(share({f}, {{"link", "writer"}}).ok);
  EXPECT_EQ(anyone_role(f), "writer");
  // A null link means "leave it alone" and an empty string means "take it away"; mixing the two up
  // would close links the user did not touch.
  ASSERT_TRUE(share({f}, {{"link", nullptr}}).ok);
  EXPECT_EQ(anyone_role(f), "writer");
  ASSERT_TRUE(share({f}, {{"link", ""}}).ok);
  EXPECT_EQ(anyone_role(f), "");
  auto info = call("share_info", {{"id", f}});
  ASSERT_TRUE(info.ok) << info.text;
  EXPECT_EQ(info.json()["anyone"], "");
  EXPECT_EQ(info.json()["can_share"], true);
}

TEST_F(ShareCommand, InvitationsWithCleanedAddressesRoleAndMessage) {
  std::string f = drive.add_file("a", "root", "1");
  // The four entries shrink to two: addresses are trimmed and blank ones dropped. Lower-casing
  // reaches beyond ASCII, as "Ví-Dụ.VN" becomes "ví-dụ.vn". No role is given, so the invitations
  // fall back to "reader".
  auto r = share({f}, {{"emails", {"  Anh.Ba@Ví-Dụ.VN ", "", " \t", "c@d.e"}}, {"notify", true}, {"msg", "  chào bạn & xin mời "}});
  ASSERT_TRUE(r.ok) << r.text;
  auto inv = invites();
  ASSERT_EQ(inv.size(), 2u);
  // Comparing parsed objects ignores the order of members but still fails on an extra one.
  EXPECT_EQ(json::parse(inv[0].body), (json{{"emailAddress", "anh.ba@ví-dụ.vn"}, {"role", "reader"}, {"type", "user"}}));
  EXPECT_EQ(json::parse(inv[1].body)["emailAddress"], "c@d.e");
  EXPECT_EQ(inv[0].query("sendNotificationEmail"), "true");
  EXPECT_EQ(inv[0].query("emailMessage"), "chào bạn & xin mời");
  // The decoded value above would also match a "+" for a space, so the raw address is checked:
  // spaces must be %20, and the ampersand %26, or it would start a new parameter.
  EXPECT_NE(inv[0].target.find("&emailMessage=ch%C3%A0o%20b%E1%BA%A1n%20%26%20xin%20m%E1%BB%9Di"), std::string::npos);

  // No notice: no message; a notice with a blank message: no message member.
  for (const auto& [notify, msg] : {std::pair{false, "xin chào"}, std::pair{true, "   "}}) {
    drive.clear_log();
    ASSERT_TRUE(share({f}, {{"emails", {"x@y.z"}}, {"role", "commenter"}, {"notify", notify}, {"msg", msg}}).ok);
    ASSERT_EQ(invites().size(), 1u);
    EXPECT_EQ(invites()[0].query("sendNotificationEmail"), notify ? "true" : "false");
    EXPECT_EQ(invites()[0].target.find("emailMessage"), std::string::npos);
    EXPECT_EQ(json::parse(invites()[0].body)["role"], "commenter");
  }
}

// An e-mail to someone who already held the role, whose send Google answered 503, ends its item
// with a note to check, not "done" with no e-mail; the other items go on. Each item's permissions
// are read once for all its addresses, and not at all without an e-mail.
TEST_F(ShareCommand, AReinvitationAnsweredByAServerErrorEndsItsItemUnsure) {
  std::string a = drive.add_file("a", "root", "1"), b = drive.add_file("b", "root", "2");
  // The first address already holds the requested role on both items, so finding the permission
  // there afterwards does not prove that the new e-mail went out.
  for (const auto& id : {a, b}) drive.add_perm(id, {"", "user", "writer", "ban@x.vn", "", ""});
  auto path = [](const std::string& id) { return "/drive/v3/files/" + id + "/permissions"; };
  // Counts reads of the item's permission list alone; the match is on the whole path, so reads of
  // the item itself are left out.
  auto listings = [&](const std::string& id) {
    size_t n = 0;
    for (const auto& r : sent("GET")) n += r.path == path(id);
    return n;
  };
  auto mails = [&](const std::string& id) {
    size_t n = 0;
    for (const auto& m : drive.invite_mails()) n += m.file_id == id;
    return n;
  };
  // The fault is bound to the first item's path, which leaves the second item as the undisturbed
  // case to compare with.
  drive.push_fault(Fault::status_code(503).on("POST", path(a)));
  json rq = {{"emails", {"ban@x.vn", "moi@x.vn", "ba@x.vn"}}, {"role", "writer"}, {"notify", true},
             {"msg", "Xem lại nhé"}};
  auto r = share({a, b}, rq);
  ASSERT_TRUE(r.ok) << r.text;
  auto j = r.json();
  EXPECT_EQ(j[0]["err"], "Google không trả lời trọn vẹn; chưa rõ lời mời gửi ban@x.vn đã đi hay chưa.");
  // An item that ends with an error gives no link, even though the call as a whole succeeds.
  EXPECT_EQ(j[0]["link"], "");
  EXPECT_EQ(j[1]["err"], "");
  // The faulted address is the first of three, so zero mails also shows that the two after it were
  // not tried on this item.
  EXPECT_EQ(mails(a), 0u);
  EXPECT_EQ(mails(b), 3u);
  EXPECT_EQ(listings(a), 2u);  // before the invitations, and to settle the unsure one
  EXPECT_EQ(listings(b), 1u);

  // With the link step, its listing serves; without an e-mail, nothing is read.
  for (const auto& [link, notify, want] :
       {std::tuple{json("reader"), true, 1u}, std::tuple{json(nullptr), false, 0u}}) {
    drive.clear_log();
    rq["link"] = link;
    rq["notify"] = notify;
    ASSERT_TRUE(share({a, b}, rq).ok);
    EXPECT_EQ(listings(a), want);
    EXPECT_EQ(listings(b), want);
  }
}

TEST_F(ShareCommand, RefusalsComeBeforeAnythingIsSent) {
  std::string f = drive.add_file("a", "root", "1");
  // The length is 2 + 249 + 4 = 255 bytes, one more than the longest address accepted further
  // down.
  std::string long255 = "a@" + std::string(249, 'b') + ".com";
  ASSERT_EQ(long255.size(), 255u);
  std::vector<std::string> fifty_one;
  for (int i = 0; i < 51; ++i) fifty_one.push_back("p" + std::to_string(i) + "@x.vn");
  auto fifty_one_bad = fifty_one;
  // One bad address in the middle of a list that is also too long shows which complaint wins.
  fifty_one_bad[30] = "hỏng@x";
  // The same id is repeated, since the limit counts entries in the request and not distinct items.
  std::vector<std::string> ids501(501, f);

  struct Row {
    std::vector<std::string> ids;
    json rq;
    std::string want;
  };
  const std::vector<Row> rows = {
      {{}, json::object(), "Hãy chọn ít nhất một mục"},
      {ids501, {{"emails", {"sai"}}}, "Mỗi lần chỉ xử lý tối đa 500 mục"},
      {{f}, {{"emails", {"a@b"}}}, "Email không hợp lệ: a@b"},
      {{f}, {{"emails", {"@b.c"}}}, "Email không hợp lệ: @b.c"},
      {{f}, {{"emails", {"a@.b.c"}}}, "Email không hợp lệ: a@.b.c"},
      {{f}, {{"emails", {"a@b.c."}}}, "Email không hợp lệ: a@b.c."},
      {{f}, {{"emails", {"A B@c.d"}}}, "Email không hợp lệ: a b@c.d"},
      {{f}, {{"emails", {"a@b\u00A0c.d"}}}, "Email không hợp lệ: a@b\u00A0c.d"},
      {{f}, {{"emails", {long255}}}, "Email không hợp lệ: " + long255},
      {{f}, {{"emails", fifty_one}}, "Mỗi lần mời tối đa 50 email"},
      {{f}, {{"emails", fifty_one_bad}}, "Email không hợp lệ: hỏng@x"},
      // Roles that would fail every item only after its link access had changed.
      {{f}, {{"link", "reader"}, {"emails", {"a@b.c"}}, {"role", "owner"}}, "Quyền không hợp lệ: owner"},
      {{f}, {{"link", "owner"}}, "Quyền không hợp lệ: owner"},
      // A message too long to ride in the address of every invitation.
      {{f}, {{"link", "reader"}, {"emails", {"a@b.c"}}, {"notify", true}, {"msg", std::string(501, 'x')}},
       "Lời nhắn tối đa 500 ký tự"},
  };
  for (const auto& r : rows) {
    drive.clear_log();
    auto c = share(r.ids, r.rq);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.text, r.want) << r.rq.dump();
    // Nothing at all may be sent, not even a read, so these checks have to work from the request
    // alone.
    EXPECT_TRUE(sent().empty()) << r.rq.dump();
  }
  // The item may carry other permissions, so it is enough that link access was not opened.
  EXPECT_TRUE(drive.file(f)->perms.empty() || anyone_role(f).empty());

  // What is accepted at the edges: 50 addresses, 254 bytes, a second "@", 500 characters, and a
  // wrong role with nobody to invite.
  std::vector<std::string> fifty(fifty_one.begin(), fifty_one.begin() + 48);
  // Here the length is 2 + 248 + 4 = 254 bytes, the longest that passes.
  fifty.push_back("a@" + std::string(248, 'b') + ".com");
  fifty.push_back("a@b@c.d");
  drive.clear_log();
  ASSERT_TRUE(share({f}, {{"emails", fifty}, {"role", "writer"}, {"notify", true}, {"msg", std::string(500, 'x')}}).ok);
  EXPECT_EQ(invites().size(), 50u);
  // The role applies to invitations, so without addresses a bad one is ignored and the link step
  // still runs.
  ASSERT_TRUE(share({f}, {{"role", "owner"}, {"link", "reader"}}).ok);
  EXPECT_EQ(anyone_role(f), "reader");
}

TEST_F(ShareCommand, CopyRestrictionSetClearedOrLeft) {
  std::string f = drive.add_file("a", "root", "1");
  ASSERT_TRUE(share({f}, {{"restrict", true}}).ok);
  EXPECT_TRUE(drive.file(f)->copy_requires_writer);
  // Null and a missing member both leave the restriction set; turning it off takes an explicit
  // false.
  ASSERT_TRUE(share({f}, {{"restrict", nullptr}}).ok);
  ASSERT_TRUE(share({f}, json::object()).ok);
  EXPECT_TRUE(drive.file(f)->copy_requires_writer);
  EXPECT_EQ(call("share_info", {{"id", f}}).json()["restrict"], true);
  ASSERT_TRUE(share({f}, {{"restrict", false}}).ok);
  EXPECT_FALSE(drive.file(f)->copy_requires_writer);
}

TEST_F(ShareCommand, FailedItemsAreReportedInPlace) {
  std::string a = drive.add_file("a", "root", "1"), b = drive.add_file("b", "root", "2");
  refuse("GET", a, 5);
  auto r = share({a, b}, {{"link", "reader"}});
  ASSERT_TRUE(r.ok) << r.text;
  auto j = r.json();
  // The failed item keeps its place and carries the same three members as a successful one, so the
  // caller can match results to the ids it sent.
  EXPECT_EQ(j[0].dump(), R"({"id":")" + a + R"(","link":"","err":")" + kNotFound + R"("})");
  EXPECT_EQ(j[1]["err"], "");
  EXPECT_FALSE(j[1]["link"].get<std::string>().empty());
  EXPECT_EQ(anyone_role(b), "reader");

  // The faults of the first half are dropped, so that what is left of them cannot mix with the new
  // ones.
  drive.clear_faults();
  refuse("GET", a, 5);
  // The second item fails with a different message, to tell whose error the reply picks.
  drive.push_fault(Fault::status_code(409, R"({"error":{"code":409,"message":"hai"}})", 5).on("", "/drive/v3/files/" + b));
  r = share({a, b}, {{"link", ""}});
  // One success is enough for an ok reply with errors per item, but when all items fail the call
  // itself fails, with the first item's error as its text.
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.text, kNotFound);
}

TEST_F(ShareCommand, PermissionChangedOrRemovedAnswersTheFreshState) {
  std::string f = drive.add_file("a", "root", "1");
  std::string pid = drive.add_perm(f, {"", "user", "reader", "x@y.vn", "X", ""});
  auto r = call("share_perm", {{"id", f}, {"pid", pid}, {"role", "writer"}});
  ASSERT_TRUE(r.ok) << r.text;
  auto perms = r.json()["perms"];
  auto it = std::find_if(perms.begin(), perms.end(), [&](const auto& p) { return p["id"] == pid; });
  ASSERT_NE(it, perms.end());
  EXPECT_EQ((*it)["role"], "writer");
  drive.clear_log();
  // The role is checked before the network is used, so the log stays empty.
  EXPECT_EQ(call("share_perm", {{"id", f}, {"pid", pid}, {"role", "owner"}}).text, "Quyền không hợp lệ: owner");
  EXPECT_TRUE(sent().empty());
  // An empty role asks for removal, which goes out as one DELETE followed by a fresh list in the
  // reply.
  r = call("share_perm", {{"id", f}, {"pid", pid}, {"role", ""}});
  ASSERT_TRUE(r.ok) << r.text;
  perms = r.json()["perms"];
  // Without this check an empty list would let the loop below pass without comparing anything.
  EXPECT_FALSE(perms.empty());
  for (const auto& p : perms) EXPECT_NE(p["id"], pid);
  EXPECT_EQ(sent("DELETE").size(), 1u);
}

TEST_F(ShareCommand, APermissionRemovedWithItsReplyLostAnswersTheFreshState) {
  std::string f = drive.add_file("a", "root", "1");
  std::string pid = drive.add_perm(f, {"", "user", "reader", "x@y.vn", "X", ""});
  std::string path = "/drive/v3/files/" + f + "/permissions/" + pid;
  // The DELETE's reply is cut at its first byte, so the command gets no answer and must still
  // settle on the permission being gone.
  drive.push_fault(Fault::cut_response(path, 0).on("DELETE", path));
  auto r = call("share_perm", {{"id", f}, {"pid", pid}, {"role", ""}});
  ASSERT_TRUE(r.ok) << r.text;
  auto perms = r.json()["perms"];
  // Looping over a null would run no comparisons, so the list must really be there.
  ASSERT_TRUE(perms.is_array());
  for (const auto& p : perms) EXPECT_NE(p["id"], pid);
}

TEST_F(ShareCommand, ShareInfoFailsWhenThePermissionListFails) {
  std::string f = drive.add_file("a", "root", "1");
  // The item's own answer names no permissions, so they are listed; that listing fails.
  drive.push_fault(Fault::status_code(200, R"({"id":")" + f + R"(","name":"a"})").on("GET", "/drive/v3/files/" + f));
  drive.push_fault(Fault::status_code(403, R"({"error":{"code":403,"message":"khong"}})").on("GET", "/drive/v3/files/" + f + "/permissions"));
  auto r = call("share_info", {{"id", f}});
  EXPECT_FALSE(r.ok) << r.text;
  // The call must fail rather than show an item with no permissions, and Google's message has to
  // reach the reply.
  EXPECT_NE(r.text.find("khong"), std::string::npos) << r.text;
}

// Adds a finished task to the sharing helpers, so task_share can be tried without running a
// transfer.
class TaskShare : public ShareCommand {
 protected:
  TaskPtr task_with(const std::vector<std::string>& ids) {
    TaskPtr t = add_task(*app->registry, "up", "tải lên", "Drive › x", 1, false);
    for (const auto& id : ids) record_made(*t, "g1", id, drive.file(id)->name, false);
    t->set_status(TaskStatus::Done);
    // The stage is set to a known text so a test can tell whether later sharing overwrites it.
    set_task_stage(*t, "Hoàn tất");
    return t;
  }
};

TEST_F(TaskShare, SharesEveryMadeItemAndKeepsTheFinishedStage) {
  std::vector<std::string> ids = {drive.add_file("1", "root", "a"), drive.add_file("2", "root", "b"),
                                  drive.add_file("3", "root", "c")};
  TaskPtr t = task_with(ids);
  auto r = call("task_share", {{"id", t->id}, {"role", "reader"}});
  ASSERT_TRUE(r.ok) << r.text;
  auto j = r.json();
  ASSERT_EQ(j.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // The results follow the order in which the items were recorded.
    EXPECT_EQ(j[i]["id"], ids[i]);
    EXPECT_FALSE(j[i]["link"].get<std::string>().empty());
    EXPECT_EQ(anyone_role(ids[i]), "reader");
  }
  // Only the end of the line is compared, so whatever the log puts before the message does not
  // matter.
  EXPECT_TRUE(t->log_lines().back().ends_with("đã bật link: ai có link đều xem được")) << t->log_lines().back();
  EXPECT_EQ(t->get_stage(), "Hoàn tất");

  // An empty role takes link access away and says so.
  r = call("task_share", {{"id", t->id}, {"role", ""}});
  ASSERT_TRUE(r.ok) << r.text;
  for (const auto& id : ids) EXPECT_EQ(anyone_role(id), "");
  EXPECT_TRUE(t->log_lines().back().ends_with("đã tắt link chia sẻ")) << t->log_lines().back();
  EXPECT_EQ(t->get_stage(), "Hoàn tất");

  // A role Drive does not know: every item logged, links kept.
  auto before = call("task_made", {{"id", t->id}}).text;
  r = call("task_share", {{"id", t->id}, {"role", "owner"}});
  // Unlike share_set, this command still answers ok when all items fail. The failures go to the
  // log, and the reply is the same text that task_made gave before.
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.text, before);
  EXPECT_TRUE(t->log_lines().back().ends_with("đã chia sẻ 0/3 mục, 3 mục lỗi (xem chi tiết)"));
}

TEST_F(TaskShare, UnknownTaskOrNothingMade) {
  EXPECT_EQ(call("task_share", {{"id", 999}, {"role", "reader"}}).text, "Không tìm thấy tác vụ");
  // A task without made items is refused with its own message, apart from that of an unknown id,
  // and neither case reaches Drive.
  TaskPtr t = task_with({});
  EXPECT_EQ(call("task_share", {{"id", t->id}, {"role", "reader"}}).text, "Tác vụ này chưa tạo mục nào trên Google Drive");
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace vel::fm_test
