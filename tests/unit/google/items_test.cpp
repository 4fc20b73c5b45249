// Single-item operations, the ancestry test and tree copies, checked on the server's state.
#include <fmt/format.h>

#include "drive.h"
#include "fixture.h"
#include "google_text.h"

using namespace vel;
using namespace vel::google;
using fakes::Fault;
using nlohmann::json;

namespace {

class ItemsTest : public google_test::GoogleFixture {};

TEST_F(ItemsTest, FolderLifecycle) {
  auto id = drive_create_folder(c, "Ảnh 2024", "root");
  ASSERT_TRUE(id);
  auto body = requests("POST", "/drive/v3/files")[0].body;
  EXPECT_EQ(body, R"({"mimeType":"application/vnd.google-apps.folder","name":"Ảnh 2024","parents":["root"]})");
  EXPECT_EQ(drive.file(*id)->parents, std::vector<std::string>{drive.root_id()});

  auto renamed = drive_update_file(c, *id, {{"name", "Ảnh"}});
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name, "Ảnh");
  EXPECT_EQ(renamed->mimeType, kFolderMime);

  std::string other = drive.add_folder("Khác");
  auto moved = drive_update_file(c, *id, json::object(), {.add = {other}, .remove = {drive.root_id()}});
  ASSERT_TRUE(moved);
  auto parents = drive_parents(c, *id);
  ASSERT_TRUE(parents);
  EXPECT_EQ(*parents, std::vector<std::string>{other});

  ASSERT_TRUE(drive_set_trashed(c, *id));
  EXPECT_TRUE(drive.file(*id)->trashed);
  ASSERT_TRUE(drive_update_file(c, *id, {{"trashed", false}}));
  EXPECT_FALSE(drive.file(*id)->trashed);
  ASSERT_TRUE(drive_set_trashed(c, *id));
  ASSERT_TRUE(drive_empty_trash(c));
  EXPECT_FALSE(drive.file(*id));

  std::string f = drive.add_file("x", "root", "12345");
  ASSERT_TRUE(drive_delete(c, f));
  EXPECT_FALSE(drive.file(f));
  auto again = drive_delete(c, f);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_fatal());
}

TEST_F(ItemsTest, FolderCreationWithoutAnIdFails) {
  for (std::string body : {"", R"({"id":12})", "[]"}) {
    drive.push_fault(Fault::status_code(200, body).on("POST", "/drive/v3/files"));
    auto id = drive_create_folder(c, "Mới", "root");
    ASSERT_FALSE(id) << body;
    EXPECT_EQ(id.error().message(), "Không tạo được thư mục Mới");
  }
}

TEST_F(ItemsTest, QuotaReadsTextAndNumbers) {
  drive.add_file("a", "root", std::string(1000, 'x'));
  auto q = drive_quota(c);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->first, 1000u);
  EXPECT_EQ(q->second, 16106127360u);
  struct C {
    const char* body;
    uint64_t usage, limit;
  };
  std::vector<C> cases = {
      {R"({"storageQuota":{"usage":"5368709120"}})", 5368709120u, 0},
      {R"({"storageQuota":{"usage":12,"limit":"16106127360"}})", 12, 16106127360u},
      {R"({"storageQuota":{"usage":-5}})", 0, 0},
      {R"({})", 0, 0},
  };
  for (const auto& cs : cases) {
    drive.push_fault(Fault::status_code(200, cs.body));
    auto r = drive_quota(c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, cs.usage) << cs.body;
    EXPECT_EQ(r->second, cs.limit) << cs.body;
  }
}

