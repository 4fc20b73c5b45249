#include <fcntl.h>

#include <cstdlib>
#include <fstream>

#include "fs_util.h"
#include "support/app_fixture.h"

using namespace vel;

namespace {
struct EnvVar {
  std::string name;
  EnvVar(const char* n, const char* v) : name(n) {
    if (v)
      setenv(n, v, 1);
    else
      unsetenv(n);
  }
  ~EnvVar() { unsetenv(name.c_str()); }
};

AppPtr start(const std::filesystem::path& dir, std::optional<std::string> stored = std::nullopt) {
  StartupEnv env;
  env.data_dir = dir;
  env.read_session = [stored](const std::string&) { return stored; };
  return build_app_state(env);
}
}  // namespace

TEST(Startup, MissingFilesGiveDefaultsAndWriteNothing) {
  test::TempDir d;
  EnvVar e("VELANTRA_SERVER", nullptr);
  auto app = start(d.path);
  EXPECT_EQ(app->settings_copy(), config_defaults());
  EXPECT_TRUE(std::filesystem::is_directory(d.path / "sync"));
  EXPECT_FALSE(std::filesystem::exists(d.path / "cfg.json"));
  EXPECT_FALSE(std::filesystem::exists(d.path / "sync.json"));
  EXPECT_TRUE(app->pairs.empty());
  EXPECT_FALSE(session_token(*app->svc));
}

TEST(Startup, OneBadValueGivesAllDefaults) {
  test::TempDir d;
  EnvVar e("VELANTRA_SERVER", nullptr);
  ASSERT_TRUE(write_file_atomic(d.path / "cfg.json", R"({"max_tasks":5,"threads":"16"})"));
  EXPECT_EQ(start(d.path)->settings_copy(), config_defaults());
  ASSERT_TRUE(write_file_atomic(d.path / "cfg.json", R"({"max_tasks":5})"));
  auto app = start(d.path);
  EXPECT_EQ(app->settings_copy().max_tasks, 5u);
  EXPECT_EQ(app->registry->semaphore->available(), 5u);
}

TEST(Startup, ServerOverride) {
  test::TempDir d;
  ASSERT_TRUE(write_file_atomic(d.path / "cfg.json", R"({"server":"https://from-file.vn"})"));
  {
    EnvVar e("VELANTRA_SERVER", "http://127.0.0.1:5000/");
    auto app = start(d.path);
    EXPECT_EQ(app->svc->server(), "http://127.0.0.1:5000");
    EXPECT_EQ(app->settings_copy().server, "http://127.0.0.1:5000");
  }
  {
    EnvVar e("VELANTRA_SERVER", "");
    EXPECT_EQ(start(d.path)->svc->server(), kDefaultServer);
  }
  EnvVar e("VELANTRA_SERVER", nullptr);
  EXPECT_EQ(start(d.path)->svc->server(), "https://from-file.vn");
}

TEST(Startup, ServerOverrideNeverReachesTheSettingsFile) {
  test::TempDir d;
  ASSERT_TRUE(write_file_atomic(d.path / "cfg.json", R"({"server":"https://from-file.vn"})"));
  EnvVar e("VELANTRA_SERVER", "http://127.0.0.1:5000/");
  auto app = start(d.path);
  auto stored = [&] { return read_settings_text(*read_file(d.path / "cfg.json"))->server; };
  // The page sends back its whole copy, override included: the file keeps its own server.
  Settings s = app->settings_copy();
  s.level = 3;
  ASSERT_TRUE(test::call(app, "cfg_set", {{"cfg", nlohmann::json::parse(write_settings(s))}}).ok);
  EXPECT_EQ(stored(), "https://from-file.vn");
  EXPECT_EQ(app->svc->server(), "http://127.0.0.1:5000");
  // A server the user types is stored, and stays when the override comes back with a later save.
  s.server = "https://moi.vn";
  ASSERT_TRUE(test::call(app, "cfg_set", {{"cfg", nlohmann::json::parse(write_settings(s))}}).ok);
  EXPECT_EQ(stored(), "https://moi.vn");
  s.server = "http://127.0.0.1:5000";
  ASSERT_TRUE(test::call(app, "cfg_set", {{"cfg", nlohmann::json::parse(write_settings(s))}}).ok);
  EXPECT_EQ(stored(), "https://moi.vn");
}

TEST(Startup, SyncFileAndStoredSession) {
  test::TempDir d;
  const char* one_bad =
      R"([{"id":"p1","name":"a","local":"/a","dest":{"t":"nas","path":"/n"},"mode":"up"},{"id":"p2","name":"b"}])";
  ASSERT_TRUE(write_file_atomic(d.path / "sync.json", one_bad));
  auto app = start(d.path, std::string(""));
  EXPECT_TRUE(app->pairs.empty());
  EXPECT_FALSE(session_token(*app->svc));  // an empty stored token is no session
  EXPECT_EQ(*read_file(d.path / "sync.json"), one_bad);
  EXPECT_EQ(*read_file(d.path / "sync.json.bak"), one_bad);  // kept before the first write replaces it

  ASSERT_TRUE(write_file_atomic(d.path / "sync.json",
                                R"([{"id":"p1","name":"a","local":"/a","dest":{"t":"nas","path":"/n"},"mode":"up"}])"));
  app = start(d.path, std::string("tok"));
  EXPECT_EQ(app->pairs.size(), 1u);
  EXPECT_EQ(session_token(*app->svc), std::optional<std::string>("tok"));
}

// A session belongs to the server that issued it: a start pointed at another server (a stand-in
// run, a typo in cfg.json) asks for that server's session only and starts signed out.
TEST(Startup, StoredSessionIsReadForItsOwnServerOnly) {
  test::TempDir d;
  std::vector<std::string> asked;
  auto start_at = [&](const char* server) {
    EnvVar e("VELANTRA_SERVER", server);
    StartupEnv env;
    env.data_dir = d.path;
    env.read_session = [&](const std::string& srv) -> std::optional<std::string> {
      asked.push_back(srv);
      if (srv == kDefaultServer) return std::string("real");
      return std::nullopt;
    };
    return build_app_state(env);
  };
  EXPECT_EQ(session_token(*start_at(nullptr)->svc), std::optional<std::string>("real"));
  auto other = start_at("http://127.0.0.1:5000");
  EXPECT_FALSE(session_token(*other->svc));
  EXPECT_EQ(asked, (std::vector<std::string>{kDefaultServer, "http://127.0.0.1:5000"}));
}

// The lock is per open of the folder, so one process taking it twice stands for two processes;
// the descriptor it keeps is not handed to programs it starts.
TEST(Startup, DataFolderLock) {
  test::TempDir a, b;
  ASSERT_EQ(lock_data_dir(a.path), DataLock::Taken);
  EXPECT_EQ(lock_data_dir(a.path), DataLock::Busy);
  EXPECT_EQ(lock_data_dir(b.path), DataLock::Taken);
  { std::ofstream(a.path / "f") << "x"; }
  EXPECT_EQ(lock_data_dir(a.path / "f"), DataLock::Unavailable);  // not a folder: the start goes on
  EXPECT_EQ(lock_data_dir(a.path / "missing"), DataLock::Unavailable);

  int held = -1;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == a.path) held = std::stoi(e.path().filename().string());
  }
  ASSERT_GE(held, 0);
  EXPECT_TRUE(::fcntl(held, F_GETFD) & FD_CLOEXEC);
}
