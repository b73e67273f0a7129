// Where one source goes for a target as typed and what that target names now.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/targets.h"
#include "support/scoped.h"

namespace netdrift::cli {
namespace {

namespace fs = std::filesystem;

// The kind of the target is passed in, so these rows need no files and serve remote and local
// paths alike. The source is called a.txt throughout.
TEST(PlaceInTarget, Table) {
  struct Case {
    const char* target;
    // What the target names at present. Only Directory puts the source's name after it; File and
    // Missing return the target as typed, unless it ends in a slash.
    TargetKind kind;
    const char* want;  // null: "not a directory"
    const char* why;
  } cases[] = {
      {"/inbox", TargetKind::Directory, "/inbox/a.txt", "into the directory under the source's name"},
      {"/inbox/", TargetKind::Directory, "/inbox/a.txt", "the slash is not doubled"},
      {"/inbox///", TargetKind::Directory, "/inbox/a.txt", "nor are several"},
      {"/", TargetKind::Directory, "/a.txt", "the root"},
      {"//", TargetKind::Directory, "/a.txt", "the root written twice"},
      {"", TargetKind::Directory, "/a.txt", "the empty remote path is the root"},
      {"inbox", TargetKind::Directory, "inbox/a.txt", "a relative local directory stays relative"},
      {".", TargetKind::Directory, "./a.txt", "the working directory"},
      {"/new.txt", TargetKind::Missing, "/new.txt", "a new name is the path itself"},
      {"/other.txt", TargetKind::File, "/other.txt", "an existing file is the path itself"},
      {"/newdir/", TargetKind::Missing, nullptr, "a slash asks for a directory that is not there"},
      {"/other.txt/", TargetKind::File, nullptr, "a slash on a file"},
  };
  for (const auto& c : cases) {
    auto placed = placeInTarget(c.target, c.kind, "a.txt");
    if (c.want == nullptr) {
      // Stops before error() is read from a result that holds a path.
      ASSERT_FALSE(placed) << c.why;
      EXPECT_EQ(placed.error().message(), "not a directory") << c.why;
    } else {
      ASSERT_TRUE(placed) << c.why << ": " << placed.error().message();
      EXPECT_EQ(*placed, c.want) << c.why;
    }
  }
}

// Here the kind comes from the file system, so the test first makes a directory, a file, a link to
// the directory and a link to nothing.
TEST(LocalTarget, WhatThePathNamesNow) {
  testing::TempDir tmp;
  const fs::path& dir = tmp.path;
  fs::create_directories(dir / "inbox");
  tmp.file("other.txt", "x");
  // A relative link is resolved from the directory it lies in, so this one leads to the inbox
  // beside it.
  fs::create_symlink("inbox", dir / "to-inbox");
  fs::create_symlink("nowhere", dir / "dangling");

  struct Case {
    std::string target;
    // Relative to the temporary directory, and joined to it before comparing.
    std::string want;  // empty: refused
    const char* why;
  } cases[] = {
      {"inbox", "inbox/a.txt", "a directory"},
      {"inbox/", "inbox/a.txt", "a directory with a slash"},
      {"to-inbox", "to-inbox/a.txt", "a link to a directory, as cp(1) follows it"},
      {"other.txt", "other.txt", "a file is replaced as it is"},
      {"dangling", "dangling", "a dangling link is left to the download's own refusal"},
      {"new.txt", "new.txt", "a new name"},
      {"other.txt/x", "other.txt/x", "below a file: the download fails where it makes the directory"},
      {"new/", "", "a missing directory"},
      {"other.txt/", "", "a file with a slash"},
  };
  for (const auto& c : cases) {
    // Joining paths keeps a trailing slash and another is added here, so "inbox/" arrives as
    // ".../inbox//". The result must still have a single slash before a.txt.
    const std::string target = (dir / c.target).string() + (c.target.back() == '/' ? "/" : "");
    // The first argument describes the operation and is put before the error, giving "download
    // /a.txt to <target>: not a directory". The target appears there exactly as passed, extra
    // slashes included.
    auto placed = localTarget("download /a.txt to " + target, target, "a.txt");
    if (c.want.empty()) {
      ASSERT_FALSE(placed) << c.why;
      EXPECT_EQ(placed.error().message(), "download /a.txt to " + target + ": not a directory") << c.why;
    } else {
      ASSERT_TRUE(placed) << c.why << ": " << placed.error().message();
      EXPECT_EQ(*placed, (dir / c.want).string()) << c.why;
    }
  }
}

// Cleaning works on the text alone, with no such files present: "a/b/../c.txt" becomes "a/c.txt",
// whose last element is "c.txt", and the slash after "sub" is dropped.
TEST(SourceName, TheLastElementAfterCleaning) {
  EXPECT_EQ(sourceName("/docs/a.txt"), "a.txt");
  EXPECT_EQ(sourceName("/docs/sub/"), "sub");
  EXPECT_EQ(sourceName("./a.txt"), "a.txt");
  EXPECT_EQ(sourceName("a/b/../c.txt"), "c.txt");
}

}  // namespace
}  // namespace netdrift::cli
