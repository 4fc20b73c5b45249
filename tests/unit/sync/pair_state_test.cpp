#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pair_state.h"
#include "unit/jobs/temp_tree.h"

using namespace vel;
using vel::testing::TempTree;
namespace fs = std::filesystem;

TEST(PairState, Reading) {
  struct Case {
    const char* text;
    State want;
  };
  const State empty;
  const std::vector<Case> cases = {
      {R"({"both":["a/b.jpg"]})", State{{"a/b.jpg"}, {}, ""}},
      {" \t\r\n{\"both\":[],\"sent\":[\"x|1|2\"],\"album\":\"AL\"}\n", State{{}, {"x|1|2"}, "AL"}},
      {R"({"album":"A","extra":{"deep":[1,2]}})", State{{}, {}, "A"}},
      {R"({"album":null})", empty},
      {R"({"both":[1]})", empty},
      {R"({"sent":"x"})", empty},
      {R"({"both":["a"]}x)", empty},
      {R"({"both":["a"],"both":["b"]})", empty},
      {R"([])", empty},
      {"", empty},
      {"{\"both\":[\"caf\xE9\"]}", empty},
      // Spaced, keys in another order, the short escapes; \u escapes with a surrogate pair.
      {"{ \"sent\" : [ ] ,\n \"both\" : [ \"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\" , \"x\" ] }",
       State{{"a\"b\\c/d\b\f\n\r\t", "x"}, {}, ""}},
      {"{\"both\":[\"\\u1ea2nh \\ud83d\\ude00\\u0001\"]}", State{{"\xE1\xBA\xA2nh \xF0\x9F\x98\x80\x01"}, {}, ""}},
      {"{\"both\":[\"\xE1\xBA\xA2nh/ng\xC3\xA0y 1.jpg\"],\"sent\":[],\"album\":\"\"}", State{{"\xE1\xBA\xA2nh/ng\xC3\xA0y 1.jpg"}, {}, ""}},
      {"{}", empty},
      {"{\"both\":[\"a\x01\"]}", empty},       // a raw control character
      {"{\"both\":[\"a\",]}", empty},          // a trailing comma
      {"{\"both\":[\"a\"],}", empty},
      {"{\"both\":[\"a\"]", empty},            // cut short
      {"{\"both\":[\"a", empty},
      {"{\"both\":[\"\\x\"]}", empty},       // an unknown escape
      {"{\"both\":[\"\xED\xA0\x80\"]}", empty},  // an encoded surrogate is not UTF-8
      {"{\"album\":\"A\",\"album\":\"A\"}", empty},
  };
  TempTree t;
  for (const auto& c : cases) {
    fs::path p = t.write("sync/p1.json", c.text);
    EXPECT_EQ(load_state(p), c.want) << c.text;
  }
  EXPECT_EQ(load_state(t / "sync/none.json"), empty);
  EXPECT_EQ(load_state(t.mkdir("sync/dir.json")), empty);
}

