// drive_ls and drive_mkdir through the command table against the stand-in Drive.
#include "drive.h"
#include "support/standin_app.h"

using namespace vel;
using nlohmann::json;

namespace {

class DriveBrowse : public test::StandinApp {
 protected:
  // A failed call is recorded as a test failure and gives an empty list, because its text is an
  // error message that would not parse as the expected JSON.
  std::vector<std::string> names(const std::string& id, bool dirs) {
    auto r = test::call(app, "drive_ls", {{"k", "g1"}, {"id", id}, {"dirs", dirs}});
    EXPECT_TRUE(r.ok) << r.text;
    std::vector<std::string> out;
    if (r.ok)
      for (const auto& i : json::parse(r.text)) out.push_back(i["name"]);
    return out;
  }
};

TEST_F(DriveBrowse, FoldersFirstThenLowerCasedNamesWithoutTrash) {
  drive.add_folder("Zeta");
  drive.add_file("alpha.txt", "root", "abc");
  drive.add_folder("Beta");
  drive.add_file("Zoo", "root", "z");
  drive.add_file("\xE1\xBA\xA2nh", "root", "a");
  drive.add_file("file2", "root", "2");
  drive.add_file("file10", "root", "10");
  drive.add_google_doc("Ghi chú", "root");
  const std::string old = drive.add_folder("Old");
  // The trashed item is a folder, so it would show in both listings below if trash were not left
  // out.
  ASSERT_TRUE(google::drive_set_trashed(google::google_client_new("g1", app->svc), old));
  // Names are compared character by character in lower case, with no sense of numbers: "file10"
  // comes before "file2" because '1' is less than '2'. "Ghi chú" falls between "file2" and "Zoo"
  // whatever its case, and the name starting with byte E1 comes last, since that byte lies above
  // the ASCII letters.
  EXPECT_EQ(names("", false), (std::vector<std::string>{"Beta", "Zeta", "alpha.txt", "file10", "file2", "Ghi chú",
                                                        "Zoo", "\xE1\xBA\xA2nh"}));
  EXPECT_EQ(names("", true), (std::vector<std::string>{"Beta", "Zeta"}));
}

TEST_F(DriveBrowse, ItemFormAndCaseTwins) {
  const std::string f = drive.add_folder("Empty");
  drive.add_file("A.txt", "root", "1234");
  drive.add_file("a.txt", "root", "1");
  auto r = test::call(app, "drive_ls", {{"k", "g1"}, {"id", "root"}, {"dirs", false}});
  ASSERT_TRUE(r.ok) << r.text;
  const json v = json::parse(r.text);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[1]["name"], "A.txt");  // equal keys keep Drive's own order
  EXPECT_EQ(v[2]["name"], "a.txt");
  EXPECT_EQ(v[1]["size"], 4);
  // The start of the raw text fixes the order of the members and shows that a folder, which has no
  // size of its own, is given 0.
  EXPECT_EQ(r.text.rfind("[{\"id\":\"" + f + "\",\"name\":\"Empty\",\"mimeType\":\"application/vnd.google-apps.folder\","
                         "\"size\":0,",
                         0),
            0u)
      << r.text;
  auto empty = test::call(app, "drive_ls", {{"k", "g1"}, {"id", f}, {"dirs", true}});
  ASSERT_TRUE(empty.ok) << empty.text;
  // A folder without entries answers an empty array, not null or an error.
  EXPECT_EQ(empty.text, "[]");
}

TEST_F(DriveBrowse, MkdirTrimsAndRefusesABlankNameWithoutARequest) {
  auto blank = test::call(app, "drive_mkdir", {{"k", "g1"}, {"parent", ""}, {"name", " \t "}});
  EXPECT_FALSE(blank.ok);
  EXPECT_EQ(blank.text, "Hãy nhập tên thư mục");
  // The name is trimmed and judged before a request is made, so a blank one costs nothing.
  EXPECT_TRUE(drive.log().empty());
  auto r = test::call(app, "drive_mkdir", {{"k", "g1"}, {"parent", ""}, {"name", "  \xE1\xBA\xA2nh 2024 "}});
  ASSERT_TRUE(r.ok) << r.text;
  // The reply is a JSON string with the new folder's id, which is looked up to check what was
  // really stored.
  const auto made = drive.file(r.json().get<std::string>());
  ASSERT_TRUE(made);
  EXPECT_EQ(made->name, "\xE1\xBA\xA2nh 2024");
  EXPECT_TRUE(made->is_folder());
  // An empty parent stands for My Drive, and the stored parent is its real id.
  EXPECT_EQ(made->parents, std::vector<std::string>{drive.root_id()});
}

// The picker's and the manager's new folder: a reply lost whole after Drive made it leaves one
// folder, and the command answers with it.
TEST_F(DriveBrowse, MkdirWhoseReplyIsLostMakesOneFolder) {
  drive.push_fault(fakes::Fault::cut_response("/drive/v3/files", 0).on("POST", "/drive/v3/files"));
  auto r = test::call(app, "drive_mkdir", {{"k", "g1"}, {"parent", ""}, {"name", "Mới"}});
  ASSERT_TRUE(r.ok) << r.text;
  size_t named = 0;
  // Adding the comparison counts the matches; a blind repeat of the request would leave two
  // folders with this name.
  for (const auto& f : drive.children(drive.root_id())) named += f.name == "Mới";
  EXPECT_EQ(named, 1u);
  // The new folder is the root's sole child, so the first entry must be the one the command
  // answered with.
  EXPECT_EQ(r.json().get<std::string>(), drive.children(drive.root_id())[0].id);
}

TEST_F(DriveBrowse, LostSessionSendsThePageToSignIn) {
  account.expire_sessions();
  auto r = test::call(app, "drive_ls", {{"k", "g1"}, {"id", ""}, {"dirs", true}});
  ASSERT_FALSE(r.ok);
  // The "AUTH:" prefix is what sets a lost session apart from other errors, so it must stand at
  // the very start.
  EXPECT_EQ(r.text.rfind("AUTH:", 0), 0u) << r.text;
}

}  // namespace
