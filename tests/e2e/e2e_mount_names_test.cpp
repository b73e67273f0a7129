// Changes through a real FUSE mount that the kernel sends in ways of their own: names the
// service refuses, truncate(2) by path, the times of new empty files, and a directory renamed
// while a file beneath it is being uploaded; checked on the service and by the CLI beside it.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/mount_fixture.h"
#include "support/eventually.h"

using netdrift::testing::createAndWrite;
using netdrift::testing::describe;
using netdrift::testing::E2EMount;
using netdrift::testing::errnoOf;
using netdrift::testing::eventually;
using netdrift::testing::pattern;
using netdrift::testing::readFile;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each change must come back as an errno at the call itself, and the checks after the loop show
// that no attempt left an entry, a staging file or a recovery file behind. The forbidden
// characters also produce a line on standard error, while the over-long names give just the errno.
TEST_F(E2EMount, NamesTheServiceRefusesAreRefusedAtOnceWithALine) {
  ASSERT_TRUE(e2e.emu().seedFile("/plain.txt", "plain"));
  ASSERT_TRUE(startMount());
  struct Case {
    const char* why;
    std::function<int()> change;
    int want;
    std::string line;  // what standard error names, if anything
  };
  // Linux commonly allows 255 bytes for one name, so 256 is the smallest length that must fail
  // with ENAMETOOLONG.
  const std::string tooLong(256, 'n');
  const std::vector<Case> cases = {
      {"a new file with a colon", [&] { return createAndWrite(mnt->dir() / "a:b.txt", "bytes"); }, EINVAL, "/a:b.txt"},
      {"a directory with a question mark", [&] { return errnoOf(::mkdir((mnt->dir() / "why?").c_str(), 0755)); },
       EINVAL, "/why?"},
      {"a rename to a name with a pipe",
       [&] { return errnoOf(::rename((mnt->dir() / "plain.txt").c_str(), (mnt->dir() / "a|b").c_str())); }, EINVAL,
       "/a|b"},
      {"a new file of 256 bytes", [&] { return createAndWrite(mnt->dir() / tooLong, "bytes"); }, ENAMETOOLONG, ""},
      {"a directory of 256 bytes", [&] { return errnoOf(::mkdir((mnt->dir() / tooLong).c_str(), 0755)); }, ENAMETOOLONG,
       ""},
      {"a rename to 256 bytes",
       [&] { return errnoOf(::rename((mnt->dir() / "plain.txt").c_str(), (mnt->dir() / tooLong).c_str())); },
       ENAMETOOLONG, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The lambdas return 0 or an errno value, so the call's result compares directly with `want`.
    EXPECT_EQ(c.change(), c.want) << std::strerror(c.want);
    if (!c.line.empty())
      EXPECT_TRUE(mnt->waitForError(c.line + ": Baidu Netdisk does not allow this name")) << mnt->errorSoFar();
  }
  auto listed = sh("ls -A", mnt->dir());
  EXPECT_EQ(listed.out, "plain.txt\n") << "no entry is left behind: " << describe(listed);
  // The seeded file was the source of both renames, so its old name and content show that neither
  // took effect.
  EXPECT_EQ(remoteTree(), std::vector<std::string>{"/plain.txt=plain"});
  EXPECT_TRUE(stagingFiles().empty());
  auto r = mnt->stop();
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(recoveryFiles().empty()) << "no recovery file: " << r.err;
  EXPECT_EQ(r.err.find("upload failed"), std::string::npos) << r.err;
}

TEST_F(E2EMount, TruncateByPathChangesTheStoredFile) {
  ASSERT_TRUE(e2e.emu().seedFile("/cut.txt", "0123456789"));
  ASSERT_TRUE(e2e.emu().seedFile("/grow.txt", "ab"));
  ASSERT_TRUE(e2e.emu().seedFile("/kept.txt", "kept"));
  ASSERT_TRUE(startMount());
  EXPECT_EQ(errnoOf(::truncate((mnt->dir() / "cut.txt").c_str(), 4)), 0);
  EXPECT_EQ(errnoOf(::truncate((mnt->dir() / "grow.txt").c_str(), 4)), 0);
  EXPECT_EQ(e2e.emu().readFile("/cut.txt").value_or(""), "0123");
  // The explicit length of 4 keeps the two NUL bytes; built from the literal alone, the string
  // would end after "ab".
  EXPECT_EQ(e2e.emu().readFile("/grow.txt").value_or(""), std::string("ab\0\0", 4));
  EXPECT_EQ(readFile(mnt->dir() / "cut.txt"), "0123");
  EXPECT_EQ(fs::file_size(mnt->dir() / "grow.txt"), 4u);

  // As `: > f` on a stored file: the service keeps no empty file, so the old content stays.
  EXPECT_EQ(errnoOf(::truncate((mnt->dir() / "kept.txt").c_str(), 0)), EPERM);
  EXPECT_TRUE(mnt->waitForError("/kept.txt: Baidu Netdisk does not support empty files")) << mnt->errorSoFar();
  EXPECT_EQ(e2e.emu().readFile("/kept.txt").value_or(""), "kept");
  EXPECT_EQ(readFile(mnt->dir() / "kept.txt"), "kept");
  EXPECT_TRUE(stagingFiles().empty());
  auto r = mnt->stop();
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(recoveryFiles().empty()) << r.err;
}

TEST_F(E2EMount, ANewEmptyFileHasTheTimeOfItsCreation) {
  ASSERT_TRUE(startMount());
  // Whole seconds taken on both sides of the creation bracket the file's time, so equality at
  // either end is allowed.
  const std::time_t before = std::time(nullptr);
  auto made = sh(": > new.txt", mnt->dir());
  ASSERT_EQ(made.status, 0) << describe(made);
  const std::time_t after = std::time(nullptr);
  struct stat st {};
  ASSERT_EQ(::stat((mnt->dir() / "new.txt").c_str(), &st), 0) << std::strerror(errno);
  EXPECT_GE(st.st_mtim.tv_sec, before);
  EXPECT_LE(st.st_mtim.tv_sec, after);
  // A time of zero would print as the year 1970, which is what the next check looks for.
  auto listed = sh("ls -l --time-style=+%Y new.txt", mnt->dir());
  EXPECT_EQ(listed.out.find("1970"), std::string::npos) << describe(listed);
}

// The upload's parts are held back so that the rename comes while the upload is under way.
TEST_F(E2EMount, ADirectoryRenamedDuringAnUploadBeneathItTakesTheFileAlong) {
  ASSERT_TRUE(startMount());
  ASSERT_EQ(::mkdir((mnt->dir() / "d").c_str(), 0755), 0);
  const std::string content = pattern(5000, 7);
  // The hold on the parts leaves about a second and a half between the pre-creation and the end of
  // the upload, and the rename has to fall within it.
  delayEndpoint("superfile2", 1500ms);
  const auto precreates = e2e.emu().callCount("precreate");
  int written = -1;
  // The upload runs inside the close, which blocks its caller, so the write needs a thread of its
  // own while this one renames.
  std::thread writer([&] { written = createAndWrite(mnt->dir() / "d" / "f.bin", content); });
  // The pre-creation is sent before the parts, so a raised count means that the upload has begun
  // and is now waiting on them.
  const bool uploading = eventually([&] { return e2e.emu().callCount("precreate") > precreates; }, 20s);
  const int renamed = uploading ? errnoOf(::rename((mnt->dir() / "d").c_str(), (mnt->dir() / "e").c_str())) : -1;
  // The join comes before the first ASSERT, because a failed ASSERT returns from the test and
  // destroying a thread still joinable ends the process.
  writer.join();
  ASSERT_TRUE(uploading) << "the close's upload never began";
  EXPECT_EQ(renamed, 0) << std::strerror(renamed);
  EXPECT_EQ(written, 0) << std::strerror(written);

  EXPECT_EQ(remoteTree(), (std::vector<std::string>{"/e/", "/e/f.bin=" + content}))
      << "the file is at its new path and the old directory did not come back";
  auto other = e2e.run({"ls", "/"});
  EXPECT_EQ(other.status, 0) << describe(other);
  // The leading space and the newline make the search match an entry named exactly "d", not a
  // longer name ending in that letter.
  EXPECT_EQ(other.out.find(" d\n"), std::string::npos) << "the CLI sees no old directory: " << other.out;
  EXPECT_TRUE(readFile(mnt->dir() / "e" / "f.bin") == content);
  EXPECT_FALSE(fs::exists(mnt->dir() / "d"));
  auto r = mnt->stop();
  EXPECT_EQ(r.status, 0) << describe(r);
}
