// `netdrift mount --write-back` on real FUSE mounts against the emulator: a close returns with
// the bytes in the queue on local disk and the upload follows after the delay; rsync's
// temporary names never reach the service; fsync waits for the upload and reports it; a mount
// killed with uploads waiting leaves them to the next mount with the same cache, which sends
// each once; the unmount waits for the queue and says so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/mount_fixture.h"
#include "support/eventually.h"

using netdrift::testing::describe;
using netdrift::testing::E2EMount;
using netdrift::testing::eventually;
using netdrift::testing::Fd;
using netdrift::testing::Mounted;
using netdrift::testing::MountOptions;
using netdrift::testing::pattern;
using netdrift::testing::readFile;
using netdrift::testing::shq;
using netdrift::testing::writeFile;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class E2EWriteBack : public E2EMount {
 protected:
  fs::path cacheDir() const { return e2e.home() / "wb-cache"; }
  fs::path pendingDir() const { return cacheDir() / "pending"; }
  MountOptions writeBack(const std::string& delay) const {
    MountOptions o;
    o.flags = {"--write-back", delay, "--cache-dir", cacheDir().string(), "--attr-timeout", "1s"};
    return o;
  }
  // The queue's files, its lock aside.
  std::vector<fs::path> pending() const {
    auto files = filesIn(pendingDir());
    std::erase(files, pendingDir() / "lock");
    return files;
  }
  // Files and directories made on the service, and moves, renames and removals there.
  std::int64_t creates() { return e2e.emu().callCount("create"); }
  std::int64_t fileChanges() { return e2e.emu().callCount("filemanager"); }
  // The service's bytes at `path`, or "<none>".
  std::string remote(const std::string& path) {
    auto content = e2e.emu().readFile(path);
    return content ? *content : "<none>";
  }
};

TEST_F(E2EWriteBack, ACloseReturnsAndTheFileReachesTheServiceAfterTheDelay) {
  ASSERT_TRUE(startMount(writeBack("5s")));
  auto r = sh("printf 'written here' > " + shq((mnt->dir() / "note.txt").string()) + " && cat " +
              shq((mnt->dir() / "note.txt").string()) + " && stat -c %s " + shq((mnt->dir() / "note.txt").string()));
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, "written here12\n") << "the waiting file reads and stats as written";
  EXPECT_EQ(creates(), 0) << "the close waited for the upload";
  EXPECT_EQ(pending().size(), 2u);
  EXPECT_TRUE(eventually([&] { return remote("/note.txt") == "written here"; }, 30s));
  EXPECT_TRUE(eventually([&] { return pending().empty(); }));
  auto stopped = mnt->stop();
  EXPECT_EQ(stopped.status, 0) << describe(stopped);
  EXPECT_TRUE(stagingFiles().empty());
}

TEST_F(E2EWriteBack, RsyncsTemporaryNamesNeverReachTheService) {
  if (!fs::exists("/usr/bin/rsync")) GTEST_SKIP() << "rsync is not installed";
  const fs::path src = e2e.home() / "tree";
  for (int i = 0; i < 6; ++i) writeFile(src / ("f" + std::to_string(i) + ".txt"), "file " + std::to_string(i));
  writeFile(src / "sub/big.bin", pattern(300000, 5));
  ASSERT_TRUE(startMount(writeBack("1s")));
  auto r = sh("rsync -a " + shq(src.string() + "/") + " " + shq((mnt->dir() / "dst").string() + "/"));
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(localTree(mnt->dir() / "dst", "/dst"), localTree(src, "/dst")) << "as written, before any upload";
  ASSERT_TRUE(eventually([&] { return pending().empty(); }, 60s));
  EXPECT_EQ(remoteTree("/dst"), localTree(src, "/dst"));
  EXPECT_EQ(fileChanges(), 0) << "a temporary name was renamed or removed on the service";
  EXPECT_EQ(creates(), 7 + 2) << "one creation for each file and directory";
  auto stopped = mnt->stop();
  EXPECT_EQ(stopped.status, 0) << describe(stopped);
}

