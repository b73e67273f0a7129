// Changes made through the mount's nodes against the emulator, without the kernel: the names
// the service takes, size changes without an open file, the times of new files, and renames
// that meet uploads under way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "baidu/client.h"
#include "emulator/emulator.h"
#include "mount/errors.h"
#include "mount/mount.h"
#include "mount/nodes.h"
#include "mount/write_handle.h"
#include "support/emulator_client.h"
#include "support/eventually.h"
#include "support/faults.h"
#include "support/scoped.h"
#include "unit/mount_fixture.h"

namespace baidu = netdrift::baidu;
namespace base = netdrift::base;
namespace emulator = netdrift::emulator;
namespace mount = netdrift::mount;
namespace fs = std::filesystem;
using netdrift::testing::errnoOf;
using namespace std::chrono_literals;

namespace {

// The tests call the mount's directory and file nodes directly and then compare three things: the
// tree the emulator holds, the number of requests it received, and the notices, staging files and
// recovery files left on this side. A writer that comes from `create` or `open` has to be
// released, and it is the release that uploads what was written. Two tests slow an upload down and
// run that release on a thread of its own, so that a rename can meet it halfway.
std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// A file system over the emulator that keeps nothing between requests and collects its notices.
class MountChanges : public netdrift::testing::EmulatorMountTest {
 protected:
  void SetUp() override {
    startEmulator();
    open(client_, collectingNotices());
  }