TEST_F(ItemsTest, AncestryFollowsEveryParentAndRefusesWhenUnsure) {
  std::string a = drive.add_folder("A");
  std::string b = drive.add_folder("B", a);
  std::string cc = drive.add_folder("C", b);
  std::string d = drive.add_folder("D", cc);
  std::string x = drive.add_folder("X");

  struct Case {
    std::string target;
    std::vector<std::string> ids;
    bool inside;
  };
  std::vector<Case> cases = {
      {d, {a}, true}, {d, {d}, true}, {d, {x}, false}, {a, {d}, false}, {"root", {a}, false}, {"root", {"root"}, true},
  };
  for (const auto& cs : cases) {
    auto r = is_inside_folder(c, cs.target, cs.ids);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, cs.inside) << cs.target;
  }

  // A second parent leads to A too: moving A below D must be refused.
  std::string e = drive.add_folder("E", x);
  drive.set_parents(e, {x, d});
  auto two = is_inside_folder(c, e, {a});
  ASSERT_TRUE(two);
  EXPECT_TRUE(*two);

  // A cycle ends the walk.
  drive.set_parents(a, {d});
  auto cyc = is_inside_folder(c, d, {x});
  ASSERT_TRUE(cyc);
  EXPECT_FALSE(*cyc);
}

TEST_F(ItemsTest, ChainTooDeepToWalkCountsAsInside) {
  std::string parent = "root";
  for (int i = 0; i < 70; ++i) parent = drive.add_folder("L" + std::to_string(i), parent);
  drive.clear_log();
  auto r = is_inside_folder(c, parent, {"someOtherId"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(drive.log().size(), static_cast<size_t>(kAncestryRounds));
}

TEST_F(ItemsTest, FailedLookupFailsTheTest) {
  std::string a = drive.add_folder("A");
  drive.set_parents(a, {"goneFolder"});
  auto r = is_inside_folder(c, a, {"x"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_fatal());
}

TEST_F(ItemsTest, TreeCopyListsFirstAndCopiesEverything) {
  std::string src = drive.add_folder("Nguồn");
  std::string sub = drive.add_folder("Con", src);
  drive.add_file("deep.txt", sub, "deep");
  drive.add_file("a.txt", src, "aaa");
  drive.add_file("b.txt", src, "bbb");
  drive.add_google_doc("Tài liệu", src);
  std::string dest = drive.add_folder("Đích");
  auto item = drive_get(c, src);
  ASSERT_TRUE(item);
  drive.clear_log();

  auto n = drive_copy_tree(c, *item, dest, "Nguồn (bản sao)");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 4u);
  auto top = drive.children(dest);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].name, "Nguồn (bản sao)");
  auto kids = drive.children(top[0].id);
  std::vector<std::string> names;
  for (auto& k : kids) names.push_back(k.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Con", "a.txt", "b.txt", "Tài liệu"}));
  auto deep = drive.children(kids[0].id);
  ASSERT_EQ(deep.size(), 1u);
  EXPECT_EQ(drive.content_of(deep[0].id), "deep");
  EXPECT_EQ(drive.children(src).size(), 4u) << "the source is untouched";
  // The listing of the source comes before the folder is made.
  auto log = drive.log();
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/drive/v3/files");
  auto first_post = std::find_if(log.begin(), log.end(), [](const auto& r) { return r.method == "POST"; });
  ASSERT_NE(first_post, log.end());
  EXPECT_EQ(first_post->path, "/drive/v3/files");
}

TEST_F(ItemsTest, TreeCopyStopsAtTheFirstFailure) {
  std::string src = drive.add_folder("S");
  drive.add_file("1.txt", src, "1");
  drive.add_file("2.txt", src, "2");
  drive.add_file("3.txt", src, "3");
  std::string dest = drive.add_folder("D");
  auto item = drive_get(c, src);
  // The second copy request is refused.
  int seen = 0;
  drive.push_fault(Fault::status_code(403).on("POST", "/drive/v3/files/").only_when([&seen](const httplib::Request&) {
    return ++seen == 2;
  }));
  auto n = drive_copy_tree(c, *item, dest, "S");
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is_fatal());
  auto made = drive.children(dest);
  ASSERT_EQ(made.size(), 1u);
  auto kids = drive.children(made[0].id);
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(kids[0].name, "1.txt");
}

