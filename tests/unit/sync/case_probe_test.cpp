/*
 * Checks that folds_case answers false for a case-sensitive folder, also through a link, and
 * leaves no probe file behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "case_probe.h"
#include "unit/jobs/temp_tree.h"

using namespace vel;
namespace fs = std::filesystem;

TEST(CaseProbe, AnOrdinaryFolderDoesNotFoldAndIsLeftAsItWas) {
  vel::testing::TempTree t;
  t.write("a.jpg");
  fs::create_directory_symlink(t.root(), t / "link");
  EXPECT_EQ(folds_case(t.root()), std::optional<bool>(false));
  EXPECT_EQ(folds_case(t / "link"), std::optional<bool>(false));  // the root is followed as chosen
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(t.root())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a.jpg", "link"}));
  // No value means the question could not be answered, which callers must keep apart from false.
  EXPECT_EQ(folds_case(t / "missing"), std::nullopt);
  EXPECT_EQ(folds_case(t / "a.jpg"), std::nullopt);
}