  // A failed lookup becomes null, so a test can assert on the pointer alone.
  std::shared_ptr<mount::Node> lookup(const std::string& dir, const std::string& name) {
    auto node = dirAt(dir)->lookup(ctx_, name);
    return node ? *node : nullptr;
  }
  // Null for a missing name and also for a name that is a directory, as the cast fails then.
  std::shared_ptr<mount::FileNode> lookupFile(const std::string& dir, const std::string& name) {
    return std::dynamic_pointer_cast<mount::FileNode>(lookup(dir, name));
  }
  // The counts only mean something as a difference: take one before a step and one after, and
  // equal values show that none of these three calls was made.
  std::int64_t changesSent() {
    return emu_->callCount("create") + emu_->callCount("precreate") + emu_->callCount("filemanager");
  }
};

// Each way of bringing a name into the tree, with that name.
struct Change {
  const char* what;
  // Gives the errno of the attempt, 0 when the name was accepted.
  std::function<int(mount::DirNode&, const std::string&)> make;
};

TEST_F(MountChanges, NamesTheServiceRefusesAreRefusedBeforeAnythingIsMade) {
  ASSERT_TRUE(emu_->seedFile("/src.txt", "source"));
  // The three ways share one signature so that each can be run against the whole table of names
  // below.
  const std::vector<Change> changes = {
      {"mkdir", [this](mount::DirNode& dir, const std::string& name) { return errnoOf(dir.mkdir(ctx_, name)); }},
      {"create",
       [this](mount::DirNode& dir, const std::string& name) {
         auto made = dir.create(ctx_, name);
         // A name may be refused here already. If it is not, the file is written and released, so
         // that an error that shows only at the upload is returned as well.
         if (!made) return errnoOf(made);
         EXPECT_TRUE(made->second->write(ctx_, 0, "bytes", 5));
         return errnoOf(made->second->release(ctx_));
       }},
      {"rename",
       [this](mount::DirNode& dir, const std::string& name) {
         // The same source serves every name. A refused rename leaves it in place, and an accepted
         // one is undone at once, or the next name would find no source.
         int got = errnoOf(root_->rename(ctx_, "src.txt", dir, name));
         if (got == 0) EXPECT_TRUE(dir.rename(ctx_, name, *root_, "src.txt"));  // back for the next case
         return got;
       }},
  };
  struct Name {
    const char* why;
    std::string name;
    int want;
  };
  // The limit counts bytes, not characters: 85 characters of 3 bytes are 255, and the one more
  // makes 256, though that is only 86 characters. 255 bytes is the longest name that passes.
  const std::vector<Name> names = {
      {"255 bytes", std::string(255, 'x'), 0},
      {"256 bytes", std::string(256, 'x'), ENAMETOOLONG},
      {"85 three-byte characters and one more byte", repeated("文", 85) + "x", ENAMETOOLONG},
      {"a colon", "a:b", EINVAL},
      {"a backslash", "back\\slash", EINVAL},
      {"an asterisk", "*.txt", EINVAL},
      {"a question mark", "why?", EINVAL},
      {"a double quote", "say \"so\"", EINVAL},
      {"angle brackets", "<b>", EINVAL},
      {"a pipe", "a|b", EINVAL},
  };
  for (const auto& change : changes) {
    // A directory for each kind of change, because the accepted name of 255 bytes is made by all
    // three and would otherwise meet itself.
    auto made = root_->mkdir(ctx_, std::string("in-") + change.what);
    ASSERT_TRUE(made);
    auto dir = std::static_pointer_cast<mount::DirNode>(*made);
    for (const auto& n : names) {
      SCOPED_TRACE(std::string(change.what) + " of " + n.why);
      const auto sentBefore = changesSent();
      const auto noticesBefore = notices().size();
      EXPECT_EQ(change.make(*dir, n.name), n.want);
      if (n.want == 0) {
        // Shows that the counter does move for an accepted name, without which the equal counts
        // demanded below would prove nothing.
        EXPECT_NE(changesSent(), sentBefore);
        continue;
      }
      EXPECT_EQ(changesSent(), sentBefore) << "nothing was asked of the service";
      EXPECT_FALSE(dir->lookup(ctx_, n.name)) << "no entry is left behind";
      EXPECT_TRUE(staging().empty());
      EXPECT_TRUE(recovered().empty()) << "no recovery file";
      const auto said = notices();
      // The two refusals differ in what the user is told: a forbidden character brings exactly one
      // notice that contains the name, a name that is too long brings none.
      if (n.want == EINVAL) {
        ASSERT_EQ(said.size(), noticesBefore + 1) << "one line tells why";
        EXPECT_NE(said.back().find(n.name), std::string::npos) << said.back();
      } else {
        EXPECT_EQ(said.size(), noticesBefore) << "the error number says it all";
      }
    }
  }
  // The source is back under its own name with its content after all the renames there and back.
  EXPECT_EQ(emu_->readFile("/src.txt").value_or(""), "source");
}

TEST_F(MountChanges, ASizeChangeWithoutAnOpenFileIsStagedAndUploaded) {
  struct Case {
    const char* why;
    std::string content;  // empty: a new file closed empty, which only the mount holds
    // The size asked for. `want` is what the service must hold afterwards, which for the refused
    // cut is still the old content.
    std::int64_t size;
    std::string want;
    int wantErrno;
  };
  const std::vector<Case> cases = {
      {"cut", "0123456789", 4, "0123", 0},
      {"extended with zero bytes", "abc", 5, std::string("abc\0\0", 5), 0},
      {"a new empty file given bytes", "", 3, std::string(3, '\0'), 0},
      {"the same size", "same", 4, "same", 0},
      // As `: > f` on a stored file: the service keeps no empty file, so the old one stays.
      {"a stored file cut to nothing", "kept", 0, "kept", EPERM},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh name for each case, f0 to f4, as they all share one file system and one emulator.
    const std::string name = "f" + std::to_string(i++);
    std::shared_ptr<mount::FileNode> file;
    // Created and released without a write, so the size change starts from a file of 0 bytes that
    // was never uploaded.
    if (c.content.empty()) {
      auto made = root_->create(ctx_, name);
      ASSERT_TRUE(made);
      ASSERT_TRUE(made->second->release(ctx_));
      file = made->first;
    } else {
      ASSERT_TRUE(emu_->seedFile("/" + name, c.content));
      file = lookupFile("/", name);
      ASSERT_TRUE(file);
    }
    const auto noticesBefore = notices().size();
    const auto uploadsBefore = emu_->callCount("precreate");
    EXPECT_EQ(errnoOf(file->setattr(ctx_, true, c.size)), c.wantErrno);
    EXPECT_EQ(emu_->readFile("/" + name).value_or("<none>"), c.want);
    // The node's size has to agree with the service's content. After the refused cut to 0 it must
    // therefore still say 4, the length of "kept".
    EXPECT_EQ(file->attr().size, static_cast<std::int64_t>(c.want.size()));
    // True for two cases: "same" set to its own 4 bytes, and the refused cut. The other three
    // change the size, and their content check shows that the new bytes arrived.
    if (c.size == static_cast<std::int64_t>(c.content.size()) || c.wantErrno != 0)
      EXPECT_EQ(emu_->callCount("precreate"), uploadsBefore) << "nothing to upload";
    EXPECT_EQ(notices().size(), noticesBefore + (c.wantErrno != 0 ? 1 : 0));
    EXPECT_TRUE(staging().empty());
    EXPECT_TRUE(recovered().empty());
    // Opening for writing again and releasing without a write shows that the size change let go of
    // the writer it used.
    auto reopened = file->open(ctx_, O_WRONLY);
    ASSERT_TRUE(reopened) << "no writer is left registered";
    ASSERT_TRUE((*reopened)->release(ctx_));
  }
}

TEST_F(MountChanges, ANewFileShowsTheTimeOfItsCreation) {
  // Taken just before and just after the creation, so the file's time must lie between the two,
  // whole seconds included.
  const std::int64_t before = std::time(nullptr);
  auto made = root_->create(ctx_, "empty");
  ASSERT_TRUE(made);
  const std::int64_t after = std::time(nullptr);
  auto [file, writer] = *made;
  auto created = file->attr().mtimeSeconds;
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);
  ASSERT_TRUE(writer->release(ctx_));
  EXPECT_EQ(file->attr().mtimeSeconds, created) << "closed empty, it keeps that time";
  // The listing has to show the file, closed empty, with the same time as the node returned by
  // `create`.
  auto listed = root_->readDirAll(ctx_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]->attr().mtimeSeconds, created);

  // A time given while it was open (touch -d) stays once it is closed empty.
  auto other = root_->create(ctx_, "dated");
  ASSERT_TRUE(other);
  const timespec dated{1577836800, 0};
  // Set while the writer is still open, so the release that follows must not put the creation time
  // back.
  ASSERT_TRUE(other->first->setModTime(ctx_, dated));
  EXPECT_EQ(other->first->attr().mtimeSeconds, dated.tv_sec);
  ASSERT_TRUE(other->second->release(ctx_));
  EXPECT_EQ(other->first->attr().mtimeSeconds, dated.tv_sec);
}