// git's lock files and temporary objects are renamed into place while they wait: the service
// gets the repository as git left it, which a new mount reads back whole.
TEST_F(E2EWriteBack, AGitRepositoryMadeInTheMountReachesTheServiceWhole) {
  if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  ASSERT_TRUE(startMount(writeBack("1s")));
  fs::create_directories(mnt->dir() / "repo");
  const std::string git = "git -c user.name=t -c user.email=t@example.com -c init.defaultBranch=main ";
  auto r = sh(git + "init -q && printf 'hello\\n' > a.txt && " + git + "add a.txt && " + git +
                  "commit -q -m first && printf 'more\\n' >> a.txt && " + git + "commit -q -a -m second && " + git +
                  "log --oneline",
              mnt->dir() / "repo");
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_NE(r.out.find("second"), std::string::npos) << r.out;
  auto stopped = mnt->stop();
  ASSERT_EQ(stopped.status, 0) << describe(stopped);
  EXPECT_TRUE(pending().empty());
  for (const auto& entry : remoteTree("/repo"))
    EXPECT_EQ(entry.find(".lock"), std::string::npos) << "a lock file reached the service: " << entry;
  EXPECT_EQ(fileChanges(), 0) << "a rename or a removal reached the service";

  ASSERT_TRUE(startMount());
  auto again = sh(git + "fsck --no-progress --no-dangling && " + git + "log --oneline && " + git + "status --porcelain",
                  mnt->dir() / "repo");
  ASSERT_EQ(again.status, 0) << describe(again);
  EXPECT_NE(again.out.find("first"), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find(" M "), std::string::npos) << again.out;
}

// git replaces .git/config and .git/index so: a lock file written and renamed onto the file,
// the next time while the last upload of it is on its way. Each version is one the mount made:
// the service ends with the newest, and no conflict copy is made.
TEST_F(E2EWriteBack, ALockFileRenamedOntoAFileWhoseUploadIsUnderWayReplacesIt) {
  ASSERT_TRUE(e2e.emu().seedFile("/r/config", "from the service"));
  MountOptions options = writeBack("500ms");
  options.flags.insert(options.flags.end(), {"--dir-cache", "60s"});
  ASSERT_TRUE(startMount(options));
  const auto replace = [&](const std::string& content) {
    return sh("printf %s " + shq(content) + " > r/config.lock && mv r/config.lock r/config", mnt->dir());
  };
  std::string newer;
  // Where the rename meets the end of that upload is the scheduler's choice: several rounds.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const std::string older = "older " + std::to_string(round);
    newer = "newer " + std::to_string(round);
    auto r = replace(older);
    ASSERT_EQ(r.status, 0) << describe(r);
    const auto before = creates();
    delayEndpoint("create", 300ms);  // the upload's last call, answered late
    ASSERT_TRUE(eventually([&] { return creates() > before; }, 30s)) << "the upload did not start";
    r = replace(newer);  // waits for that upload
    ASSERT_EQ(r.status, 0) << describe(r);
    ASSERT_TRUE(eventually([&] { return pending().empty(); }, 30s));
    EXPECT_EQ(remote("/r/config"), newer);
    EXPECT_EQ(readFile(mnt->dir() / "r/config"), newer);
  }
  EXPECT_EQ(remoteTree("/r"), std::vector<std::string>{"/r/config=" + newer});
  auto stopped = mnt->stop();
  EXPECT_EQ(stopped.status, 0) << describe(stopped);
  EXPECT_EQ(stopped.err.find("was changed by another client"), std::string::npos) << stopped.err;
}

