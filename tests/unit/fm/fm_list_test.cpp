// Listings of the Drive manager and the storage quota.
#include "fm_fixture.h"

namespace vel::fm_test {
namespace {

// Runs fm_list once per row and compares the single request Drive logged with the row's query,
// order and page size. One logged request per row also means a short answer is not followed by a
// request for another page.
TEST_F(FmCommand, EachViewAsksDriveForItsQueryOrderAndPageSize) {
  struct Row {
    std::string view, id, q, want_q, want_order, want_page;
  };
  const std::string folder = drive.add_folder("Ảnh");
  // The trash row carries an id and a search text, and the dir row a search text, to show that
  // those views ignore them. Search text is trimmed first, then each backslash and single quote
  // gets a backslash before it, so it's a\b is sent as it\'s a\\b and cannot end the quoted string
  // early.
  const std::vector<Row> rows = {
      {"trash", "x", "y", "trashed=true", "modifiedTime desc", "1000"},
      {"starred", "", "", "starred=true and trashed=false", "folder,name", "1000"},
      {"recent", "", "", "trashed=false and mimeType!='application/vnd.google-apps.folder'", "modifiedTime desc", "200"},
      {"shared", "", "", "sharedWithMe=true and trashed=false", "modifiedTime desc", "1000"},
      {"search", "x", "  báo cáo \t", "(name contains 'báo cáo' or fullText contains 'báo cáo') and trashed=false",
       "folder,modifiedTime desc", "500"},
      {"search", "", R"(it's a\b)",
       R"((name contains 'it\'s a\\b' or fullText contains 'it\'s a\\b') and trashed=false)",
       "folder,modifiedTime desc", "500"},
      {"dir", "", "ignored", "'root' in parents and trashed=false", "folder,name", "1000"},
      {"dir", folder, "", "'" + folder + "' in parents and trashed=false", "folder,name", "1000"},
      // Views are told apart exactly: anything else is a folder.
      {"Trash", folder, "", "'" + folder + "' in parents and trashed=false", "folder,name", "1000"},
  };
  for (const auto& r : rows) {
    // Without this the requests of earlier rows would still be in the log and the count of one
    // below would fail.
    drive.clear_log();
    auto c = call("fm_list", {{"view", r.view}, {"id", r.id}, {"q", r.q}});
    ASSERT_TRUE(c.ok) << r.view << ": " << c.text;
    auto log = sent();
    ASSERT_EQ(log.size(), 1u) << r.view;
    EXPECT_EQ(log[0].path, "/drive/v3/files");
    EXPECT_EQ(log[0].query("q"), r.want_q) << r.view;
    EXPECT_EQ(log[0].query("orderBy"), r.want_order) << r.view;
    EXPECT_EQ(log[0].query("pageSize"), r.want_page) << r.view;
  }
}

// U+3000, the ideographic space, is trimmed like a space or tab, so this text becomes empty and
// the command answers an empty list itself.
TEST_F(FmCommand, SearchOfBlanksAnswersEmptyWithoutAsking) {
  auto c = call("fm_list", {{"view", "search"}, {"id", ""}, {"q", " \t\u3000"}});
  ASSERT_TRUE(c.ok) << c.text;
  EXPECT_EQ(c.text, "[]");
  EXPECT_TRUE(sent().empty());
}

TEST_F(FmCommand, ViewsAnswerTheirItemsInDrivesOrder) {
  std::string a = drive.add_folder("Zeta");
  std::string f1 = drive.add_file("cũ.txt", "root", "1");
  std::string f2 = drive.add_file("mới.txt", a, "22");
  std::string gone = drive.add_file("rác.txt", "root", "333");
  drive.set_shared_with_me(f1, true);
  ASSERT_TRUE(call("fm_trash", {{"ids", {gone}}}).ok);
  ASSERT_TRUE(call("fm_star", {{"ids", {a, f1}}, {"on", true}}).ok);
  // Set after the trash and star calls, so the order in the recent view rests on these two times
  // alone: 2000 comes before 1000.
  drive.set_modified_ms(f1, 1000);
  drive.set_modified_ms(f2, 2000);

  // The file inside Zeta is not a direct child of the root and the trashed one is filtered out,
  // which leaves the folder first and then one file.
  EXPECT_EQ(names(call("fm_list", {{"view", "dir"}, {"id", ""}, {"q", ""}})), (std::vector<std::string>{"Zeta", "cũ.txt"}));
  EXPECT_EQ(names(call("fm_list", {{"view", "recent"}, {"id", ""}, {"q", ""}})),
            (std::vector<std::string>{"mới.txt", "cũ.txt"}));
  EXPECT_EQ(names(call("fm_list", {{"view", "starred"}, {"id", ""}, {"q", ""}})),
            (std::vector<std::string>{"Zeta", "cũ.txt"}));
  EXPECT_EQ(names(call("fm_list", {{"view", "shared"}, {"id", ""}, {"q", ""}})), (std::vector<std::string>{"cũ.txt"}));
  EXPECT_EQ(names(call("fm_list", {{"view", "trash"}, {"id", ""}, {"q", ""}})), (std::vector<std::string>{"rác.txt"}));
  auto one = call("fm_list", {{"view", "dir"}, {"id", a}, {"q", ""}});
  ASSERT_TRUE(one.ok);
  // Comparing the raw text pins the order of the members and the size as a number, not a string.
  // The link is copied from the answer itself, so only its place is checked, not its value.
  EXPECT_EQ(one.text, R"([{"id":")" + f2 + R"(","name":"mới.txt","mimeType":"application/octet-stream","size":2,)"
                          R"("modifiedTime":"1970-01-01T00:00:02.000Z","md5Checksum":"b6d767d2f8ed5d21a44b0e5886680cb9",)"
                          R"("starred":false,"shared":false,"webViewLink":")" +
                          one.json()[0]["webViewLink"].get<std::string>() + R"("}])");
}

