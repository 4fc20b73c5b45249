// Moving and copying Drive items, the loop guard and the names of copies.
#include "fm.h"
#include "fm_fixture.h"

namespace vel::fm_test {
namespace {

// The mark goes in front of the last dot, so "a.tar.gz" keeps only ".gz" after it and "v1.2" is
// split as if ".2" were an extension. A dot at the very start does not count, which is why ".env"
// gets the mark at its end, while a closing dot as in "file." does. An empty name yields the bare
// mark with its leading space.
TEST(CopyName, MarkGoesBeforeTheLastInnerDot) {
  const std::pair<const char*, const char*> rows[] = {
      {"báo cáo.pdf", "báo cáo (bản sao).pdf"}, {"a.tar.gz", "a.tar (bản sao).gz"}, {"file.", "file (bản sao)."},
      {".env", ".env (bản sao)"},               {"Ảnh", "Ảnh (bản sao)"},           {"v1.2", "v1 (bản sao).2"},
      {"", " (bản sao)"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(cmd::copy_name(in), want) << in;
}

// The folders nest as A > B > C, and both targets are forbidden for A: A itself and its grandchild
// C. The grandchild shows that the guard must look further up than the target's direct parent.
TEST_F(FmCommand, GuardRefusesTheWholeBatchUnsent) {
  std::string a = drive.add_folder("A"), b = drive.add_folder("B", a), c = drive.add_folder("C", b);
  std::string other = drive.add_file("x.txt", "root", "x");
  for (const auto& [cmd, text] : {std::pair{"fm_move", "Không thể chuyển thư mục vào chính nó hoặc thư mục con của nó"},
                                  std::pair{"fm_copy", "Không thể chép thư mục vào chính nó hoặc thư mục con của nó"}}) {
    for (const auto& to : {a, c}) {
      drive.clear_log();
      // The harmless file stands first in the batch, so a guard that ran item by item would
      // already have moved or copied it before it came to A.
      EXPECT_EQ(call(cmd, {{"ids", {other, a}}, {"to", to}}).text, text) << cmd;
      // Reads are allowed, since the guard may have to ask Drive for parents, but a request with
      // another method would mean that a change went out.
      for (const auto& r : sent()) EXPECT_EQ(r.method, "GET") << cmd;
    }
  }
  EXPECT_EQ(drive.file(other)->parents, std::vector<std::string>{drive.root_id()});
  // Three folders and one file were added, so a fifth entry would be a copy made in spite of the
  // refusal.
  EXPECT_EQ(drive.all_files().size(), 4u);
}

TEST_F(FmCommand, MoveAddsTheTargetAndRemovesEveryOtherParent) {
  std::string a = drive.add_folder("A"), b = drive.add_folder("B"), c = drive.add_folder("C");
  std::string f = drive.add_file("f", a, "x"), lone = drive.add_file("lone", a, "y");
  // The two files cover both ends: one with two parents, and one with none at all.
  drive.set_parents(f, {a, b});
  drive.set_parents(lone, {});
  drive.clear_log();
  ASSERT_EQ(call("fm_move", {{"ids", {f, lone}}, {"to", c}}).text, "2");
  auto patches = sent("PATCH");
  ASSERT_EQ(patches.size(), 2u);
  // All old parents go into one parameter, joined by a comma that is sent as %2C, in the order the
  // file lists them.
  EXPECT_NE(patches[0].target.find("&addParents=" + c + "&removeParents=" + a + "%2C" + b), std::string::npos)
      << patches[0].target;
  EXPECT_NE(patches[1].target.find("&addParents=" + c + "&removeParents="), std::string::npos);
  // For a file without parents the parameter is still sent, with an empty value, and the move
  // succeeds all the same.
  EXPECT_EQ(patches[1].query("removeParents"), "");
  EXPECT_EQ(drive.file(f)->parents, std::vector<std::string>{c});
  EXPECT_EQ(drive.file(lone)->parents, std::vector<std::string>{c});
}

TEST_F(FmCommand, MoveNeverRemovesTheFolderItGoesTo) {
  std::string a = drive.add_folder("A"), b = drive.add_folder("B");
  std::string in_a = drive.add_file("f", a, "x"), both = drive.add_file("g", a, "y"), top = drive.add_file("h", "root", "z");
  drive.set_parents(both, {a, b});

  // Already there, alone: nothing to do and nothing sent.
  drive.clear_log();
  // An item already in place counts as done, so the answer is "1" although no PATCH went out.
  EXPECT_EQ(call("fm_move", {{"ids", {in_a}}, {"to", a}}).text, "1");
  EXPECT_TRUE(sent("PATCH").empty());

  // Already there among others: only the others are removed.
  EXPECT_EQ(call("fm_move", {{"ids", {both}}, {"to", a}}).text, "1");
  // The log was not cleared after the first call, but that call sent no PATCH, so the single one
  // found here belongs to the second move.
  auto patches = sent("PATCH");
  ASSERT_EQ(patches.size(), 1u);
  // The target must not appear among the removed parents, or the same request would both add and
  // remove it.
  EXPECT_EQ(patches[0].query("removeParents"), b);
  EXPECT_EQ(drive.file(both)->parents, std::vector<std::string>{a});

  // My Drive named by its alias or by nothing is the same folder as its own id.
  for (const std::string to : {"", "root"}) {
    drive.clear_log();
    EXPECT_EQ(call("fm_move", {{"ids", {top}}, {"to", to}}).text, "1");
    EXPECT_TRUE(sent("PATCH").empty()) << to;
  }
  // An empty target is a real destination too: a file from another folder does end up in My Drive.
  EXPECT_EQ(call("fm_move", {{"ids", {in_a}}, {"to", ""}}).text, "1");
  EXPECT_EQ(drive.file(in_a)->parents, std::vector<std::string>{drive.root_id()});
}

TEST_F(FmCommand, MoveOfThreeWithTheSecondFailing) {
  std::string a = drive.add_folder("A");
  std::string f1 = drive.add_file("1", "root", ""), f2 = drive.add_file("2", "root", ""), f3 = drive.add_file("3", "root", "");
  // The failure hits the reading of the second item, so its parents stay as they were, while the
  // items before and after it are moved.
  refuse("GET", f2);
  EXPECT_EQ(call("fm_move", {{"ids", {f1, f2, f3}}, {"to", a}}).text, "Xong 2/3 mục. Lỗi: " + kNotFound);
  EXPECT_EQ(drive.file(f1)->parents, std::vector<std::string>{a});
  EXPECT_EQ(drive.file(f2)->parents, std::vector<std::string>{drive.root_id()});
  EXPECT_EQ(drive.file(f3)->parents, std::vector<std::string>{a});
}

TEST_F(FmCommand, CopyInItsOwnFolderGetsTheCopyName) {
  std::string a = drive.add_folder("A");
  std::string doc = drive.add_file("báo cáo.pdf", a, "pdf"), top = drive.add_file("a.tar.gz", "root", "gz");
  // Whether the mark is added depends on the target. The PDF lives in A, so the copy into A is
  // renamed and the copy into My Drive keeps its name; the archive lives in My Drive, so it is the
  // other way round.
  ASSERT_EQ(call("fm_copy", {{"ids", {doc}}, {"to", a}}).text, "1");
  ASSERT_EQ(call("fm_copy", {{"ids", {doc}}, {"to", ""}}).text, "1");
  ASSERT_EQ(call("fm_copy", {{"ids", {top}}, {"to", "root"}}).text, "1");
  ASSERT_EQ(call("fm_copy", {{"ids", {top}}, {"to", a}}).text, "1");
  // A multiset keeps equal names apart, so a copy made under the original's name in the same
  // folder would show up as a second entry.
  std::multiset<std::string> in_a, in_root;
  for (const auto& f : drive.children(a)) in_a.insert(f.name);
  for (const auto& f : drive.children(drive.root_id())) in_root.insert(f.name);
  EXPECT_EQ(in_a, (std::multiset<std::string>{"a.tar.gz", "báo cáo (bản sao).pdf", "báo cáo.pdf"}));
  EXPECT_EQ(in_root, (std::multiset<std::string>{"A", "a.tar (bản sao).gz", "a.tar.gz", "báo cáo.pdf"}));
}

TEST_F(FmCommand, FolderCopyFailingHalfWayKeepsWhatWasMadeAndGoesOn) {
  std::string src = drive.add_folder("Nguồn"), dst = drive.add_folder("Đích");
  std::string ok1 = drive.add_file("1.txt", src, "one");
  std::string bad = drive.add_file("2.txt", src, "two");
  drive.add_file("3.txt", src, "three");
  std::string after = drive.add_file("sau.txt", "root", "after");
  // The fault is tied to the copy request of the second file, so the first one is copied before
  // the folder fails.
  drive.push_fault(Fault::status_code(403, R"({"error":{"code":403,"message":"cannotCopyFile"}})")
                       .on("POST", "/drive/v3/files/" + bad + "/copy"));
  auto r = call("fm_copy", {{"ids", {src, after}}, {"to", dst}});
  // The folder counts as one failed item whatever was copied inside it, which gives 1 of 2
  // together with the file after it.
  EXPECT_EQ(r.text.rfind("Xong 1/2 mục. Lỗi: ", 0), 0u) << r.text;
  EXPECT_NE(r.text.find("cannotCopyFile"), std::string::npos) << r.text;
  auto made = drive.children(dst);
  ASSERT_EQ(made.size(), 2u);
  std::map<std::string, std::string> by_name;
  for (const auto& f : made) by_name[f.name] = f.id;
  ASSERT_TRUE(by_name.count("Nguồn") && by_name.count("sau.txt"));
  auto inner = drive.children(by_name["Nguồn"]);
  // "3.txt" is absent as well: the folder's copy ends at the first child that fails, and what was
  // made until then is not taken back.
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].name, "1.txt");
  EXPECT_EQ(drive.content_of(inner[0].id), drive.content_of(ok1));
}

}  // namespace
}  // namespace vel::fm_test