// The same replacement while another client saves the file: its version is kept, and the
// mount's bytes go beside it.
TEST_F(E2EWriteBack, AnotherClientsVersionSavedWhileALockFileWaitsIsKept) {
  ASSERT_TRUE(e2e.emu().seedFile("/r/config", "from the service"));
  ASSERT_TRUE(startMount(writeBack("1h")));
  auto r = sh("printf mine > r/config.lock && mv r/config.lock r/config", mnt->dir());
  ASSERT_EQ(r.status, 0) << describe(r);
  ASSERT_TRUE(e2e.emu().seedFile("/r/config", "theirs"));
  auto stopped = mnt->stop();
  EXPECT_EQ(stopped.status, 0) << describe(stopped);
  EXPECT_NE(stopped.err.find("netdrift: /r/config was changed by another client; kept it"), std::string::npos)
      << stopped.err;
  const auto tree = remoteTree("/r");
  ASSERT_EQ(tree.size(), 2u) << ::testing::PrintToString(tree);
  EXPECT_EQ(tree[1], "/r/config=theirs");
  EXPECT_TRUE(tree[0].starts_with("/r/config (conflict ") && tree[0].ends_with(")=mine")) << tree[0];
  EXPECT_TRUE(pending().empty());
}

// Commits a little apart, as one works: each replaces .git/index twice (the commit, then the
// status), while the last upload of it is on its way or just done. No version is another
// client's.
TEST_F(E2EWriteBack, CommitsInARowLeaveNoConflictCopies) {
  if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  MountOptions options = writeBack("500ms");
  options.flags.insert(options.flags.end(), {"--dir-cache", "60s"});
  ASSERT_TRUE(startMount(options));
  fs::create_directories(mnt->dir() / "repo");
  const std::string git = "git -c user.name=t -c user.email=t@example.com -c init.defaultBranch=main -c gc.auto=0 ";
  auto r = sh(git + "init -q && printf 'a\\n' > a.txt && " + git + "add a.txt && " + git + "commit -q -m first",
              mnt->dir() / "repo");
  ASSERT_EQ(r.status, 0) << describe(r);
  for (int round = 0; round < 5; ++round) {
    r = sh("sleep 0.55 && printf 'edit\\n' >> a.txt && " + git + "commit -q -a -m edit && " + git + "status -s",
           mnt->dir() / "repo");
    ASSERT_EQ(r.status, 0) << describe(r);
  }
  auto stopped = mnt->stop();
  EXPECT_EQ(stopped.status, 0) << describe(stopped);
  EXPECT_EQ(stopped.err.find("was changed by another client"), std::string::npos) << stopped.err;
  for (const auto& entry : remoteTree("/repo"))
    EXPECT_EQ(entry.find("(conflict "), std::string::npos) << entry.substr(0, entry.find('='));
}

TEST_F(E2EWriteBack, AnFsyncWaitsForTheUploadAndReportsItsFailure) {
  ASSERT_TRUE(startMount(writeBack("1h")));
  const fs::path synced = mnt->dir() / "synced.bin";
  auto r = sh("dd if=/dev/zero of=" + shq(synced.string()) + " bs=1k count=4 conv=fsync 2>&1");
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(remote("/synced.bin"), std::string(4096, '\0')) << "the file was not on the service when fsync returned";

  failEndpoint("create", 0);  // every creation refused until cleared
  auto failed = sh("dd if=/dev/zero of=" + shq((mnt->dir() / "refused.bin").string()) + " bs=1k count=2 conv=fsync");
  EXPECT_NE(failed.status, 0) << describe(failed);
  EXPECT_EQ(remote("/refused.bin"), "<none>");
  e2e.emu().clearFaults();
  // What the failed fsync left is in the queue, and waits for its turn.
  EXPECT_EQ(pending().size(), 2u);
  auto stopped = mnt->stop();
  EXPECT_EQ(stopped.status, 0) << describe(stopped);
  EXPECT_NE(stopped.err.find("netdrift: 1 个文件等待上传"), std::string::npos) << stopped.err;
  EXPECT_EQ(remote("/refused.bin"), std::string(2048, '\0'));
  EXPECT_TRUE(pending().empty());
}

