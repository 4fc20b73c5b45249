// Paged listings and what a broken listing reply must not be taken for.
#include "drive.h"
#include "fixture.h"

using namespace vel;
using namespace vel::google;
using fakes::Fault;

namespace {

class ListingTest : public google_test::GoogleFixture {};

TEST_F(ListingTest, PagesAcrossTwoThousandFiveHundredChildren) {
  std::string folder = drive.add_folder("Lớn");
  for (int i = 0; i < 2500; ++i) drive.add_file("f" + std::to_string(i) + ".txt", folder, "x");
  std::string sub = drive.add_folder("zz-sub", folder);
  std::string gone = drive.add_file("trashed.txt", folder, "x");
  ASSERT_TRUE(drive_set_trashed(c, gone));
  drive.clear_log();

  auto items = drive_list_children(c, folder, false);
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 2501u);
  EXPECT_EQ((*items)[0].id, sub) << "folders come first";
  for (const auto& it : *items) EXPECT_NE(it.id, gone);

  auto log = requests("GET", "/drive/v3/files");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].query("q"), "'" + folder + "' in parents and trashed=false");
  EXPECT_EQ(log[0].query("orderBy"), "folder,name");
  EXPECT_EQ(log[0].query("pageSize"), "1000");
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
  auto items = drive_list(c, "trashed=false", "name", 1500);
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 1500u);
  EXPECT_EQ(requests("GET", "/drive/v3/files").size(), 2u);

  drive.clear_log();
  auto none = drive_list(c, "trashed=false", "name", 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto log = requests("GET", "/drive/v3/files");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].query("pageSize"), "1");
}

TEST_F(ListingTest, QuoteAndBackslashInAFolderIdAreEscaped) {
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
  std::vector<C> cases = {
      {{R"({})"}, false, 0},
      {{R"({"files":{}})"}, false, 0},
      {{R"([1,2])"}, false, 0},
      {{R"({"files":[{"id":"a","name":"n"}],"nextPageToken":"T"})", R"({"files":[{"id":"b","name":"m"}],"nextPageToken":"T"})"}, false, 0},
      {{R"({"files":[{"id":"a","name":"n"},{"id":"b"},{"id":"c","name":"x","starred":"yes"}],"nextPageToken":""})"}, true, 1},
  };
  for (const auto& cs : cases) {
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
  std::vector<C> cases = {
      {"trashed=true", {d}},
      {"starred=true and trashed=false", {a}},
      {"sharedWithMe=true and trashed=false", {b}},
      {"(name contains 'b.t' or fullText contains 'b.t') and trashed=false", {b}},
      {"trashed=false and mimeType!='application/vnd.google-apps.folder'", {a, b}},
  };
  for (const auto& cs : cases) {
    auto items = drive_list(c, cs.q, "name", 100);
    ASSERT_TRUE(items) << cs.q;
    std::vector<std::string> ids;
    for (auto& i : *items) ids.push_back(i.id);
    EXPECT_EQ(ids, cs.want) << cs.q;
  }
}

}  // namespace