// The upload's parts are held back so that the rename comes while the upload is under way.
TEST_F(MountChanges, ARenameDuringAnUploadBeneathItMovesTheUploadedFile) {
  struct Case {
    const char* why;
    std::string from, to;  // names in the root, or "d/f" for the file itself
    std::string wantFile;
    std::vector<std::string> gone;
  };
  const std::vector<Case> cases = {
      {"the file's directory", "d", "e", "/e/f", {"/d"}},
      {"the file itself", "d/f", "d/g", "/d/g", {"/d/f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The first case leaves /e with the file in it. Both paths are removed straight in the
    // emulator, and the results are dropped since the paths may not exist.
    for (const char* p : {"/d", "/e"}) (void)emu_->remove(p);
    auto d = root_->mkdir(ctx_, "d");
    ASSERT_TRUE(d);
    auto dir = std::static_pointer_cast<mount::DirNode>(*d);
    auto made = dir->create(ctx_, "f");
    ASSERT_TRUE(made);
    ASSERT_TRUE(made->second->write(ctx_, 0, "payload", 7));
    // The fault is in place before the release starts, or the parts could be through before the
    // rename is even called.
    emulator::Fault slow = netdrift::testing::fault("superfile2", emulator::FaultKind::Delay, 1);
    slow.delay = 800ms;
    emu_->addFault(slow);
    // Calls add up over the cases, so the wait below compares with this count rather than with
    // zero.
    const auto precreates = emu_->callCount("precreate");
    base::Status released;
    // The release blocks for as long as the upload takes, so it needs its own thread while this
    // one renames.
    std::thread closer([&] { released = made->second->release(ctx_); });
    ASSERT_TRUE(netdrift::testing::eventually([&] { return emu_->callCount("precreate") > precreates; }));
    // The directory case renames "d" in the root. The file case renames inside `dir`, where
    // substr(2) turns "d/g" into "g".
    base::Status renamed =
        c.from == "d" ? root_->rename(ctx_, "d", *root_, c.to) : dir->rename(ctx_, "f", *dir, c.to.substr(2));
    // `released` is written by the other thread and may be read only after this join.
    closer.join();
    EXPECT_TRUE(renamed);
    EXPECT_TRUE(released);
    EXPECT_EQ(emu_->readFile(c.wantFile).value_or("<none>"), "payload");
    for (const auto& g : c.gone) EXPECT_FALSE(emu_->stat(g)) << g << " came back";
    // The node that was handed out before the rename must follow to the new path.
    EXPECT_EQ(made->first->path(), c.wantFile);
    emu_->clearFaults();
  }
}

// mv interrupted while it waits for such an upload ends with EINTR and leaves everything where it was.
TEST_F(MountChanges, ARenameWaitingForAnUploadEndsWhenInterrupted) {
  auto d = root_->mkdir(ctx_, "d");
  ASSERT_TRUE(d);
  auto made = std::static_pointer_cast<mount::DirNode>(*d)->create(ctx_, "f");
  ASSERT_TRUE(made);
  ASSERT_TRUE(made->second->write(ctx_, 0, "payload", 7));
  emulator::Fault slow = netdrift::testing::fault("superfile2", emulator::FaultKind::Delay, 1);
  slow.delay = 800ms;
  emu_->addFault(slow);
  base::Status released;
  std::thread closer([&] { released = made->second->release(ctx_); });
  // The emulator is fresh in this test, so any precreate at all means that the upload has begun.
  ASSERT_TRUE(netdrift::testing::eventually([&] { return emu_->callCount("precreate") > 0; }));
  const base::Context interrupted = base::Context::background().withCancel();
  base::Status renamed;
  std::thread mover([&] { renamed = root_->rename(interrupted, "d", *root_, "e"); });
  // Nothing makes this wait for the mover, so the cancel can come before the rename begins to wait
  // or during the wait. Both must end in EINTR.
  interrupted.cancel();
  mover.join();
  closer.join();
  EXPECT_EQ(errnoOf(renamed), EINTR);
  // Only the rename's context was cancelled: the upload runs under `ctx_` and has to finish at the
  // old path.
  EXPECT_TRUE(released);
  EXPECT_EQ(emu_->readFile("/d/f").value_or("<none>"), "payload");
  EXPECT_FALSE(emu_->stat("/e"));
  EXPECT_EQ(made->first->path(), "/d/f");
  // With the upload done, the same rename under a live context goes through and takes the uploaded
  // file along.
  ASSERT_TRUE(root_->rename(ctx_, "d", *root_, "e")) << "the next rename is not held";
  EXPECT_EQ(emu_->readFile("/e/f").value_or("<none>"), "payload");
}

}  // namespace