TEST_F(ItemsTest, TreeCopyMakesNothingWhenTheListingFails) {
  std::string src = drive.add_folder("S");
  std::string dest = drive.add_folder("D");
  auto item = drive_get(c, src);
  drive.push_fault(Fault::status_code(404).on("GET", "/drive/v3/files"));
  auto n = drive_copy_tree(c, *item, dest, "S");
  ASSERT_FALSE(n);
  EXPECT_TRUE(drive.children(dest).empty());
}

TEST_F(ItemsTest, TreeCopyOfAFolderTooLargeToListWhole) {
  std::string src = drive.add_folder("Khổng lồ");
  std::string dest = drive.add_folder("D");
  auto item = drive_get(c, src);
  // A hundred full pages: the listing stops at its limit with more to come.
  for (int page = 0; page < 100; ++page) {
    std::string files;
    for (int i = 0; i < 1000; ++i) files += (i ? ",{\"id\":\"" : "{\"id\":\"") + std::to_string(page * 1000 + i) + "\",\"name\":\"n\"}";
    drive.push_fault(Fault::status_code(200, "{\"files\":[" + files + "],\"nextPageToken\":\"t" + std::to_string(page) + "\"}")
                         .on("GET", "/drive/v3/files"));
  }
  auto n = drive_copy_tree(c, *item, dest, "Khổng lồ");
  ASSERT_FALSE(n);
  EXPECT_TRUE(drive.children(dest).empty()) << "nothing is made for a copy that could not be whole";
}

TEST_F(ItemsTest, TreeCopyOfAFolderWithTwoParentsCopiesItUnderEach) {
  // S holds X and Y; Z sits in both, so the copy shows it in both, as Drive does.
  std::string src = drive.add_folder("S");
  std::string x = drive.add_folder("X", src);
  std::string y = drive.add_folder("Y", src);
  std::string z = drive.add_folder("Z", x);
  drive.set_parents(z, {x, y});
  drive.add_file("z.txt", z, "zzz");
  std::string dest = drive.add_folder("D");
  auto item = drive_get(c, src);
  ASSERT_TRUE(item);

  auto n = drive_copy_tree(c, *item, dest, "S");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2u);
  auto top = drive.children(dest);
  ASSERT_EQ(top.size(), 1u);
  for (const auto& side : drive.children(top[0].id)) {
    SCOPED_TRACE(side.name);
    auto zs = drive.children(side.id);
    ASSERT_EQ(zs.size(), 1u);
    EXPECT_EQ(zs[0].name, "Z");
    EXPECT_NE(zs[0].id, z);
    auto files = drive.children(zs[0].id);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(drive.content_of(files[0].id), "zzz");
  }
  EXPECT_EQ(drive.children(top[0].id).size(), 2u);
}

TEST_F(ItemsTest, TreeCopyOfAFolderInsideItselfFailsAndKeepsWhatWasMade) {
  // S holds A, and A holds S again: a cycle.
  std::string dest = drive.add_folder("D");
  std::string src = drive.add_folder("S");
  std::string a = drive.add_folder("A", src);
  drive.add_file("a.txt", a, "a");
  drive.set_parents(src, {drive.root_id(), a});
  auto item = drive_get(c, src);
  ASSERT_TRUE(item);

  auto n = drive_copy_tree(c, *item, dest, "S (bản sao)");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "Thư mục S nằm trong chính nó, không chép được");
  auto top = drive.children(dest);
  ASSERT_EQ(top.size(), 1u);
  auto kids = drive.children(top[0].id);
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(kids[0].name, "A");
  // The folders sort first: the cycle is met before A's file, which is never reached.
  EXPECT_TRUE(drive.children(kids[0].id).empty());
}