TEST(PairState, WritingAndReadingBack) {
  EXPECT_EQ(pair_state_json(State{}), R"({"both":[],"sent":[],"album":""})");

  State s{{"Trip/say \"hi\".jpg", "tab\there", "Ảnh/ngày 1.jpg", std::string("ctl\x01")}, {sent_key("a.jpg", 12, 1700000000)}, "alb"};
  std::string text = pair_state_json(s);
  EXPECT_NE(text.find(R"("Trip/say \"hi\".jpg")"), std::string::npos);
  EXPECT_NE(text.find(R"("tab\there")"), std::string::npos);
  EXPECT_NE(text.find("\"Ảnh/ngày 1.jpg\""), std::string::npos);
  EXPECT_NE(text.find(R"("ctl\u0001")"), std::string::npos);
  EXPECT_NE(text.find(R"("a.jpg|12|1700000000")"), std::string::npos);

  TempTree t;
  fs::path p = t / "p1.json";
  ASSERT_TRUE(save_state(p, s));
  EXPECT_EQ(TempTree::read(p), text);
  EXPECT_EQ(load_state(p), s);
}

// The exact bytes of the real paths and the mount points stand right after the real paths, and
// the head alone gives the real paths with their bytes, however long the lists after them.
TEST(PairState, RealPathBytesAndMountPoints) {
  State s;
  set_real_path(s.real_local, s.real_local_hex, "/m\xe1y/\xe9");
  set_real_path(s.real_nas, s.real_nas_hex, "/nas");
  s.mounts_local = {"", to_hex("USB")};
  s.mounts_nas = {to_hex("a/b")};
  for (int i = 0; i < 20000; ++i) s.both.push_back("Trip/IMG_" + std::to_string(i) + ".jpg");
  const std::string text = pair_state_json(s);
  EXPECT_TRUE(text.starts_with(R"({"real_local":")")) << text.substr(0, 200);
  EXPECT_NE(text.find(R"(","real_nas":"/nas","real_local_hex":"2f6de1792fe9","real_nas_hex":"2f6e6173",)"
                      R"("mounts_local":["","555342"],"mounts_nas":["612f62"],"both":[)"),
            std::string::npos)
      << text.substr(0, 200);
  TempTree t;
  fs::path p = t / "p1.json";
  ASSERT_TRUE(save_state(p, s));
  State back = load_state(p);
  EXPECT_EQ(back.real_local_hex, s.real_local_hex);
  EXPECT_EQ(back.mounts_local, s.mounts_local);
  EXPECT_EQ(back.mounts_nas, s.mounts_nas);
  EXPECT_EQ(back.both, s.both);
  State head = load_real_paths(p);
  EXPECT_EQ(head.real_local_hex, s.real_local_hex);
  EXPECT_EQ(head.real_nas_hex, s.real_nas_hex);
  EXPECT_TRUE(head.both.empty() && head.mounts_local.empty());

  // Compared by their bytes where both are known; a record from before them, as shown.
  EXPECT_TRUE(real_path_is(back.real_local, back.real_local_hex, "/m\xe1y/\xe9"));
  EXPECT_FALSE(real_path_is(back.real_local, back.real_local_hex, "/m\xe1y/\xe8"));
  EXPECT_TRUE(real_path_is(s.real_local, "", "/m\xe1y/\xe8"));
  EXPECT_FALSE(same_real_path(s.real_local, s.real_local_hex, s.real_local, to_hex("/m\xe1y/\xe8")));
  EXPECT_TRUE(same_real_path(s.real_local, s.real_local_hex, s.real_local, ""));

  // A wrong type in a new key spoils the file as any other would.
  for (const char* bad : {R"({"real_local_hex":1,"both":[]})", R"({"mounts_nas":"x"})", R"({"mounts_local":[1]})"}) {
    fs::path q = t.write("bad.json", bad);
    EXPECT_EQ(load_state(q), State{}) << bad;
  }
}

// A batch left unsettled is kept in a key of its own after the others; files without it (all
// written before it) read as before, and a malformed one spoils the file as any wrong type does.
TEST(PairState, AnUnsettledBatch) {
  State s{{"a.jpg"}, {sent_key("a.jpg", 1, 2)}, "AL"};
  s.unsettled = UnsettledBatch{"AL", 7, {sent_key("Trip/b.jpg", 3, 4), sent_key("c.jpg", 5, 6)}, {"b.jpg", "c.jpg"}};
  const std::string text = pair_state_json(s);
  EXPECT_TRUE(text.ends_with(R"(,"album":"AL","unsettled":{"album":"AL","count":7,"keys":["Trip/b.jpg|3|4","c.jpg|5|6"],)"
                             R"("names":["b.jpg","c.jpg"]}})"))
      << text;
  TempTree t;
  fs::path p = t / "p1.json";
  ASSERT_TRUE(save_state(p, s));
  EXPECT_EQ(load_state(p), s);
  EXPECT_EQ(load_real_paths(p), State{});
  State none = s;
  none.unsettled.reset();
  EXPECT_EQ(pair_state_json(none), R"({"both":["a.jpg"],"sent":["a.jpg|1|2"],"album":"AL"})");

  for (const char* bad : {
           R"({"unsettled":[]})",
           R"({"unsettled":null})",
           R"({"unsettled":{"album":"A","count":-1,"keys":["k"],"names":["n"]}})",
           R"({"unsettled":{"album":"A","count":"1","keys":["k"],"names":["n"]}})",
           R"({"unsettled":{"album":"A","keys":["k"],"names":["n"]}})",
           R"({"unsettled":{"album":"","count":1,"keys":["k"],"names":["n"]}})",
           R"({"unsettled":{"album":"A","count":1,"keys":["k","l"],"names":["n"]}})",
           R"({"unsettled":{"album":"A","count":1,"keys":[],"names":[]}})",
           R"({"unsettled":{"album":"A","count":1,"keys":[1],"names":["n"]}})",
       }) {
    fs::path q = t.write("bad.json", bad);
    EXPECT_EQ(load_state(q), State{}) << bad;
  }
}

TEST(PairState, SaveReplacesTheFileWhole) {
  TempTree t;
  fs::path p = t / "sync/p1.json";
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(save_state(p, State{{"old"}, {}, ""}));
  // A second name for the old file shows whether it was rewritten in place or replaced.
  fs::create_hard_link(p, t / "before.json");
  ASSERT_TRUE(save_state(p, State{{"new"}, {}, ""}));
  EXPECT_EQ(load_state(p).both, std::vector<std::string>{"new"});
  EXPECT_EQ(load_state(t / "before.json").both, std::vector<std::string>{"old"});
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(p.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left behind";

  auto bad = save_state(t / "missing/p2.json", State{});
  EXPECT_FALSE(bad);
}

TEST(PairState, SentCapAndFileNames) {
  std::vector<std::string> sent;
  for (size_t i = 0; i < kSentMax - 10; ++i) sent.push_back("k" + std::to_string(i));
  for (size_t i = 0; i < 20; ++i) sent.push_back("new" + std::to_string(i));
  cap_sent(sent);
  ASSERT_EQ(sent.size(), kSentMax);
  EXPECT_EQ(sent.front(), "k10");
  EXPECT_EQ(sent.back(), "new19");

  // Over the cap, keys of files no longer listed go first, wherever they stand.
  std::vector<std::string> mixed = sent;
  mixed.push_back("newest");
  mixed[5] = "gone-a";
  mixed[kSentMax - 1] = "gone-b";
  mixed[kSentMax - 2] = "gone-c";
  cap_sent(mixed, [](const std::string& k) { return !k.starts_with("gone"); });
  ASSERT_EQ(mixed.size(), kSentMax);
  EXPECT_EQ(mixed.front(), "k10");  // one over: only the oldest unlisted key went
  EXPECT_EQ(mixed[5], "k16");
  EXPECT_EQ(mixed[kSentMax - 2], "gone-b");
  EXPECT_EQ(mixed.back(), "newest");

  std::vector<std::string> exact(kSentMax, "x");
  exact.front() = "first";
  cap_sent(exact);
  EXPECT_EQ(exact.size(), kSentMax);
  EXPECT_EQ(exact.front(), "first");

  EXPECT_EQ(state_path("/d/sync", "p1712345678901"), fs::path("/d/sync/p1712345678901.json"));
  EXPECT_EQ(state_path("/d/sync", "a/b"), fs::path("/d/sync/a_b.json"));
  EXPECT_EQ(state_path("/d/sync", ".."), fs::path("/d/sync/tep.json"));
}
