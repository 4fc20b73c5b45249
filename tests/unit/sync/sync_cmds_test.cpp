// The pair commands through the command table, as the page sends them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <iterator>
#include <set>

#include "fs_util.h"
#include "pair_state.h"
#include "support/app_fixture.h"
#include "unit/jobs/temp_tree.h"

using namespace vel;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct PairCmds : ::testing::Test {
  vel::testing::TempTree t;
  fs::path data = t.mkdir("data");
  fs::path local = t.mkdir("Ảnh");
  fs::path nas = t.mkdir("share/Ảnh");
  AppPtr app = start();

  AppPtr start() {
    StartupEnv env;
    env.data_dir = data;
    return build_app_state(env);
  }
  json nas_pair(const std::string& id = "", const std::string& mode = "two") const {
    return {{"id", id},   {"name", ""},   {"local", local.string()}, {"dest", {{"t", "nas"}, {"path", nas.string()}}},
            {"mode", mode}, {"del", true}, {"every", 45}};
  }
  test::Called save(const json& pair) { return test::call(app, "sync_save", {{"pair", pair}}); }
  std::string file() const { return *read_file(data / "sync.json"); }
};

}  // namespace

TEST_F(PairCmds, SaveNormalisesAndWritesTheFile) {
  auto r = save(nas_pair("", "Up"));
  ASSERT_TRUE(r.ok) << r.text;
  const std::string id = r.json().get<std::string>();
  EXPECT_TRUE(id.starts_with("p") && id.size() > 10);

  // A Photos pair only sends; a name of blanks around text is kept as sent.
  json photos = {"", " x ", local.string(), {{"t", "photos"}, {"k", "a"}, {"album", ""}, {"title", "T"}}, "two", true};
  auto r2 = save(photos);  // the positional form
  ASSERT_TRUE(r2.ok) << r2.text;

  auto list = test::call(app, "sync_list").json();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "Ảnh");
  EXPECT_EQ(list[0]["mode"], "two");
  EXPECT_EQ(list[0]["label"], "NAS › " + nas.string());
  EXPECT_TRUE(list[0]["task"].is_null());
  EXPECT_EQ(list[1]["name"], " x ");
  EXPECT_EQ(list[1]["mode"], "up");
  EXPECT_EQ(list[1]["del"], false);
  std::vector<std::string> keys;
  for (auto& [k, v] : list[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "local", "dest", "mode", "del", "every", "on", "last", "msg",
                                            "label", "task"}));

  const std::string want = "[\n  {\n    \"id\": \"" + id + "\",\n    \"name\": \"Ảnh\",\n    \"local\": \"" +
                           local.string() + "\",\n    \"dest\": {\n      \"t\": \"nas\",\n      \"path\": \"" +
                           nas.string() +
                           "\"\n    },\n    \"mode\": \"two\",\n    \"del\": true,\n    \"every\": 45,\n    \"on\": true,\n"
                           "    \"last\": 0,\n    \"msg\": \"\"\n  },\n";
  EXPECT_TRUE(file().starts_with(want)) << file();
  EXPECT_TRUE(file().ends_with("}\n]"));

  // Saved again with its id: replaced in place, `last` and `msg` kept from the stored pair.
  {
    std::lock_guard lk(app->pairs_mu);
    app->pairs[0].last = 77;
    app->pairs[0].msg = "xong";
  }
  json again = nas_pair(id, "down");
  again["name"] = "Mới";
  again.erase("every");
  ASSERT_TRUE(save(again).ok);
  list = test::call(app, "sync_list").json();
  EXPECT_EQ(list[0]["name"], "Mới");
  EXPECT_EQ(list[0]["every"], 0);
  EXPECT_EQ(list[0]["last"], 77);
  EXPECT_EQ(list[0]["msg"], "xong");

  // A restart reads back exactly what was written.
  const std::string before = file();
  app = start();
  ASSERT_EQ(app->pairs.size(), 2u);
  ASSERT_TRUE(test::call(app, "sync_toggle", {{"id", id}, {"on", false}}).ok);
  EXPECT_EQ(test::call(app, "sync_list").json()[0]["on"], false);
  ASSERT_TRUE(test::call(app, "sync_toggle", {{"id", id}, {"on", true}}).ok);
  EXPECT_EQ(file(), before);

  ASSERT_TRUE(test::call(app, "sync_del", {{"id", "nope"}}).ok);
  EXPECT_EQ(file(), before);
  ASSERT_TRUE(test::call(app, "sync_del", {{"id", id}}).ok);
  ASSERT_TRUE(test::call(app, "sync_del", {{"id", list[1]["id"]}}).ok);
  EXPECT_EQ(file(), "[]");
}