TEST_F(ItemsTest, FileCopyWithoutAnIdFails) {
  std::string f = drive.add_file("a.txt", "root", "a");
  auto item = drive_get(c, f);
  drive.push_fault(Fault::status_code(200, "{}").on("POST", "/drive/v3/files/"));
  auto n = drive_copy_tree(c, *item, "root", "a (bản sao).txt");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "Không chép được a (bản sao).txt");
  // The copy carried a generated id, and Drive holds nothing under it.
  auto body = json::parse(requests("POST", "/drive/v3/files/" + f + "/copy")[0].body);
  EXPECT_TRUE(body["id"].is_string());
  body.erase("id");
  EXPECT_EQ(body.dump(), R"({"name":"a (bản sao).txt","parents":["root"]})");
}

size_t named_in(const fakes::FakeDrive& drive, const std::string& folder, const std::string& name) {
  size_t n = 0;
  for (const auto& f : drive.children(folder)) n += f.name == name;
  return n;
}

// A folder create or a copy whose reply is lost whole (Drive made the item) or cut after its head
// makes the item once and answers with it: under a generated id the scheme's second send meets
// 409 and takes the item of the id; without one, a folder is found by a listing of its name.
TEST_F(ItemsTest, LostOrCutRepliesOfCreatesAndCopiesMakeOneItem) {
  const std::string file = drive.add_file("a.txt", "root", "abc");
  struct Case {
    const char* what;
    Fault fault;
    bool with_ids;
  } cases[] = {
      {"lost, ids", Fault::cut_response("/drive/v3/files", 0), true},
      {"cut, ids", Fault::cut_after_head("/drive/v3/files", 3), true},
      {"lost, no ids", Fault::cut_response("/drive/v3/files", 0), false},
      {"cut, no ids", Fault::cut_after_head("/drive/v3/files", 3), false},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string parent = drive.add_folder(fmt::format("P{}", ++n));
    drive.add_folder("Mới", parent);  // a twin made earlier is no answer
    drive.refuse_generated_ids(!k.with_ids);
    DriveIdPool ids(1);
    drive.clear_log();
    drive.push_fault(Fault(k.fault).on("POST", "/drive/v3/files"));
    auto id = drive_create_folder(c, "Mới", parent, &ids);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(named_in(drive, parent, "Mới"), 2u);
    ASSERT_TRUE(drive.file(*id));
    EXPECT_EQ(drive.file(*id)->parents, std::vector<std::string>{parent});

    if (!k.with_ids) continue;  // a file copy without an id is never sent twice (below)
    auto item = drive_get(c, file);
    ASSERT_TRUE(item);
    drive.push_fault(Fault(k.fault).on("POST", "/drive/v3/files/" + file + "/copy"));
    auto copied = drive_copy_tree(c, *item, parent, "b.txt");
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_EQ(*copied, 1u);
    EXPECT_EQ(named_in(drive, parent, "b.txt"), 1u);
  }
  drive.refuse_generated_ids(false);
}

// A copy that carries no id (Google's own documents take none) is sent once: a lost or cut reply
// is settled by the target's items of the name, noted before the send.
TEST_F(ItemsTest, ACopyWithoutAnIdIsSentOnceAndSettledByTheTarget) {
  const std::string doc = drive.add_google_doc("Ghi chú", "root");
  auto item = drive_get(c, doc);
  ASSERT_TRUE(item);
  for (const auto& fault : {Fault::cut_response("/drive/v3/files/", 0), Fault::cut_after_head("/drive/v3/files/", 3)}) {
    const std::string dest = drive.add_folder("D");
    drive.clear_log();
    drive.push_fault(Fault(fault).on("POST", "/drive/v3/files/" + doc + "/copy"));
    auto n = drive_copy_tree(c, *item, dest, "Ghi chú");
    ASSERT_TRUE(n) << n.error().message();
    auto copies = requests("POST", "/drive/v3/files/" + doc + "/copy");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_FALSE(json::parse(copies[0].body).contains("id"));
    EXPECT_EQ(named_in(drive, dest, "Ghi chú"), 1u);
  }
  // Whole, it is copied as before.
  const std::string dest = drive.add_folder("E");
  auto n = drive_copy_tree(c, *item, dest, "Ghi chú");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(named_in(drive, dest, "Ghi chú"), 1u);
}

