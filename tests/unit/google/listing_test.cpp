// Paged listings and what a broken listing reply must not be taken for.
#include "drive.h"
#include "fixture.h"

using namespace vel;
using namespace vel::google;
using fakes::Fault;

namespace {

// Checks Drive listings against a fake server: how pages are requested and joined, which replies
// are refused, and what the file manager's queries return. Tests fill the fake drive or queue
// canned replies, call the listing functions, then look at both the items and the logged requests.
// Queued replies are used up in order, so they must be pushed before the call they are meant for.
// The last test bypasses the client to check the fake itself.
class ListingTest : public google_test::GoogleFixture {};

TEST_F(ListingTest, PagesAcrossTwoThousandFiveHundredChildren) {
  std::string folder = drive.add_folder("Lớn");
  for (int i = 0; i < 2500; ++i) drive.add_file("f" + std::to_string(i) + ".txt", folder, "x");
  std::string sub = drive.add_folder("zz-sub", folder);
  std::string gone = drive.add_file("trashed.txt", folder, "x");
  ASSERT_TRUE(drive_set_trashed(c, gone));
  // Trashing the file went through the client as well, so the log is emptied to leave only the
  // listing's requests.
  drive.clear_log();

  auto items = drive_list_children(c, folder, false);
  ASSERT_TRUE(items) << items.error().message();
  // 2500 files and the subfolder; the trashed file is left out. At 1000 a page that makes pages of
  // 1000, 1000 and 501, hence the three requests below.
  ASSERT_EQ(items->size(), 2501u);
  EXPECT_EQ((*items)[0].id, sub) << "folders come first";
  for (const auto& it : *items) EXPECT_NE(it.id, gone);

  auto log = requests("GET", "/drive/v3/files");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].query("q"), "'" + folder + "' in parents and trashed=false");
  EXPECT_EQ(log[0].query("orderBy"), "folder,name");
  EXPECT_EQ(log[0].query("pageSize"), "1000");
  // Checked on the raw target, since query() gives the decoded value and would not show how the
  // comma was sent.
  EXPECT_NE(log[0].target.find("orderBy=folder%2Cname"), std::string::npos);
  EXPECT_NE(log[0].target.find("fields=nextPageToken%2Cfiles%28id%2Cname%2CmimeType%2Csize%2CmodifiedTime%2Cmd5Checksum%2Cstarred%2Cshared%2CwebViewLink%29"),
            std::string::npos);
  EXPECT_EQ(log[0].query("pageToken"), "");
  EXPECT_NE(log[1].query("pageToken"), "");

  auto dirs = drive_list_children(c, folder, true);
  ASSERT_TRUE(dirs);
  ASSERT_EQ(dirs->size(), 1u);
  EXPECT_EQ((*dirs)[0].name, "zz-sub");
}

TEST_F(ListingTest, MaximumCutsAndSetsThePageSize) {
  for (int i = 0; i < 1600; ++i) drive.add_file("f" + std::to_string(i), "root", "");
  // 1500 is more than one page of 1000 can hold, so a second request is needed, and the remaining
  // 100 files must not appear.
  auto items = drive_list(c, "trashed=false", "name", 1500);
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 1500u);
  EXPECT_EQ(requests("GET", "/drive/v3/files").size(), 2u);

  drive.clear_log();
  // A maximum of 0 still sends one request, with the page size raised to 1, and the item that
  // comes back is dropped.
  auto none = drive_list(c, "trashed=false", "name", 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto log = requests("GET", "/drive/v3/files");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].query("pageSize"), "1");
}

TEST_F(ListingTest, QuoteAndBackslashInAFolderIdAreEscaped) {
  // No such folder exists, so a canned reply lets the call succeed; the test is about the query
  // that was sent.
  drive.push_fault(Fault::status_code(200, R"({"files":[]})"));
  ASSERT_TRUE(drive_list_children(c, "it's\\x", false));
  EXPECT_EQ(drive.log()[0].query("q"), "'it\\'s\\\\x' in parents and trashed=false");
}

TEST_F(ListingTest, BrokenRepliesAreErrorsNotEmptyFolders) {
  struct C {
    std::vector<std::string> bodies;
    bool ok;
    size_t items;
  };
  // A missing or mistyped files member, or a token that repeats, fails the whole listing. A bad
  // entry costs only itself: in the last row b has no name and c has text for starred, so one item
  // of three is left, and the empty token ends the listing.
  std::vector<C> cases = {
      {{R"({})"}, false, 0},
      {{R"({"files":{}})"}, false, 0},
      {{R"([1,2])"}, false, 0},
      {{R"({"files":[{"id":"a","name":"n"}],"nextPageToken":"T"})", R"({"files":[{"id":"b","name":"m"}],"nextPageToken":"T"})"}, false, 0},
      {{R"({"files":[{"id":"a","name":"n"},{"id":"b"},{"id":"c","name":"x","starred":"yes"}],"nextPageToken":""})"}, true, 1},
  };
  for (const auto& cs : cases) {
    // Replies a row left unused would otherwise answer the next row's request.
    drive.clear_faults();
    for (const auto& b : cs.bodies) drive.push_fault(Fault::status_code(200, b));
    auto items = drive_list(c, "trashed=false", "name", 100);
    EXPECT_EQ(items.has_value(), cs.ok) << cs.bodies[0];
    if (items) {
      EXPECT_EQ(items->size(), cs.items);
    }
  }
}

