// The desktop's handler for an address is a program we start: it gets the open-file limit this
// process was started with, not the one raised at start. A process of its own, so that GIO reads
// a desktop made for the test.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "open_files.h"
#include "platform.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LaunchDefaultHandler, TheHandlerGetsTheLimitTheProgramStartedWith) {
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max <= 256) GTEST_SKIP() << "no hard limit above 256 to raise to";
  // A desktop with one handler, for a scheme of its own, that writes the limit it got.
  char tmpl[] = "/tmp/vel-launch-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  for (const char* var : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"})
    ::setenv(var, root.c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const fs::path out = root / "limit.txt";
  fs::create_directories(root / "applications");
  std::ofstream(root / "applications/vel-probe.desktop")
      << "[Desktop Entry]\nType=Application\nName=Probe\nExec=/bin/sh -c \"ulimit -Sn > " << out.string()
      << ".tmp && mv " << out.string() << ".tmp " << out.string() << "\" probe %u\n"
      << "MimeType=x-scheme-handler/x-vel-probe;\n";
  std::ofstream(root / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/x-vel-probe=vel-probe.desktop\n";

  struct rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const size_t budget = vel::transfer_open_files().capacity();
  vel::OpenFileLimit got = vel::raise_open_file_limit();
  EXPECT_EQ(got.before, 256u);
  EXPECT_GT(got.now, 256u);

  auto ok = vel::platform::launch_default_handler("x-vel-probe:probe");
  ASSERT_TRUE(ok) << ok.error().message();
  for (int i = 0; i < 200 && !fs::exists(out); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(read_all(out), "256\n");

  vel::forget_raised_open_file_limit_for_tests();
  ::setrlimit(RLIMIT_NOFILE, &old);
  vel::transfer_open_files().resize(budget);
  fs::remove_all(root);
}

}  // namespace
