// Revealing a folder on a desktop where nothing opens folders: the launcher's failure is the
// answer, not a silent success. A process of its own, so the desktop's handlers can be hidden
// before GIO reads them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "reveal.h"

namespace fs = std::filesystem;

namespace {

// Points GIO at an empty desktop: no handler for anything. Called before GIO looks.
fs::path make_empty_desktop() {
  char tmpl[] = "/tmp/vel-no-handlers-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  for (const char* var : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"})
    ::setenv(var, root.c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  return root;
}
TEST(RevealFolder, NothingToOpenFoldersIsAFailure) {
  const fs::path kEmptyDesktop = make_empty_desktop();
  fs::path folder = kEmptyDesktop / "Ảnh";
  fs::create_directory(folder);
  auto r = vel::platform::reveal_path(folder.string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Launcher \"file://")) << r.error().message();
  // A missing path still fails with the system's text.
  auto gone = vel::platform::reveal_path((kEmptyDesktop / "gone").string());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "No such file or directory (os error 2)");
  fs::remove_all(kEmptyDesktop);
}

}  // namespace