TEST_F(ListingTest, FailedPageDropsEarlierPages) {
  for (int i = 0; i < 3; ++i) drive.add_file("f" + std::to_string(i), "root", "");
  drive.push_fault(Fault::status_code(200, R"({"files":[{"id":"a","name":"n"}],"nextPageToken":"T2"})"));
  // The first page was good, but a caller given its single item would take it for the whole
  // folder.
  drive.push_fault(Fault::status_code(404));
  auto items = drive_list(c, "trashed=false", "name", 100);
  ASSERT_FALSE(items);
  EXPECT_TRUE(items.error().is_fatal());
}

TEST_F(ListingTest, ViewsOfTheFileManager) {
  std::string a = drive.add_file("a.txt", "root", "1");
  std::string b = drive.add_file("b.txt", "root", "2");
  std::string d = drive.add_folder("dir");
  drive.set_shared_with_me(b, true);
  ASSERT_TRUE(drive_update_file(c, a, {{"starred", true}}));
  ASSERT_TRUE(drive_set_trashed(c, d));
  struct C {
    std::string q;
    std::vector<std::string> want;
  };
  // Ids are compared in name order: a.txt, b.txt, dir. Matching by name ignores case, so B.TX
  // finds b.txt, and the last query does not mention trashed, so the trashed folder shows up too.
  std::vector<C> cases = {
      {"trashed=true", {d}},
      {"starred=true and trashed=false", {a}},
      {"sharedWithMe=true and trashed=false", {b}},
      {"(name contains 'b.t' or fullText contains 'b.t') and trashed=false", {b}},
      {"trashed=false and mimeType!='application/vnd.google-apps.folder'", {a, b}},
      {"name contains 'B.TX' and trashed=false", {b}},
      {"name contains ''", {a, b, d}},
  };
  for (const auto& cs : cases) {
    auto items = drive_list(c, cs.q, "name", 100);
    ASSERT_TRUE(items) << cs.q;
    std::vector<std::string> ids;
    for (auto& i : *items) ids.push_back(i.id);
    EXPECT_EQ(ids, cs.want) << cs.q;
  }
}

// The stand-in sorts only the page asked for and builds only the members a reply keeps: paging and
// `fields` must answer as the whole listing would, ties kept in creation order.
TEST_F(ListingTest, StandInPagesAndFieldsAgreeWithTheWholeListing) {
  std::string folder = drive.add_folder("Thứ tự");
  // Names that differ only in case tie in the sort, which makes the creation order visible.
  for (const char* n : {"b", "A", "a", "B"}) drive.add_file(n, folder, "x");
  drive.add_folder("z", folder);
  drive.add_google_doc("doc", folder);
  httplib::Client http(host.base_url());
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. A failed
  // request yields null JSON, so the comparisons after it fail too.
  auto list = [&](httplib::Params p) {
    p.emplace("q", "'" + folder + "' in parents");
    auto r = http.Get("/drive/v3/files", p, {{"Authorization", "Bearer t"}});
    EXPECT_TRUE(r && r->status == 200);
    return r ? nlohmann::json::parse(r->body) : nlohmann::json();
  };

  struct Order {
    std::string by;
    std::vector<std::string> names;
  };
  // A comes before a, and b before B, as they were created. Descending order reverses the names
  // but not the ties: b, B, A, a.
  for (const auto& o : std::vector<Order>{{"folder,name", {"z", "A", "a", "b", "B", "doc"}},
                                          {"name desc", {"z", "doc", "b", "B", "A", "a"}},
                                          {"", {"b", "A", "a", "B", "z", "doc"}}}) {
    std::vector<std::string> names;
    std::string token;
    // Six children at four a page take two requests. The bound of 10 names stops the loop if full
    // pages kept offering a token.
    do {
      httplib::Params p{{"orderBy", o.by}, {"pageSize", "4"}, {"fields", "nextPageToken,files(name)"}};
      if (!token.empty()) p.emplace("pageToken", token);
      auto page = list(p);
      for (const auto& f : page["files"]) names.push_back(f["name"]);
      token = page.value("nextPageToken", "");
    } while (!token.empty() && names.size() < 10);
    EXPECT_EQ(names, o.names) << o.by;
  }

  // Ten is more than the six children, so this is the full listing in one page. Each field mask is
  // then applied to it locally and must give what the server sends for that mask.
  auto whole = list({{"pageSize", "10"}, {"fields", "*"}});
  ASSERT_EQ(whole["files"].size(), 6u);
  for (const char* fields : {"files(id,name)", "files/name", "files(*)", "files", "*", "kind,files(size,md5Checksum)",
                             "files(name,permissions(role),capabilities/canCopy)", "nextPageToken"})
    EXPECT_EQ(list({{"pageSize", "10"}, {"fields", fields}}), fakes::drive_query::select_fields(whole, fields)) << fields;
}

}  // namespace
