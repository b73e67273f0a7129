// The one way a local file is replaced whole: what is left on disk after each way out, and the
// words and steps of its errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/scope_guard.h"
#include "support/files.h"
#include "support/scoped.h"

namespace netdrift::base {
namespace {

namespace fs = std::filesystem;
using netdrift::testing::TempDir;

using netdrift::testing::readFile;

// Directory iteration has no defined order, so the names are sorted to compare with a fixed list.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void put(int fd, const std::string& text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

class AtomicFileTest : public ::testing::Test {
 protected:
  TempDir tmp_{"netdrift-atomic-"};
  const std::string dir_ = tmp_.path.string();
  const fs::path target_ = tmp_.path / "target";
};

TEST_F(AtomicFileTest, CommitReplacesTheTargetWithTheWholeNewContent) {
  for (const bool existed : {false, true}) {
    if (existed) std::ofstream(target_) << "old content, longer than the new";
    {
      auto f = AtomicFile::create(dir_, ".t-");
      ASSERT_TRUE(f) << f.error().message();
      EXPECT_EQ(fs::path(f->path()).parent_path(), tmp_.path)
          << "beside the target, so that the rename stays in one file system";
      EXPECT_EQ(fs::path(f->path()).filename().string().rfind(".t-", 0), 0u);
      struct stat st {};
      ASSERT_EQ(::fstat(f->fd(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << "owner-only from the start";
      put(f->fd(), "new");
      EXPECT_EQ(readFile(target_), existed ? "old content, longer than the new" : "") << "untouched until the commit";
      ASSERT_TRUE(f->commit(target_.string()));
    }
    EXPECT_EQ(readFile(target_), "new") << existed;
    EXPECT_EQ(namesIn(tmp_.path), std::vector<std::string>{"target"}) << "no temporary file left: " << existed;
  }
}

TEST_F(AtomicFileTest, EveryOtherWayOutLeavesTheTargetAndNoTemporaryFile) {
  std::ofstream(target_) << "old";
  struct Case {
    const char* name;
    std::function<void(AtomicFile&)> end;
  } cases[] = {
      {"dropped unused", [](AtomicFile&) {}},
      {"dropped after writing", [](AtomicFile& f) { put(f.fd(), "partial"); }},
      {"closed, then dropped", [](AtomicFile& f) { EXPECT_TRUE(f.close()); }},
      {"moved away, then both dropped", [](AtomicFile& f) { AtomicFile taken(std::move(f)); }},
  };
  for (const auto& c : cases) {
    {
      auto f = AtomicFile::create(dir_, ".t-");
      ASSERT_TRUE(f) << c.name;
      c.end(*f);
    }
    EXPECT_EQ(readFile(target_), "old") << c.name;
    EXPECT_EQ(namesIn(tmp_.path), std::vector<std::string>{"target"}) << c.name;
  }
}

TEST_F(AtomicFileTest, ErrorsNameTheStepAndThePath) {
  // No directory to make the file in: the pattern is named, as no name was made.
  auto missing = AtomicFile::create(dir_ + "/missing", ".t-");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/missing/.t-*: 文件或目录不存在");

  // A rename onto a directory that holds something fails; the temporary file goes.
  fs::create_directories(target_ / "inside");
  std::string tmpPath;
  {
    auto f = AtomicFile::create(dir_, ".t-");
    ASSERT_TRUE(f);
    tmpPath = f->path();
    auto st = f->commit(target_.string());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "rename " + tmpPath + " " + target_.string() + ": 是一个目录");
    const auto* step = as<AtomicFileStep>(st.error());
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->kind, AtomicFileStep::Rename);
    EXPECT_EQ(step->err, EISDIR);
  }
  EXPECT_FALSE(fs::exists(tmpPath));
  EXPECT_TRUE(fs::is_directory(target_ / "inside"));
}

// Made in an open directory, the file stays in that directory when its path is swapped for a
// link meanwhile: written, renamed and, when dropped, removed there, never where the link leads.
TEST_F(AtomicFileTest, InAnOpenDirectoryALinkSwappedForItsPathLeadsNowhere) {
  const fs::path checked = tmp_.path / "dir", moved = tmp_.path / "moved", elsewhere = tmp_.path / "elsewhere";
  fs::create_directories(checked);
  fs::create_directories(elsewhere);
  const int dirFd = ::open(checked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  const ScopeGuard closeDir([dirFd] { ::close(dirFd); });
  fs::rename(checked, moved);
  fs::create_directory_symlink(elsewhere, checked);
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "dropped");
    auto f = AtomicFile::createAt(dirFd, checked.string(), ".t-");
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(fs::path(f->path()).parent_path(), checked) << "named as the caller names the directory";
    struct stat st {};
    ASSERT_EQ(::fstat(f->fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(fs::exists(moved / fs::path(f->path()).filename())) << f->path();
    put(f->fd(), "new");
    if (commit) ASSERT_TRUE(f->commit("target"));
  }
  EXPECT_EQ(namesIn(moved), std::vector<std::string>{"target"});
  EXPECT_EQ(readFile(moved / "target"), "new");
  EXPECT_TRUE(namesIn(elsewhere).empty());
}

// A held lock is seen by every other opening of the file until the file is in place; a lock
// another opening holds is not waited for.
TEST_F(AtomicFileTest, AHeldLockLastsUntilTheRename) {
  auto f = AtomicFile::create(dir_, ".t-");
  ASSERT_TRUE(f);
  const std::string tmpPath = f->path();
  {
    const netdrift::testing::OpenFile sweep(tmpPath);
    ASSERT_EQ(::flock(sweep.fd, LOCK_EX | LOCK_NB), 0);
    auto taken = f->holdLock();
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_FALSE(*taken);
  }
  auto held = f->holdLock();
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(*held);
  {
    const netdrift::testing::OpenFile other(tmpPath);
    ASSERT_GE(other.fd, 0);
    EXPECT_NE(::flock(other.fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
  }
  ASSERT_TRUE(f->commit(target_.string()));
  const netdrift::testing::OpenFile renamed(target_.string());
  ASSERT_GE(renamed.fd, 0);
  EXPECT_EQ(::flock(renamed.fd, LOCK_EX | LOCK_NB), 0) << "released with the rename";
}

}  // namespace
}  // namespace netdrift::base