// With pages of 1000, the 2000 items take more than one request, and the oldest 500 of the 2500
// must be left out.
TEST_F(FmCommand, TrashAnswersOnlyTheMostRecentlyChanged2000) {
  for (int i = 0; i < 2500; ++i) {
    std::string id = drive.add_file("t" + std::to_string(i), "root", "");
    drive.set_modified_ms(id, 1000 + i);
  }
  std::vector<std::string> ids;
  for (const auto& f : drive.all_files()) ids.push_back(f.id);
  // fm_trash refuses more than 500 ids in a call, so the 2500 go in five batches.
  for (size_t i = 0; i < ids.size(); i += 500)
    ASSERT_TRUE(call("fm_trash", {{"ids", std::vector<std::string>(ids.begin() + long(i), ids.begin() + long(std::min(i + 500, ids.size())))}}).ok);
  for (size_t i = 0; i < ids.size(); ++i) drive.set_modified_ms(ids[i], int64_t(1000 + i));
  auto c = call("fm_list", {{"view", "trash"}, {"id", ""}, {"q", ""}});
  ASSERT_TRUE(c.ok) << c.text;
  auto got = c.json();
  ASSERT_EQ(got.size(), 2000u);
  EXPECT_EQ(got[0]["id"], ids.back());
  EXPECT_EQ(got[1999]["id"], ids[500]);
}

// The answer is usage first, then limit, the reverse of the order in most bodies here. A leading
// plus is accepted, while a negative number, a fraction, a leading space or a missing member gives
// 0. The largest unsigned 64-bit value is kept and one more than it becomes 0.
TEST_F(FmCommand, QuotaReadsOddMembersAsZero) {
  struct Row {
    std::string body, want;
  };
  const std::vector<Row> rows = {
      {R"({"storageQuota":{"usage":"5368709120"}})", "[5368709120,0]"},
      {R"({"storageQuota":{"limit":"16106127360","usage":12}})", "[12,16106127360]"},
      {R"({"storageQuota":{"limit":"+7","usage":-5}})", "[0,7]"},
      {R"({"storageQuota":{"limit":"1.5","usage":" 3"}})", "[0,0]"},
      {R"({"storageQuota":{"limit":"18446744073709551616","usage":"18446744073709551615"}})", "[18446744073709551615,0]"},
      {R"({})", "[0,0]"},
  };
  for (const auto& r : rows) {
    drive.clear_log();
    drive.push_fault(Fault::status_code(200, r.body).on("GET", "/drive/v3/about"));
    auto c = call("drive_quota", json::object());
    ASSERT_TRUE(c.ok) << c.text;
    EXPECT_EQ(c.text, r.want) << r.body;
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].target, "/drive/v3/about?fields=storageQuota(limit,usage)");
  }
  drive.set_quota_limit(1000);
  drive.add_file("a", "root", "12345");
  EXPECT_EQ(call("drive_quota", json::object()).text, "[5,1000]");
}

TEST_F(FmCommand, LostSessionAnswersAuthForListingsAndQuota) {
  for (const char* cmd : {"fm_list", "drive_quota"}) {
    set_session_token(*app->svc, "S-gone");
    auto c = call(cmd, {{"view", "dir"}, {"id", ""}, {"q", ""}});
    ASSERT_FALSE(c.ok);
    // rfind with start 0 can match only at the beginning, so this checks that the text starts with
    // AUTH:.
    EXPECT_EQ(c.text.rfind("AUTH:", 0), 0u) << c.text;
  }
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace vel::fm_test
