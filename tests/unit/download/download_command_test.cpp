// start_download through the command table: what it refuses, what the task it creates holds.
#include "download_fixture.h"

using namespace vel;
using namespace vel::test;
using nlohmann::json;

namespace {

// Each request has one thing wrong, except the first: it has neither items nor a destination, and
// the reply must be about the items.
TEST_F(DownloadTest, RefusalsComeBeforeAnyTaskItemsFirst) {
  json one = json::array({pick("abc", "a.txt")});
  struct Case {
    json rq;
    std::string reply;  // a piece of the failure text
  } cases[] = {
      {{{"k", "k1"}, {"items", json::array()}, {"out", "  "}, {"mode", "none"}}, "Hãy chọn tệp hoặc thư mục trên Drive"},
      {{{"k", "k1"}, {"items", one}, {"out", " \t "}, {"mode", "none"}}, "Hãy chọn nơi lưu trên máy"},
      {{{"k", "k1"}, {"items", one}, {"out", "/tmp"}}, "mode"},
      {{{"k", "k1"}, {"items", json::array({{{"name", "a"}}})}, {"out", "/tmp"}, {"mode", "none"}}, "DlPick"},
      {{{"k", "k1"}, {"items", "abc"}, {"out", "/tmp"}, {"mode", "none"}}, "items"},
      {{{"k", "k1"}, {"items", one}, {"out", "/tmp"}, {"mode", "all"}, {"level", -1}}, "level"},
      {{{"k", "k1"}, {"items", one}, {"out", "/tmp"}, {"mode", "all"}, {"small_mb", 1.5}}, "small_mb"},
      {{{"k", "k1"}, {"items", one}, {"out", " /tmp"}, {"mode", "none"}}, "Không phải đường dẫn đầy đủ:  /tmp"},
      {{{"k", "k1"}, {"items", one}, {"out", "Tải về"}, {"mode", "none"}}, "Không phải đường dẫn đầy đủ"},
  };
  for (const auto& c : cases) {
    auto r = call(app, "start_download", {{"rq", c.rq}});
    EXPECT_FALSE(r.ok) << c.rq.dump();
    EXPECT_NE(r.text.find(c.reply), std::string::npos) << r.text;
  }
  // The request itself is valid here, so the refusal can come from the negative thread count
  // alone.
  auto neg = call(app, "start_download", {{"rq", rq(one)}, {"threads", -2}});
  EXPECT_FALSE(neg.ok);
  // Checked once at the end, so it covers every refused call above.
  EXPECT_TRUE(tasks().empty());
}

TEST_F(DownloadTest, TitlesLimitsAndTheDestinationAsGiven) {
  {
    // The block releases the settings lock before the commands below run.
    std::unique_lock lk(app->settings_mu);
    app->settings.threads = 8;
    app->settings.auto_threads = true;
  }
  // The picks name nothing on Drive: each task fails on its own, after the reply.
  json two = json::array({pick("nosuch1", "Ảnh", "application/vnd.google-apps.folder"), pick("nosuch2", "b.txt")});
  // A null or zero count falls back to the settings, where automatic is on, so the limit is 4 and
  // not the 8 set above. A positive count switches automatic off and is capped: 5 stays 5, 100
  // becomes 32.
  struct Case {
    json threads;
    uint64_t limit;
    bool auto_on;
  } cases[] = {{nullptr, 4, true}, {0, 4, true}, {5, 5, false}, {100, 32, false}};  // automatic starts at 4
  for (const auto& c : cases) {
    json r = rq(two);
    // The trailing space must survive into dest: a blank destination is refused, but a given one
    // is not trimmed.
    r["out"] = outdir.path.string() + " ";
    auto called = call(app, "start_download", {{"rq", r}, {"threads", c.threads}});
    ASSERT_TRUE(called.ok) << called.text;
    TaskPtr t = app->registry->find(called.json().get<uint64_t>());
    EXPECT_EQ(t->kind, "down");
    // The first pick's name, then the number of the others: two picks give 1.
    EXPECT_EQ(t->title, "Ảnh và 1 mục khác");
    EXPECT_EQ(t->dest, outdir.path.string() + " ");
    EXPECT_EQ(t->limit.load(), c.limit) << c.threads.dump();
    EXPECT_EQ(t->auto_threads.load(), c.auto_on);
    wait_final(t);
  }
  // A single pick gives the title by itself, with its outer spaces kept.
  json one = json::array({pick("nosuch", " odd name ")});
  auto called = call(app, "start_download", {{"rq", rq(one)}});
  ASSERT_TRUE(called.ok);
  EXPECT_EQ(app->registry->find(called.json().get<uint64_t>())->title, " odd name ");
}

// The command replies with a task id even though no token can be had; the failure shows up later
// as the task's status, and nothing is written to the target folder.
TEST_F(DownloadTest, ATokenFailureStillGivesATaskThatFails) {
  std::string id = drive.add_file("a.txt", "root", "abc");
  json r = rq(json::array({pick(id, "a.txt")}));
  r["k"] = "";  // the account service refuses a token for no account
  auto called = call(app, "start_download", {{"rq", r}});
  ASSERT_TRUE(called.ok) << called.text;
  TaskPtr t = app->registry->find(called.json().get<uint64_t>());
  wait_final(t);
  EXPECT_EQ(t->get_status(), TaskStatus::Failed);
  EXPECT_FALSE(fs::exists(outdir.path / "a.txt"));
}

}  // namespace