TEST_F(PairCmds, Refusals) {
  struct Case {
    std::function<void(json&)> change;
    const char* want;
  };
  fs::create_directories(t / "Ảnh2");
  fs::create_directory_symlink(local, t / "link");
  const std::vector<Case> cases = {
      {[&](json& p) { p["local"] = (t / "missing").string(); }, "Thư mục trên máy không tồn tại"},
      {[&](json& p) { p["dest"]["path"] = (t / "gone").string(); }, "Thư mục NAS không tồn tại hoặc chưa kết nối"},
      {[&](json& p) { p["dest"]["path"] = local.string() + "//./"; }, "Thư mục trên máy và thư mục NAS không được lồng vào nhau"},
      {[&](json& p) { p["dest"]["path"] = t.mkdir("Ảnh/in").string(); },
       "Thư mục trên máy và thư mục NAS không được lồng vào nhau"},
      {[&](json& p) { p["local"] = t.root().string(); }, "Thư mục trên máy và thư mục NAS không được lồng vào nhau"},
      // A link or ".." hides the nesting from the text alone.
      {[&](json& p) { p["dest"]["path"] = (t / "link").string(); }, "Thư mục trên máy và thư mục NAS không được lồng vào nhau"},
      {[&](json& p) { p["dest"]["path"] = (t / "share/../Ảnh").string(); },
       "Thư mục trên máy và thư mục NAS không được lồng vào nhau"},
      {[&](json& p) { p["dest"]["path"] = (t / "Ảnh2").string(); }, nullptr},  // only extends the name
      // Relative paths would be read against the working folder at each run, even when one names
      // an existing folder from there now.
      {[&](json& p) { p["local"] = "."; }, "Đường dẫn không đầy đủ: ."},
      {[&](json& p) { p["local"] = "Ảnh/x"; }, "Đường dẫn không đầy đủ: Ảnh/x"},
      {[&](json& p) { p["dest"]["path"] = "."; }, "Đường dẫn không đầy đủ: ."},
      {[&](json& p) {
         p["local"] = "..";
         p["dest"] = {{"t", "drive"}, {"k", "k1"}, {"id", "F"}, {"path", "x"}};
       },
       "Đường dẫn không đầy đủ: .."},
  };
  for (const auto& c : cases) {
    json p = nas_pair();
    c.change(p);
    auto r = save(p);
    if (c.want) {
      EXPECT_FALSE(r.ok) << p.dump();
      EXPECT_EQ(r.text, c.want) << p.dump();
    } else {
      EXPECT_TRUE(r.ok) << r.text;
    }
  }
  EXPECT_EQ(test::call(app, "sync_list").json().size(), 1u);

  auto bad = save({{"id", ""}, {"name", "x"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.text.find("`pair`"), std::string::npos);
  EXPECT_FALSE(save(json::array({"", "a", local.string(), {{"t", "nas"}, {"path", nas.string()}}})).ok);
}

TEST_F(PairCmds, QuickSavesGetDistinctIds) {
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    auto r = save(nas_pair());
    ASSERT_TRUE(r.ok) << r.text;
    ids.insert(r.json().get<std::string>());
  }
  EXPECT_EQ(ids.size(), 1000u);
  app = start();
  EXPECT_EQ(app->pairs.size(), 1000u);
}

TEST_F(PairCmds, ChangedFoldersForgetWhatWasInStep) {
  const std::string id = save(nas_pair()).json().get<std::string>();
  const fs::path state = state_path(data / "sync", id);
  const State s{{"a.jpg"}, {"k|1|2"}, "AL"};
  ASSERT_TRUE(save_state(state, s));

  json same = nas_pair(id, "up");  // mode, name, interval: the folders stay
  same["every"] = 5;
  ASSERT_TRUE(save(same).ok);
  // Each save records where the folders lead, links followed.
  State kept = s;
  set_real_path(kept.real_local, kept.real_local_hex, fs::canonical(local).string());
  set_real_path(kept.real_nas, kept.real_nas_hex, fs::canonical(nas).string());
  EXPECT_EQ(load_state(state), kept);

  json moved = nas_pair(id);
  fs::create_directory_symlink(t.mkdir("other"), t / "via");
  moved["dest"]["path"] = (t / "via").string();
  ASSERT_TRUE(save(moved).ok);
  State other = kept;
  other.both.clear();
  set_real_path(other.real_nas, other.real_nas_hex, fs::canonical(t / "other").string());
  EXPECT_EQ(load_state(state), other);

  ASSERT_TRUE(test::call(app, "sync_del", {{"id", id}}).ok);
  EXPECT_FALSE(fs::exists(state));
}

// A data folder that cannot be written (here its path runs through a regular file, which fails
// every write even for root): each change is answered as not stored, and neither the list shown
// nor the file moves, so the window shows what the next start will read.
TEST_F(PairCmds, AChangeThatCannotBeStoredSaysSoAndChangesNothing) {
  const std::string id = save(nas_pair()).json().get<std::string>();
  const fs::path state = state_path(data / "sync", id);
  ASSERT_TRUE(fs::exists(state));
  const std::string before = file();
  const auto listed = test::call(app, "sync_list").json();
  const fs::path moved = t / "moved";

  json changed = nas_pair(id, "up");
  changed["dest"]["path"] = t.mkdir("other").string();
  const std::vector<std::pair<const char*, json>> cases = {
      {"sync_save", {{"pair", nas_pair()}}},
      {"sync_save", {{"pair", changed}}},
      {"sync_toggle", {{"id", id}, {"on", false}}},
      {"sync_del", {{"id", id}}},
  };
  for (const auto& [cmd, args] : cases) {
    fs::rename(data, moved);
    { std::ofstream(data) << "x"; }
    auto r = test::call(app, cmd, args);
    fs::remove(data);
    fs::rename(moved, data);
    EXPECT_FALSE(r.ok) << cmd << " " << args.dump();
    EXPECT_TRUE(r.text.starts_with("Không lưu được danh sách cặp đồng bộ: ")) << r.text;
    EXPECT_EQ(test::call(app, "sync_list").json(), listed) << cmd << " " << args.dump();
    EXPECT_EQ(file(), before) << cmd;
    EXPECT_TRUE(fs::exists(state)) << cmd;
  }

  // With only sync.json refused, a new pair's state, written first, does not stay behind.
  fs::rename(data / "sync.json", t / "sync.json");
  fs::create_directory(data / "sync.json");
  auto r = save(nas_pair());
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.text.starts_with("Không lưu được danh sách cặp đồng bộ: ")) << r.text;
  EXPECT_EQ(test::call(app, "sync_list").json(), listed);
  auto left = std::distance(fs::directory_iterator(data / "sync"), fs::directory_iterator());
  EXPECT_EQ(left, 1) << "only the listed pair's state";
  // A pair saved with other folders: its state stays the old folders', which the list still names.
  auto bytes = [&] { return (std::ostringstream() << std::ifstream(state).rdbuf()).str(); };
  const std::string state_before = bytes();
  EXPECT_FALSE(test::call(app, "sync_save", {{"pair", changed}}).ok);
  EXPECT_EQ(bytes(), state_before);
}