// A folder copy whose folder create was answered with a cut reply goes on into that folder.
TEST_F(ItemsTest, AFolderCopyGoesOnOnceItsFolderIsSettled) {
  const std::string src = drive.add_folder("S");
  drive.add_file("1.txt", src, "1");
  drive.add_file("2.txt", src, "2");
  auto item = drive_get(c, src);
  ASSERT_TRUE(item);
  for (bool with_ids : {true, false}) {
    SCOPED_TRACE(with_ids);
    drive.refuse_generated_ids(!with_ids);
    const std::string dest = drive.add_folder("D");
    drive.push_fault(Fault::cut_after_head("/drive/v3/files", 3).on("POST", "/drive/v3/files"));
    auto n = drive_copy_tree(c, *item, dest, "S");
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 2u);
    auto top = drive.children(dest);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(drive.children(top[0].id).size(), 2u);
  }
  drive.refuse_generated_ids(false);
}

// An id Drive will not take: the create goes again with one fresh id, and after a second refusal
// without ids for the rest of the job.
TEST_F(ItemsTest, AnUnusableIdTakesOneFreshIdThenNone) {
  const std::string unusable = R"({"error":{"code":400,"message":"The provided file ID is not usable.","errors":[{"reason":"fileIdNotUsable"}]}})";
  for (int refusals : {1, 2}) {
    SCOPED_TRACE(refusals);
    std::vector<std::string> lines;
    DriveIdPool ids(1, [&](const std::string& l) { lines.push_back(l); });
    const std::string parent = drive.add_folder("P");
    drive.clear_log();
    drive.push_fault(Fault::status_code(400, unusable, refusals).on("POST", "/drive/v3/files"));
    auto id = drive_create_folder(c, "Mới", parent, &ids);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(named_in(drive, parent, "Mới"), 1u);
    auto posts = requests("POST", "/drive/v3/files");
    ASSERT_EQ(posts.size(), size_t(refusals) + 1);
    EXPECT_NE(json::parse(posts[0].body)["id"], json::parse(posts[1].body)["id"]);
    EXPECT_EQ(json::parse(posts.back().body).contains("id"), refusals == 1);
    EXPECT_EQ(ids.refused(), refusals == 2);
    EXPECT_EQ(lines.size(), size_t(refusals));
  }
}

// A child whose copy may or may not have been made (its reply lost, and the target then unreadable)
// is no known failure: the folder copy goes on with the rest and names it.
TEST_F(ItemsTest, AFolderCopyGoesOnPastAnUnsureChildAndNamesIt) {
  const std::string src = drive.add_folder("S");
  const std::string doc = drive.add_google_doc("Ghi chú", src);
  drive.add_file("y.txt", src, "y");
  drive.add_file("z.txt", src, "z");
  const std::string dest = drive.add_folder("D");
  auto item = drive_get(c, src);
  ASSERT_TRUE(item);
  drive.push_fault(Fault::cut_response("/drive/v3/files/", 0).on("POST", "/drive/v3/files/" + doc + "/copy"));
  // The listing that would settle it, the second of the name, is refused.
  int named = 0;
  drive.push_fault(Fault::status_code(403).on("GET", "/drive/v3/files").only_when([&named](const httplib::Request& r) {
    return r.get_param_value("q").find("name='Ghi chú'") != std::string::npos && ++named == 2;
  }));
  auto n = drive_copy_tree(c, *item, dest, "S");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(),
            "Google không trả lời trọn vẹn; chưa rõ Ghi chú đã được sao chép hay chưa. Hãy tải lại danh sách.");
  auto made = drive.children(dest);
  ASSERT_EQ(made.size(), 1u);
  std::vector<std::string> names;
  for (auto& k : drive.children(made[0].id)) names.push_back(k.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Ghi chú", "y.txt", "z.txt"}));
}

}  // namespace