// The crash: a mount killed while 20 files wait. The next one, with the same cache, sends each
// of them once; one that was already sent (as a kill right after an upload leaves it) is not
// sent again.
TEST_F(E2EWriteBack, AKilledMountsUploadsAreFinishedByTheNextOneEachOnce) {
  constexpr int kFiles = 20;
  {
    Mounted killed(e2e, writeBack("1h"));
    ASSERT_TRUE(killed.waitMounted());
    std::string script = "cd " + shq(killed.dir().string()) + " && mkdir d";
    for (int i = 0; i < kFiles; ++i)
      script += " && printf 'content %d' " + std::to_string(i) + " > d/f" + std::to_string(i);
    auto r = sh(script);
    ASSERT_EQ(r.status, 0) << describe(r);
    // SIGUSR1 tells what waits.
    ASSERT_EQ(::kill(killed.pid(), SIGUSR1), 0);
    EXPECT_TRUE(killed.waitForError("netdrift: 20 个文件等待上传（")) << killed.errorSoFar();
    killed.killLeavingMount();
  }
  EXPECT_EQ(pending().size(), 2u * kFiles);
  EXPECT_EQ(creates(), 1) << "only the directory was made before the kill";
  // As if the kill had come right after the upload of f0 but before its entry was removed.
  ASSERT_TRUE(e2e.emu().seedFile("/d/f0", "content 0"));

  ASSERT_TRUE(startMount(writeBack("1h")));
  ASSERT_TRUE(eventually([&] { return pending().empty(); }, 60s)) << pending().size() << " still waiting";
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(remote("/d/f" + std::to_string(i)), "content " + std::to_string(i)) << i;
  EXPECT_EQ(e2e.emu().list("/d")->size(), static_cast<size_t>(kFiles)) << "a conflict copy or a duplicate was made";
  EXPECT_EQ(creates(), 1 + kFiles - 1) << "an upload was sent twice";
  auto stopped = mnt->stop();
  EXPECT_EQ(stopped.status, 0) << describe(stopped);
  EXPECT_TRUE(recoveryFiles().empty());
}

TEST_F(E2EWriteBack, TheUnmountWaitsForTheQueueAndSaysSo) {
  ASSERT_TRUE(startMount(writeBack("1h")));
  auto r = sh("cd " + shq(mnt->dir().string()) + " && printf a > a.txt && printf bb > b.txt && mv a.txt c.txt");
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(creates(), 0);
  auto stopped = mnt->stop();
  EXPECT_EQ(stopped.status, 0) << describe(stopped);
  EXPECT_NE(stopped.err.find("netdrift: 2 个文件等待上传；再按 Ctrl-C 则留待下次挂载时上传"), std::string::npos)
      << stopped.err;
  EXPECT_EQ(remoteTree(), (std::vector<std::string>{"/b.txt=bb", "/c.txt=a"}));
  EXPECT_TRUE(pending().empty());
}

TEST_F(E2EWriteBack, ASecondInterruptLeavesTheQueueForTheNextMount) {
  ASSERT_TRUE(startMount(writeBack("1h")));
  auto r = sh("printf slow > " + shq((mnt->dir() / "slow.txt").string()));
  ASSERT_EQ(r.status, 0) << describe(r);
  delayEndpoint("precreate", 30s);  // the unmount finds the upload under way
  ASSERT_EQ(::kill(mnt->pid(), SIGINT), 0);
  ASSERT_TRUE(mnt->waitForError("netdrift: 1 个文件等待上传；")) << mnt->errorSoFar();
  auto stopped = mnt->stop(SIGINT);
  EXPECT_EQ(stopped.status, 0) << describe(stopped);
  EXPECT_NE(stopped.err.find("netdrift: 1 个等待上传的文件留待下次挂载时上传"), std::string::npos) << stopped.err;
  EXPECT_EQ(pending().size(), 2u);
  e2e.emu().clearFaults();

  ASSERT_TRUE(startMount(writeBack("1h")));
  EXPECT_TRUE(eventually([&] { return pending().empty(); }, 30s));
  EXPECT_EQ(remote("/slow.txt"), "slow");
}

}  // namespace
