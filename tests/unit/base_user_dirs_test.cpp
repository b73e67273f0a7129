#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/user_dirs.h"
#include "support/scoped.h"

namespace netdrift::base {
namespace {

namespace fs = std::filesystem;
using netdrift::testing::TempDir;

TEST(UserCacheDir, XdgWinsOverHomeAndMustBeAbsolute) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;  // the directory, or the error's text
    bool ok;
  } cases[] = {
      {"/x/cache/", "/home/u", "/x/cache", true},
      {"", "/home/u", "/home/u/.cache", true},
      {nullptr, "/home/u", "/home/u/.cache", true},
      {"relative", "/home/u", "path in $XDG_CACHE_HOME is relative", false},
      {nullptr, "", "neither $XDG_CACHE_HOME nor $HOME are defined", false},
      {nullptr, nullptr, "neither $XDG_CACHE_HOME nor $HOME are defined", false},
  };
  for (const auto& tc : cases) {
    auto dir = userCacheDir(tc.xdg, tc.home);
    if (tc.ok) {
      EXPECT_EQ(dir.value_or("<error>"), tc.want) << (tc.xdg ? tc.xdg : "(unset)");
    } else {
      EXPECT_EQ(dir ? "<no error>" : dir.error().message(), tc.want) << (tc.xdg ? tc.xdg : "(unset)");
    }
  }
}

TEST(MakeDirectories, MakesMissingParentsAndNamesWhatIsInTheWay) {
  TempDir tmp;
  tmp.file("file", "x");
  tmp.file("bad\x1b[0m", "x");
  const std::string root = tmp.path.string();
  struct Case {
    std::string dir;
    std::string error;  // empty: made
  } cases[] = {
      {root + "/a/b/c", ""},
      {root + "/a/b/c", ""},  // already there
      {root + "/a/b/", ""},
      {root + "/file", "mkdir " + root + "/file: 不是目录"},
      {root + "/file/sub/deeper", "mkdir " + root + "/file: 不是目录"},
      {root + "/bad\x1b[0m/sub", "mkdir " + root + "/bad\\x1b[0m: 不是目录"},  // shown escaped
  };
  for (const auto& tc : cases) {
    auto made = makeDirectories(tc.dir, 0700);
    if (tc.error.empty()) {
      EXPECT_TRUE(made) << tc.dir << ": " << made.error().message();
      EXPECT_TRUE(fs::is_directory(tc.dir)) << tc.dir;
    } else {
      EXPECT_EQ(made ? "<made>" : made.error().message(), tc.error) << tc.dir;
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat((root + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "parents are made with the mode given";
}

}  // namespace
}  // namespace netdrift::base
