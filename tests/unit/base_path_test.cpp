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
      {"/../a", "/a"},                  // ".." at the root is dropped
      {"/..", "/"},
      {"/a/../..", "/"},
      {"a/..", "."},
      {"a/../..", ".."},                // a relative path keeps what it cannot resolve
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
  for (const auto& c : cases)
    EXPECT_EQ(joinPath(c.a, c.b), c.want) << "joinPath(\"" << c.a << "\", \"" << c.b << "\")";
}

}  // namespace
}  // namespace netdrift::base
