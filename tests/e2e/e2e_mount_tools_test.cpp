// Everyday tools on a real mount: what they ask of a file system (times, blocks, capacity, files
// visible while open, renames over files, a second run that finds everything in place) and what
// they then do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/mount_fixture.h"
#include "support/eventually.h"
#include "support/process.h"

namespace fs = std::filesystem;
using netdrift::testing::describe;
using netdrift::testing::E2EMount;
using netdrift::testing::eventually;
using netdrift::testing::shq;

namespace {

// Counts lines, not matches: a line that matches twice adds one, and empty text gives 0. The
// search is unanchored, so a caller that means the start of a line must write ^ in its pattern.
int linesMatching(const std::string& text, const std::regex& re) {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (std::regex_search(line, re)) ++n;
  return n;
}

}  // namespace

TEST_F(E2EMount, StatDuAndDfSeeTimesBlocksAndTheAccount) {
  // Sizes chosen for the block sums below: 5000 bytes fill 9 blocks of 512 (4608) and part of a
  // tenth, and the 1-byte file takes one whole block. The total of 11 that du must print leaves
  // nothing for the directory itself.
  ASSERT_TRUE(e2e.emu().seedFile("/d/a.bin", std::string(5000, 'a'), 1600000000));
  ASSERT_TRUE(e2e.emu().seedFile("/d/b.bin", std::string(1, 'b'), 1600000000));
  e2e.emu().setQuota(std::int64_t{1} << 40);
  ASSERT_TRUE(startMount());
  struct stat st {};
  ASSERT_EQ(::stat((mnt->dir() / "d" / "a.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1600000000);
  EXPECT_EQ(st.st_atime, 1600000000) << "the service keeps one time: it stands for all three";
  EXPECT_EQ(st.st_ctime, 1600000000);
  EXPECT_EQ(st.st_blocks, 10) << "5000 bytes in 512-byte blocks, rounded up";

  auto du = sh("du -s --block-size=512 d", mnt->dir());
  ASSERT_EQ(du.status, 0) << describe(du);
  EXPECT_EQ(du.out.substr(0, du.out.find('\t')), "11") << "10 + 1 blocks; du of a remote tree is no longer 0";

  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(mnt->dir().c_str(), &vfs), 0);
  // f_blocks is counted in units of f_frsize, so only the product is a size in bytes. It is taken
  // in 64 bits because 2^40 does not fit in 32.
  EXPECT_EQ(static_cast<std::int64_t>(vfs.f_blocks) * static_cast<std::int64_t>(vfs.f_frsize), std::int64_t{1} << 40);
  EXPECT_GT(vfs.f_bavail, 0u);
  // Read after the statvfs above, so the two df runs that follow must be answered from what the
  // mount already holds.
  const auto quotaCalls = e2e.emu().callCount("quota");
  auto df = sh("df -h . && df -h .", mnt->dir());
  ASSERT_EQ(df.status, 0) << describe(df);
  EXPECT_NE(df.out.find("1.0T"), std::string::npos) << df.out;
  EXPECT_EQ(e2e.emu().callCount("quota"), quotaCalls) << "the account is asked at most once a minute";
}

TEST_F(E2EMount, TimesSetThroughTheMountAreKeptByTheService) {
  // Nothing kept by the kernel: every stat shows what the mount itself holds.
  netdrift::testing::MountOptions options;
  options.flags = {"--attr-timeout", "0"};
  ASSERT_TRUE(startMount(options));
  const fs::path f = mnt->dir() / "t.txt";
  // Both commands use the same t.txt, so the second case truncates the file the first one left.
  // There descriptor 3 stays open across the touch, and the last exec closes it, with the time
  // already set.
  struct Case {
    const char* why;
    std::string command;
  } cases[] = {
      {"set on a file just uploaded: made again from its checksums",
       "printf abc > t.txt && touch -d @1500000000 t.txt"},
      {"set while the file is open for writing: used by its upload",
       "exec 3> t.txt && printf abcd >&3 && touch -d @1500000000 t.txt && exec 3>&-"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    // The emulator's count runs on from case to case, so each case compares with its own starting
    // value.
    const auto parts = e2e.emu().callCount("superfile2");
    auto r = sh(tc.command, mnt->dir());
    ASSERT_EQ(r.status, 0) << describe(r);
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1500000000);
    auto remote = e2e.emu().stat("/t.txt");
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->localMtime, 1500000000) << "the service's local_mtime";
    EXPECT_EQ(e2e.emu().callCount("superfile2") - parts, 1) << "the content is sent once, the time with it";
  }
}

TEST_F(E2EMount, ATimeTheServiceCannotTakeWithoutTheContentIsShownByTheMount) {
  ASSERT_TRUE(e2e.emu().seedFile("/elsewhere.txt", "uploaded by another client", 1600000000));
  ASSERT_TRUE(startMount());
  const auto uploads = e2e.emu().callCount("precreate");
  // -h sets the time by the path, as rsync does, without opening the file.
  auto r = sh("touch -h -d @1500000000 elsewhere.txt && mkdir d && touch -h -d @1400000000 d && ls -l > /dev/null",
              mnt->dir());
  ASSERT_EQ(r.status, 0) << describe(r);
  struct stat st {};
  ASSERT_EQ(::stat((mnt->dir() / "elsewhere.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1500000000) << "shown, also after the directory was listed again";
  ASSERT_EQ(::stat((mnt->dir() / "d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1400000000);
  EXPECT_EQ(e2e.emu().callCount("precreate"), uploads) << "no content sent for a time";
  // The service still has the seeded time while the mount shows 1500000000: the new time lives
  // only on the mount's side.
  EXPECT_EQ(e2e.emu().stat("/elsewhere.txt")->localMtime, 1600000000);
}

TEST_F(E2EMount, RsyncTwiceSendsNothingTheSecondTime) {
  const fs::path src = e2e.home() / "src";
  // The empty name makes src itself; the others are the directories the files below are spread
  // over.
  for (const char* dir : {"", "a", "a/deep", "b"}) fs::create_directories(src / dir);
  for (int i = 0; i < 12; ++i) {
    // Four files land in each directory: 0, 3, 6, 9 in a; 1, 4, 7, 10 in a/deep; 2, 5, 8, 11 in b.
    // So f1.txt, read back at the end of each round, is in a/deep.
    const std::string dir = i % 3 == 0 ? "a" : i % 3 == 1 ? "a/deep" : "b";
    std::ofstream(src / dir / ("f" + std::to_string(i) + ".txt")) << "content " << i << "\n";
  }
  // The kernel keeping what it was told, and the kernel asking the mount at every look.
  for (const char* timeout : {"1s", "0"}) {
    SCOPED_TRACE(std::string("--attr-timeout ") + timeout);
    netdrift::testing::MountOptions options;
    options.flags = {"--attr-timeout", timeout};
    ASSERT_TRUE(startMount(options));
    // Each round has its own destination, dst1s or dst0, because the service keeps the files of
    // the round before and a shared one would leave the first rsync nothing to send.
    const std::string dst = (mnt->dir() / (std::string("dst") + timeout)).string() + "/";
    // The slash after the source makes rsync copy what is in src, not a directory named src, so
    // the files lie directly under dst.
    const std::string rsync = "rsync -a --itemize-changes " + shq(src.string() + "/") + " " + shq(dst);
    auto first = sh(rsync);
    ASSERT_EQ(first.status, 0) << describe(first);
    // In the itemized output ">f" starts the line of a file whose content is transferred;
    // directories have another letter and are not counted.
    EXPECT_EQ(linesMatching(first.out, std::regex("^>f")), 12) << first.out;

    const auto uploads = e2e.emu().callCount("precreate");
    const auto lists = e2e.emu().callCount("list");
    auto second = sh(rsync);
    ASSERT_EQ(second.status, 0) << describe(second);
    // Wider than the pattern above: the dot also catches a file whose content is left alone but
    // whose attributes, such as its time, are set again.
    EXPECT_EQ(linesMatching(second.out, std::regex("^[<>ch.]f")), 0) << "no file is sent or touched again:\n"
                                                                     << second.out;
    // Calls are compared only in the 1s round; with 0 the kernel asks again at every look, and
    // rsync's own report is the check.
    if (std::string(timeout) != "0") {
      EXPECT_EQ(e2e.emu().callCount("precreate"), uploads) << "nothing uploaded";
      // Five directories can be looked at: the mount's root, the destination, a, a/deep and b.
      EXPECT_LE(e2e.emu().callCount("list") - lists, 5) << "at most one listing per directory";
    }
    EXPECT_EQ(e2e.emu().readFile(std::string("/dst") + timeout + "/a/deep/f1.txt").value_or(""), "content 1\n");
    mnt->stop();
  }
}

TEST_F(E2EMount, GitAndSqliteWorkInTheMount) {
  ASSERT_TRUE(startMount());
  fs::create_directories(mnt->dir() / "repo");
  // Name, address and branch are given on the command line, so the commit does not depend on a git
  // configuration in the home directory.
  const std::string git = "git -c user.name=t -c user.email=t@example.com -c init.defaultBranch=main ";
  auto r = sh(git + "init -q && printf 'hello\\n' > a.txt && " + git + "add a.txt && " + git +
                  "commit -q -m first && " + git + "log --oneline && " + git + "status --porcelain",
              mnt->dir() / "repo");
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_NE(r.out.find("first"), std::string::npos) << r.out;
  EXPECT_TRUE(e2e.emu().stat("/repo/.git/HEAD")) << "the repository is on the service";

  // Each sqlite3 is a process of its own, so every step opens the database again and must find
  // what the one before committed: 1 + 2 + 3 = 6.
  auto db =
      sh("sqlite3 t.db 'create table t(a);' && "
         "sqlite3 t.db 'begin; insert into t values (1); insert into t values (2); commit;' && "
         "sqlite3 t.db 'begin; insert into t values (3); commit;' && "
         "sqlite3 t.db 'select sum(a) from t;'",
         mnt->dir());
  ASSERT_EQ(db.status, 0) << describe(db);
  EXPECT_EQ(db.out, "6\n");
}

TEST_F(E2EMount, AnInterruptOfABusyMountSaysWhyAndASecondOneDetachesIt) {
  ASSERT_TRUE(startMount());
  const fs::path f = mnt->dir() / "open.txt";
  // A writer that holds the file open until told to close it.
  const fs::path go = e2e.home() / "go";
  netdrift::testing::Process holder({"/bin/sh", "-c",
                                     "exec 3> " + shq(f.string()) + " && printf kept >&3 && while [ ! -e " +
                                         shq(go.string()) + " ]; do sleep 0.05; done; exec 3>&-"});
  // The interrupt must find the file open, or there would be nothing to wait for and the mount
  // could simply end.
  ASSERT_TRUE(eventually([&] { return fs::exists(f); }));

  ASSERT_EQ(::kill(mnt->pid(), SIGINT), 0);
  ASSERT_TRUE(mnt->waitForError("正在等待卸载")) << mnt->errorSoFar();
  // The message says that 1 file is still being written, that closing it saves it, and that
  // another Ctrl-C detaches the mount.
  EXPECT_NE(mnt->errorSoFar().find("：1 个文件仍在写入；关闭即可保存，或再按 Ctrl-C 分离挂载"), std::string::npos)
      << mnt->errorSoFar();
  EXPECT_FALSE(mnt->ended());

  ASSERT_EQ(::kill(mnt->pid(), SIGINT), 0);
  ASSERT_TRUE(eventually([&] { return !netdrift::testing::mountedHere(mnt->dir()); })) << "detached at once";
  // Ends the shell's loop, which then closes descriptor 3. The path is gone from the mount table
  // by now, but the mount's process must still serve that close and upload the file before it
  // exits.
  std::ofstream(go) << "";
  auto r = mnt->waitExit();
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(e2e.emu().readFile("/open.txt").value_or(""), "kept") << "the open file was saved when it closed";
  holder.wait();
}

TEST_F(E2EMount, AFileOpenInADirectoryThatIsRenamedIsSavedWhereItIsNow) {
  ASSERT_TRUE(e2e.emu().mkdir("/a/b"));
  ASSERT_TRUE(startMount());
  const fs::path inside = mnt->dir() / "a" / "b" / "open.txt";
  netdrift::testing::Fd fd(::open(inside.c_str(), O_WRONLY | O_CREAT, 0644));
  ASSERT_GE(fd.get(), 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd.get(), "first ", 6), 6);
  // The size shown is the 6 bytes of "first ", written through the descriptor and not yet closed,
  // so it can only come from the open file.
  auto moved = sh("mv a z && ls z/b && stat -c %s z/b/open.txt", mnt->dir());
  ASSERT_EQ(moved.status, 0) << describe(moved);
  EXPECT_EQ(moved.out, "open.txt\n6\n") << "the open file moved with its directory and shows what it holds";
  // The descriptor was opened under the old path; the write goes on at offset 6 of the same file,
  // now under z.
  ASSERT_EQ(::write(fd.get(), "second", 6), 6);
  // No write-back here: the content is checked right after the close, without polling, so the
  // upload must be done when close returns.
  ASSERT_EQ(fd.close(), 0) << std::strerror(errno);
  EXPECT_EQ(e2e.emu().readFile("/z/b/open.txt").value_or(""), "first second");
  EXPECT_FALSE(e2e.emu().stat("/a/b/open.txt")) << "nothing is saved at the old path";
  EXPECT_FALSE(e2e.emu().stat("/a"));
}
