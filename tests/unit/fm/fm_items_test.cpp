// The many-item rule and the single-item commands of the Drive manager.
#include "fm_fixture.h"

namespace vel::fm_test {
namespace {

std::vector<std::string> n_ids(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back("id" + std::to_string(i));
  return out;
}

TEST_F(FmCommand, CountChecksComeBeforeAnythingIsSent) {
  for (const char* cmd : {"fm_star", "fm_trash", "fm_restore", "fm_delete", "fm_move", "fm_copy"}) {
    json args = {{"on", true}, {"to", ""}};
    args["ids"] = json::array();
    EXPECT_EQ(call(cmd, args).text, "Hãy chọn ít nhất một mục") << cmd;
    args["ids"] = n_ids(501);
    EXPECT_EQ(call(cmd, args).text, "Mỗi lần chỉ xử lý tối đa 500 mục") << cmd;
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(account.log_of("kov_tok").empty());
}

TEST_F(FmCommand, FiveHundredItemsAreAllWorkedThrough) {
  std::vector<std::string> ids;
  for (int i = 0; i < 500; ++i) ids.push_back(drive.add_file("f" + std::to_string(i), "root", ""));
  auto c = call("fm_trash", {{"ids", ids}});
  ASSERT_TRUE(c.ok) << c.text;
  EXPECT_EQ(c.text, "500");
  for (const auto& id : ids) EXPECT_TRUE(drive.file(id)->trashed);
}

TEST_F(FmCommand, FailuresAreCountedAndTheLastOneAnswered) {
  std::string a = drive.add_file("a", "root", ""), b = drive.add_file("b", "root", ""), c3 = drive.add_file("c", "root", "");

  // The second of three fails: the others are still done.
  refuse("PATCH", b);
  auto r = call("fm_star", {{"ids", {a, b, c3}}, {"on", true}});
  EXPECT_EQ(r.text, "Xong 2/3 mục. Lỗi: " + kNotFound);
  EXPECT_TRUE(drive.file(a)->starred);
  EXPECT_FALSE(drive.file(b)->starred);
  EXPECT_TRUE(drive.file(c3)->starred);

  // Unstarring every listed item.
  EXPECT_EQ(call("fm_star", {{"ids", {a, c3}}, {"on", false}}).text, "2");
  EXPECT_FALSE(drive.file(a)->starred);
  EXPECT_FALSE(drive.file(c3)->starred);

  // All fail with different texts: the last text alone.
  drive.push_fault(Fault::status_code(404, {}).on("PATCH", "/drive/v3/files/" + a));
  drive.push_fault(Fault::status_code(409, R"({"error":{"code":409,"message":"conflict one"}})").on("PATCH", "/drive/v3/files/" + b));
  drive.push_fault(Fault::status_code(400, R"({"error":{"code":400,"message":"bad three"}})").on("PATCH", "/drive/v3/files/" + c3));
  r = call("fm_trash", {{"ids", {a, b, c3}}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.text.find("Xong"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("bad three"), std::string::npos) << r.text;
}

TEST_F(FmCommand, SessionLostMidwayKeepsThePageWhereItIs) {
  std::string a = drive.add_file("a", "root", ""), b = drive.add_file("b", "root", ""), c3 = drive.add_file("c", "root", "");
  ASSERT_TRUE(call("fm_restore", {{"ids", {a}}}).ok);  // a token is cached
  account.expire_sessions();
  // Drive refuses the cached token at the second item; the fresh token the client then asks
  // for is refused by the account service.
  drive.push_fault(Fault::status_code(401).on("PATCH", "/drive/v3/files/" + b));
  auto r = call("fm_trash", {{"ids", {a, b, c3}}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.text.rfind("Xong 1/3 mục. Lỗi: AUTH:", 0), 0u) << r.text;
  EXPECT_TRUE(drive.file(a)->trashed);

  // Lost before the first item: the page goes to sign-in, though the later items fail only as
  // signed out.
  set_session_token(*app->svc, "S-gone");
  r = call("fm_trash", {{"ids", {b, c3}}});
  EXPECT_EQ(r.text.rfind("AUTH:", 0), 0u) << r.text;
}

TEST_F(FmCommand, RenameTrimsAndRefusesSlashesUnsent) {
  std::string f = drive.add_file("cũ.txt", "root", "x");
  auto r = call("fm_rename", {{"id", f}, {"name", " \u3000mới.txt  "}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.json()["name"], "mới.txt");
  EXPECT_EQ(r.json()["id"], f);
  EXPECT_EQ(drive.file(f)->name, "mới.txt");
  drive.clear_log();
  EXPECT_EQ(call("fm_rename", {{"id", f}, {"name", " \t "}}).text, "Hãy nhập tên mới");
  EXPECT_EQ(call("fm_rename", {{"id", f}, {"name", "a/b"}}).text, "Tên không được chứa dấu / hoặc \\");
  EXPECT_EQ(call("fm_rename", {{"id", f}, {"name", "a\\b"}}).text, "Tên không được chứa dấu / hoặc \\");
  EXPECT_TRUE(sent().empty());
}

TEST_F(FmCommand, DeleteForeverOnlyWhatIsInTheTrash) {
  std::string a = drive.add_file("a", "root", ""), b = drive.add_file("b", "root", "");
  ASSERT_EQ(call("fm_trash", {{"ids", {a}}}).text, "1");

  drive.clear_log();
  EXPECT_EQ(call("fm_delete", {{"ids", {a, b}}}).text, "Chỉ xoá vĩnh viễn được các mục đang ở trong thùng rác");
  EXPECT_TRUE(drive.file(a) && drive.file(b));
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].query("q"), "trashed=true");
  EXPECT_EQ(sent()[0].query("pageSize"), "1000");

  // The same id twice: the second delete finds nothing.
  EXPECT_EQ(call("fm_delete", {{"ids", {a, a}}}).text, "Xong 1/2 mục. Lỗi: " + kNotFound);
  EXPECT_FALSE(drive.file(a));

  // A failed trash listing deletes nothing.
  ASSERT_EQ(call("fm_trash", {{"ids", {b}}}).text, "1");
  drive.push_fault(Fault::status_code(403, R"({"error":{"code":403,"message":"nope"}})").on("GET", "/drive/v3/files"));
  auto r = call("fm_delete", {{"ids", {b}}});
  EXPECT_NE(r.text.find("nope"), std::string::npos) << r.text;
  EXPECT_TRUE(drive.file(b));

  EXPECT_EQ(call("fm_restore", {{"ids", {b}}}).text, "1");
  EXPECT_FALSE(drive.file(b)->trashed);
}

TEST_F(FmCommand, ADeleteForeverWhoseReplyIsLostIsDone) {
  std::string a = drive.add_file("a", "root", "");
  ASSERT_EQ(call("fm_trash", {{"ids", {a}}}).text, "1");
  std::string path = "/drive/v3/files/" + a;
  drive.push_fault(Fault::cut_response(path, 0).on("DELETE", path));
  EXPECT_EQ(call("fm_delete", {{"ids", {a}}}).text, "1");
  EXPECT_FALSE(drive.file(a));
}

TEST_F(FmCommand, EmptyTrashRemovesOnlyTrashedItems) {
  EXPECT_EQ(call("fm_empty_trash", json::object()).text, "null");
  std::string a = drive.add_file("a", "root", ""), b = drive.add_file("b", "root", "");
  ASSERT_EQ(call("fm_trash", {{"ids", {a}}}).text, "1");
  drive.clear_log();
  EXPECT_EQ(call("fm_empty_trash", json::object()).text, "null");
  EXPECT_FALSE(drive.file(a));
  EXPECT_TRUE(drive.file(b));
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].method, "DELETE");
  EXPECT_EQ(sent()[0].target, "/drive/v3/files/trash");
}

// A reply that breaks off after its head: Drive did the change, so the command answers as if the
// reply had come whole (read back from the item), and nothing is sent twice. A read is asked again.
TEST_F(FmCommand, AReplyCutAfterItsHeadAnswersWhatDriveDid) {
  const std::string kCut =
      "Kết nối bị cắt khi Google đang trả lời; thao tác có thể đã được thực hiện. Hãy tải lại danh sách.";
  std::string folder = drive.add_folder("D");
  std::string f = drive.add_file("f.txt", "root", "abc");
  drive.set_quota_limit(16106127360);
  ASSERT_EQ(call("fm_trash", {{"ids", {f}}}).text, "1");
  auto patch_cut = [&](const std::string& id) {
    drive.clear_log();
    drive.push_fault(Fault::cut_after_head("/drive/v3/files/" + id, 10).on("PATCH", "/drive/v3/files/" + id));
  };

  patch_cut(f);
  EXPECT_EQ(call("fm_restore", {{"ids", {f}}}).text, "1");
  EXPECT_FALSE(drive.file(f)->trashed);
  EXPECT_EQ(sent("PATCH").size(), 1u);

  patch_cut(f);
  auto r = call("fm_rename", {{"id", f}, {"name", "g.txt"}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.json()["id"], f);
  EXPECT_EQ(r.json()["name"], "g.txt");
  EXPECT_EQ(r.json()["size"], 3);
  EXPECT_EQ(sent("PATCH").size(), 1u);

  patch_cut(f);
  EXPECT_EQ(call("fm_star", {{"ids", {f}}, {"on", true}}).text, "1");
  EXPECT_TRUE(drive.file(f)->starred);
  EXPECT_EQ(sent("PATCH").size(), 1u);

  patch_cut(f);
  EXPECT_EQ(call("fm_move", {{"ids", {f}}, {"to", folder}}).text, "1");
  EXPECT_EQ(drive.file(f)->parents, std::vector<std::string>{folder});
  EXPECT_EQ(sent("PATCH").size(), 1u);

  // Into My Drive, named by nothing: read back, its parent list names My Drive by its own id.
  patch_cut(f);
  EXPECT_EQ(call("fm_move", {{"ids", {f}}, {"to", ""}}).text, "1");
  EXPECT_EQ(drive.file(f)->parents, std::vector<std::string>{drive.root_id()});
  EXPECT_EQ(sent("PATCH").size(), 1u);

  // Restored out of the trash while its folder is in it: its own mark is what the restore changed.
  {
    std::string bin = drive.add_folder("Bin");
    std::string inner = drive.add_file("inner.txt", bin, "");
    ASSERT_EQ(call("fm_trash", {{"ids", {inner}}}).text, "1");
    ASSERT_EQ(call("fm_trash", {{"ids", {bin}}}).text, "1");
    patch_cut(inner);
    EXPECT_EQ(call("fm_restore", {{"ids", {inner}}}).text, "1");
    EXPECT_FALSE(drive.file(inner)->trashed);
    EXPECT_EQ(sent("PATCH").size(), 1u);
  }

  // The item cannot be read back: no guess either way, and the person is told to look again.
  patch_cut(f);
  drive.push_fault(Fault::status_code(404).on("GET", "/drive/v3/files/" + f));
  EXPECT_EQ(call("fm_rename", {{"id", f}, {"name", "h.txt"}}).text, kCut);
  EXPECT_EQ(sent("PATCH").size(), 1u);

  // A read whose reply was cut is read again: the real figures, never "nothing used, no limit".
  drive.clear_log();
  drive.push_fault(Fault::cut_after_head("/drive/v3/about", 5).on("GET"));
  EXPECT_EQ(call("drive_quota", json::object()).text, "[3,16106127360]");
  EXPECT_EQ(sent("GET").size(), 2u);
}

}  // namespace
}  // namespace vel::fm_test
