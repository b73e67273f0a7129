#include <gtest/gtest.h>

#include "base/path.h"

namespace netdrift::base {
namespace {

TEST(CleanPath, MatchesLexicalCleaningRules) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a/b/c", "a/b/c"},
      {"//a//b/", "/a/b"},
      {"/./a/./b/.", "/a/b"},
      {"/../a", "/a"},  // ".." at the root is dropped
      {"/..", "/"},
      {"/a/../..", "/"},
      {"a/..", "."},
      {"a/../..", ".."},  // a relative path keeps what it cannot resolve
      {"../../a", "../../a"},
      {"a/../../b/..", ".."},
      {"../a/../b", "../b"},
      {"a/b/../../..", ".."},
      {"abc/def/../../../ghi", "../ghi"},
      {"/a/b/../c/./d", "/a/c/d"},
      {"..a/.b./...", "..a/.b./..."},  // dots inside names are ordinary
      {"我的资源/../文档//", "文档"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << "cleanPath(\"" << c.in << "\")";
}

TEST(CleanPath, IsIdempotent) {
  for (const char* p : {"a/../..", "//a//b/", "/../a", "x/./y/../z"}) {
    std::string once = cleanPath(p);
    EXPECT_EQ(cleanPath(once), once) << p;
  }
}

TEST(JoinPath, SkipsEmptyElementsAndCleans) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  };
  const Case cases[] = {
      {"", "", ""},
      {"a", "", "a"},
      {"", "b", "b"},
      {"/", "a", "/a"},
      {"/apps/x/", "/y", "/apps/x/y"},
      {"/apps", "../etc", "/etc"},
      {"a", "b/", "a/b"},
      {"/", "", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinPath(c.a, c.b), c.want) << "joinPath(\"" << c.a << "\", \"" << c.b << "\")";
}

// The directory a file is created or looked for in: what the rename of a written file and the
// creation of a missing directory start from.
TEST(ParentDir, IsEverythingBeforeTheLastSlash) {
  struct Case {
    const char* in;
    const char* want;
    const char* why;
  };
  const Case cases[] = {
      {"/a/b", "/a", "a rooted path"},
      {"/a", "/", "an entry of the root keeps the root"},
      {"/", "/", "the root is its own parent"},
      {"a/b", "a", "a relative path"},
      {"a", ".", "a bare name lies in the working directory"},
      {"", ".", "nothing at all"},
      {"a/b/", "a/b", "a trailing slash counts as the last one"},
      {"a//b", "a/", "the path is not cleaned"},
      {"//a", "/", "a doubled leading slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(parentDir(c.in), c.want) << c.in << ": " << c.why;
}

}  // namespace
}  // namespace netdrift::base
