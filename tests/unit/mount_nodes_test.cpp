// The mount's nodes and handles against the emulator, without the kernel: what each operation
// asks of the service, what it answers, and where written bytes end up.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "baidu/client.h"
#include "base/outside_text.h"
#include "base/path.h"
#include "base/user_dirs.h"
#include "emulator/emulator.h"
#include "mount/errors.h"
#include "mount/mount.h"
#include "mount/nodes.h"
#include "mount/recovery.h"
#include "mount/tree.h"
#include "mount/write_handle.h"
#include "support/faults.h"
#include "support/files.h"
#include "support/scoped.h"
#include "unit/mount_fixture.h"

namespace baidu = netdrift::baidu;
namespace base = netdrift::base;
namespace emulator = netdrift::emulator;
namespace mount = netdrift::mount;
namespace fs = std::filesystem;
using netdrift::testing::errnoOf;
using netdrift::testing::fault;
using netdrift::testing::filesIn;
using netdrift::testing::readFile;
using netdrift::testing::statusFault;
using namespace std::chrono_literals;

namespace {

// A tmpfs of its own at `dir` for the scope's life (the tests run as root), so that a test can
// put the staging and recovery directories on different file systems, or one on a full one.
// The system calls are made directly: <sys/mount.h> would declare a `mount` beside the
// namespace of that name.
class ScopedTmpfs {
 public:
  ScopedTmpfs(fs::path dir, const std::string& options) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    if (::syscall(SYS_mount, "tmpfs", dir_.c_str(), "tmpfs", 0UL, options.c_str()) == 0)
      mounted_ = true;
    else
      why_ = std::strerror(errno);
  }
  ~ScopedTmpfs() {
    constexpr int kDetach = 2;  // MNT_DETACH
    if (mounted_) ::syscall(SYS_umount2, dir_.c_str(), kDetach);
  }
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string why_;
};

// Gives 0 when the stat fails. If both stats of a comparison fail, the two zeros are equal and an
// ASSERT_NE over them fails instead of passing by accident.
dev_t deviceOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_dev : 0;
}

// The emulator, a client of it, and a file system over that client, with the temporary and
// cache directories inside a directory of the test's own.
class MountNodes : public netdrift::testing::EmulatorMountTest {
 protected:
  void SetUp() override {
    startEmulator();
    remount(false);
  }

  // Nothing kept between requests unless a test asks for it.
  void remount(bool readOnly,
               mount::Freshness freshness = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)}) {
    mount::Options options{readOnly, ""};
    options.freshness = freshness;
    open(client_, options);
  }

  std::shared_ptr<mount::FileNode> lookupFile(const std::string& dir, const std::string& name) {
    auto d = dirAt(dir);
    auto node = d->lookup(ctx_, name);
    EXPECT_TRUE(node) << name << ": " << (node ? "" : node.error().message());
    return node ? std::dynamic_pointer_cast<mount::FileNode>(*node) : nullptr;
  }

  std::int64_t calls(const char* endpoint) { return emu_->callCount(endpoint); }

  // The names in the service's directory `dir`, sorted.
  std::vector<std::string> remoteNames(const std::string& dir) {
    std::vector<std::string> names;
    auto entries = emu_->list(dir);
    if (!entries) return {"<cannot list " + dir + ">"};
    for (const auto& e : *entries) names.push_back(fs::path(e.path).filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(MountRecords, InodesAndRecoveryNames) {
  // Worked through: the start value 0xcbf29ce484222325 ends in 0x25, which xored with 0x2f gives
  // 0x0a; one multiplication by the prime 0x100000001b3 then yields this number.
  EXPECT_EQ(mount::inode("/"), 0xaf63a24c860189feULL) << "FNV-1a 64 of the one byte '/'";
  EXPECT_EQ(mount::inode("/a/b"), mount::inode(std::string("/a/b"))) << "a pure function of the path";
  EXPECT_NE(mount::inode("/a/b"), mount::inode("/a/c"));

  struct Case {
    const char* remote;
    const char* want;
    const char* why;
  } cases[] = {
      {"/docs/report.txt", "report.txt", "the last element"},
      {"/docs/dir/", "dir", "trailing slashes are ignored"},
      {"/", "_", "the root's element is the slash itself"},
      {"", "remote-file", "nothing to name it after"},
  };
  const timespec at{1765700000, 5};  // nine digits of nanoseconds, zero-padded
  for (const auto& tc : cases) {
    const std::string name = mount::recoveryFileName(at, tc.remote);
    // The layout is 15 characters for the seconds with a dash at index 8, ten for the dot and
    // nanoseconds, a dash at index 25, then the name. The shortest case, "_", makes 15 + 10 + 1 +
    // 1 = 27 characters. This must be an ASSERT because `substr(25)` throws on a string shorter
    // than that.
    ASSERT_GT(name.size(), 26u) << tc.why;
    EXPECT_EQ(name.substr(25), std::string("-") + tc.want) << tc.why;
    EXPECT_EQ(name.substr(15, 10), ".000000005") << name;
    EXPECT_EQ(name[8], '-') << name;
  }
}

TEST(MountRecords, OnlyErrorNumbersReachTheKernelAsThemselves) {
  EXPECT_EQ(errnoOf(mount::errnoError(ENOTEMPTY)), ENOTEMPTY);
  EXPECT_EQ(errnoOf(base::wrap("rename", mount::errnoError(EISDIR))), EISDIR);
  EXPECT_EQ(errnoOf(base::Error::make("Baidu API error 31066: file does not exist")), EIO);
  EXPECT_EQ(errnoOf(base::osError("read", "/tmp/x", ENOSPC)), EIO) << "a local file's error is EIO too";
}

TEST_F(MountNodes, TheNodeTableCountsLookupsUntilForgotten) {
  mount::NodeTable& table = fsys_->kernelIDs();
  baidu::File older, newer;
  older.size = 1;
  older.fsID = 7;
  newer.size = 2;
  newer.fsID = 7;
  auto first = fsys_->node("/f", older);
  const auto id = table.remember(first);
  EXPECT_EQ(id, mount::inode("/f"));
  auto again = fsys_->node("/f", newer);
  EXPECT_EQ(again, first) << "writers of one path meet at one node";
  EXPECT_EQ(table.remember(again), id);
  EXPECT_EQ(std::static_pointer_cast<mount::FileNode>(first)->info().size, 2) << "a lookup brings the newer record";

  table.forget(id, 1);
  EXPECT_EQ(table.get(id), first) << "one lookup is still held";
  auto dir = dirAt("/f");
  EXPECT_NE(dir, first) << "a directory now where a file was is a node of its own";
  EXPECT_FALSE(first->inTree());
  EXPECT_NE(table.remember(dir), id) << "the id is still the file's";
  table.forget(id, 1);
  EXPECT_EQ(table.get(id), nullptr);

  EXPECT_EQ(table.remember(root_), mount::NodeTable::kRootID);
  table.forget(mount::NodeTable::kRootID, 5);
  EXPECT_NE(table.get(mount::NodeTable::kRootID), nullptr) << "the root is never forgotten";
}

// The tree keeps the kernel's ids of its nodes: the root's from the start, and every node the
// kernel holds until it is forgotten or serving ends.
TEST_F(MountNodes, TheTreesKernelIDsHoldItsNodesUntilItIsClosed) {
  EXPECT_EQ(fsys_->kernelIDs().get(mount::NodeTable::kRootID), root_);
  baidu::File record;
  record.fsID = 3;
  std::weak_ptr<mount::Node> held;
  {
    auto file = fsys_->node("/d/held.txt", record);
    held = file;
    fsys_->kernelIDs().remember(file);
  }
  EXPECT_FALSE(held.expired()) << "the kernel still holds it";
  std::weak_ptr<mount::Node> root = root_;
  root_.reset();
  fsys_->close();
  EXPECT_TRUE(held.expired()) << "let go once serving has ended";
  EXPECT_TRUE(root.expired());
  fsys_.reset();
}

TEST_F(MountNodes, ARenamedDirectoryTakesItsOpenFilesAlong) {
  ASSERT_TRUE(emu_->seedFile("/a/b/old.txt", "old content"));
  auto a = dirAt("/a");
  auto b = std::static_pointer_cast<mount::DirNode>(*a->lookup(ctx_, "b"));
  auto created = b->create(ctx_, "new.txt");
  ASSERT_TRUE(created);
  auto [fresh, writer] = *created;
  auto existing = lookupFile("/a/b", "old.txt");
  ASSERT_TRUE(existing);
  auto opened = existing->open(ctx_, O_WRONLY | O_TRUNC);
  ASSERT_TRUE(opened);

  ASSERT_TRUE(root_->rename(ctx_, "a", *root_, "z"));
  EXPECT_EQ(fresh->path(), "/z/b/new.txt") << "a node's path follows its directory";
  EXPECT_EQ(existing->path(), "/z/b/old.txt");
  EXPECT_EQ(writer->staged()->size, 0);
  ASSERT_TRUE(writer->write(ctx_, 0, "fresh", 5));
  EXPECT_EQ(fresh->attr().size, 5) << "stat shows what is staged";
  auto listed = b->readDirAll(ctx_);
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& n : *listed) names.push_back(n->leafName());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("old.txt", "new.txt")) << "a file being written is listed";

  ASSERT_TRUE(writer->release(ctx_));
  ASSERT_TRUE((*opened)->write(ctx_, 0, "changed", 7));
  ASSERT_TRUE((*opened)->release(ctx_));
  EXPECT_EQ(emu_->readFile("/z/b/new.txt").value_or(""), "fresh");
  EXPECT_EQ(emu_->readFile("/z/b/old.txt").value_or(""), "changed");
  EXPECT_FALSE(emu_->stat("/a/b/new.txt")) << "nothing uploads to the old path";
}

// A write handle uploads at a flush only what is not saved yet, and once released takes no
// more changes.
TEST_F(MountNodes, AWriteHandleUploadsOnlyUnsavedChangesUntilReleased) {
  const timespec dated{1600000000, 0};
  struct Case {
    const char* why;
    std::function<void(mount::WriteHandle&)> change;
    bool uploads;
  };
  const std::vector<Case> cases = {
      {"nothing written", [](mount::WriteHandle&) {}, false},
      {"a write", [&](mount::WriteHandle& h) { ASSERT_TRUE(h.write(ctx_, 0, "new", 3)); }, true},
      {"a cut", [](mount::WriteHandle& h) { ASSERT_TRUE(h.truncate(2)); }, true},
      {"a time", [&](mount::WriteHandle& h) { ASSERT_TRUE(*h.setModTime(dated)); }, true},
  };
  for (const auto& tc : cases) {
    ASSERT_TRUE(emu_->seedFile("/life.txt", "old bytes"));
    auto file = lookupFile("/", "life.txt");
    ASSERT_TRUE(file) << tc.why;
    auto opened = file->open(ctx_, O_WRONLY);
    ASSERT_TRUE(opened) << tc.why;
    auto& h = static_cast<mount::WriteHandle&>(**opened);
    tc.change(h);
    const auto before = calls("precreate");
    ASSERT_TRUE(h.flush(ctx_)) << tc.why;
    EXPECT_EQ(calls("precreate") - before, tc.uploads ? 1 : 0) << tc.why;
    ASSERT_TRUE(h.flush(ctx_)) << tc.why;
    EXPECT_EQ(calls("precreate") - before, tc.uploads ? 1 : 0) << tc.why << ": saved, nothing to upload again";

    ASSERT_TRUE(h.release(ctx_)) << tc.why;
    EXPECT_FALSE(h.staged()) << tc.why;
    auto given = h.setModTime(dated);
    ASSERT_TRUE(given) << tc.why;
    EXPECT_FALSE(*given) << tc.why << ": a released handle's time is for the file on the service";
    EXPECT_FALSE(h.write(ctx_, 0, "late", 4)) << tc.why;
    EXPECT_TRUE(h.release(ctx_)) << tc.why << ": a second release is harmless";
    EXPECT_EQ(calls("precreate") - before, tc.uploads ? 1 : 0) << tc.why;
    EXPECT_TRUE(staging().empty()) << tc.why;
  }
}

TEST_F(MountNodes, AFileClosedEmptyStaysInTheMountOnly) {
  auto created = root_->create(ctx_, "empty");
  ASSERT_TRUE(created);
  auto [file, writer] = *created;
  const auto uploadsBefore = calls("precreate");
  EXPECT_TRUE(writer->flush(ctx_));
  EXPECT_TRUE(writer->release(ctx_)) << "no error at close";
  EXPECT_EQ(calls("precreate"), uploadsBefore);
  EXPECT_TRUE(staging().empty());
  EXPECT_TRUE(filesIn(tmp_.path / "cache", "").empty()) << "no recovery file";
  EXPECT_EQ(fsys_->pendingEmptyFiles(), 1u);
  auto found = root_->lookup(ctx_, "empty");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, file);
  ASSERT_TRUE(root_->rename(ctx_, "empty", *root_, "moved"));
  EXPECT_EQ(errnoOf(root_->lookup(ctx_, "empty").error()), ENOENT);
  ASSERT_TRUE(root_->lookup(ctx_, "moved"));

  auto reopened = file->open(ctx_, O_WRONLY);
  ASSERT_TRUE(reopened);
  ASSERT_TRUE((*reopened)->write(ctx_, 0, "now", 3));
  ASSERT_TRUE((*reopened)->release(ctx_));
  EXPECT_EQ(emu_->readFile("/moved").value_or(""), "now");
  EXPECT_EQ(fsys_->pendingEmptyFiles(), 0u) << "written later, it is an ordinary file";

  auto other = root_->create(ctx_, "gone");
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->second->release(ctx_));
  ASSERT_TRUE(root_->remove(ctx_, "gone", false));
  EXPECT_EQ(fsys_->pendingEmptyFiles(), 0u);
  EXPECT_EQ(errnoOf(root_->lookup(ctx_, "gone").error()), ENOENT);
}

TEST_F(MountNodes, LookupAndListing) {
  ASSERT_TRUE(emu_->seedFile("/docs/a.txt", "hello"));
  ASSERT_TRUE(emu_->mkdir("/docs/sub"));

  auto missing = root_->lookup(ctx_, "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(errnoOf(missing.error()), ENOENT);

  auto docs = root_->lookup(ctx_, "docs");
  ASSERT_TRUE(docs);
  ASSERT_TRUE((*docs)->isDir());
  auto entries = std::static_pointer_cast<mount::DirNode>(*docs)->readDirAll(ctx_);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  for (const auto& e : *entries) {
    EXPECT_EQ(e->isDir(), e->leafName() == "sub") << e->leafName();
    EXPECT_EQ(e->path(), "/docs/" + e->leafName());
    EXPECT_EQ(e->attr().ino, mount::inode("/docs/" + e->leafName())) << "listing and lookup agree on inode numbers";
  }
  auto file = lookupFile("/docs", "a.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->attr().size, 5);
  EXPECT_EQ(file->attr().mode, static_cast<mode_t>(S_IFREG | 0644));
  EXPECT_EQ(root_->attr().ino, mount::inode("/"));

  emu_->addFault(statusFault("list", 503, "", 0));
  auto failing = root_->lookup(ctx_, "docs");
  ASSERT_FALSE(failing);
  EXPECT_EQ(errnoOf(failing.error()), EIO) << "a failing service is not a missing file";
}

TEST_F(MountNodes, AListingAnswersWithinItsTimeAndShowsTheMountsOwnChangesAtOnce) {
  using std::chrono::milliseconds;
  struct Case {
    const char* why;
    mount::Freshness freshness;
    int listsForKnownName;  // a second lookup of a listed name
    int listsForNewName;    // a lookup of a name made elsewhere after the listing
  } cases[] = {
      {"nothing kept", {milliseconds(0), milliseconds(0)}, 1, 1},
      {"within the kernel's timeout a listed name is answered; a new one is asked",
       {milliseconds(60000), milliseconds(0)},
       0,
       1},
      {"the listing cache answers every lookup", {milliseconds(60000), milliseconds(60000)}, 0, 0},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    const std::string dir = "/d" + std::to_string(++n);
    ASSERT_TRUE(emu_->seedFile(dir + "/known.txt", "k"));
    remount(false, tc.freshness);
    auto d = dirAt(dir);
    ASSERT_TRUE(d->readDirAll(ctx_));
    auto lists = calls("list");
    ASSERT_TRUE(d->lookup(ctx_, "known.txt"));
    EXPECT_EQ(calls("list") - lists, tc.listsForKnownName);
    ASSERT_TRUE(emu_->seedFile(dir + "/elsewhere.txt", "e"));
    lists = calls("list");
    auto made = d->lookup(ctx_, "elsewhere.txt");
    EXPECT_EQ(calls("list") - lists, tc.listsForNewName);
    EXPECT_EQ(static_cast<bool>(made), tc.listsForNewName == 1) << "found only when asked";

    // The mount's own changes never show late, whatever is kept.
    auto created = d->create(ctx_, "mine.txt");
    ASSERT_TRUE(created);
    ASSERT_TRUE(created->second->write(ctx_, 0, "m", 1));
    ASSERT_TRUE(created->second->release(ctx_));
    ASSERT_TRUE(d->mkdir(ctx_, "sub"));
    ASSERT_TRUE(d->remove(ctx_, "known.txt", false));
    auto listed = d->readDirAll(ctx_);
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    for (const auto& node : *listed) names.push_back(node->leafName());
    EXPECT_THAT(names, ::testing::Contains("mine.txt"));
    EXPECT_THAT(names, ::testing::Contains("sub"));
    EXPECT_THAT(names, ::testing::Not(::testing::Contains("known.txt")));
  }
}

TEST_F(MountNodes, AnUploadedFileKeepsTheTimeItWasGiven) {
  using std::chrono::milliseconds;
  remount(false, {milliseconds(60000), milliseconds(0)});  // the listing is kept and answers again
  ASSERT_TRUE(root_->readDirAll(ctx_));
  const timespec given{1500000000, 0};
  struct Case {
    const char* why;
    bool whileOpen;
  } cases[] = {{"set while open: the upload takes it", true},
               {"set after the upload: made again from its checksums", false}};
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    const std::string name = "t" + std::to_string(++n);
    auto created = root_->create(ctx_, name);
    ASSERT_TRUE(created);
    auto [file, writer] = *created;
    ASSERT_TRUE(writer->write(ctx_, 0, "abc", 3));
    if (tc.whileOpen) ASSERT_TRUE(file->setModTime(ctx_, given));
    ASSERT_TRUE(writer->release(ctx_));
    if (!tc.whileOpen) ASSERT_TRUE(file->setModTime(ctx_, given));
    EXPECT_EQ(emu_->stat("/" + name)->localMtime, 1500000000);
    EXPECT_EQ(file->attr().mtimeSeconds, 1500000000) << "the service's answer carries its own times only";
    auto listed = root_->readDirAll(ctx_);
    ASSERT_TRUE(listed);
    for (const auto& node : *listed) {
      if (node->leafName() == name) {
        EXPECT_EQ(node->attr().mtimeSeconds, 1500000000) << "the kept listing too";
      }
    }
  }
}

TEST_F(MountNodes, ReadsAskForTheBytesUpToTheEndOnly) {
  ASSERT_TRUE(emu_->seedFile("/f.bin", "0123456789"));
  auto file = lookupFile("/", "f.bin");
  ASSERT_TRUE(file);
  auto h = file->open(ctx_, O_RDONLY | O_TRUNC);
  ASSERT_TRUE(h) << "a read open never fails and ignores O_TRUNC";
  struct Case {
    std::int64_t offset;
    size_t size;
    std::string want;
  } cases[] = {{0, 4, "0123"}, {6, 100, "6789"}, {10, 5, ""}, {50, 5, ""}};
  for (const auto& tc : cases) {
    const auto before = calls("bytes");
    std::string buf(tc.size, '\0');
    auto n = (*h)->read(ctx_, tc.offset, buf.data(), tc.size);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(buf.substr(0, *n), tc.want) << "offset " << tc.offset;
    EXPECT_EQ(calls("bytes") - before, tc.want.empty() ? 0 : 1) << "offset " << tc.offset;
  }
  EXPECT_EQ(emu_->readFile("/f.bin").value(), "0123456789") << "reading changes nothing";
}

// Another client changes a file the mount knows from a look a while ago (the kernel's timeout,
// or a directory listing kept by --dir-cache). A read of the version the service no longer
// holds looks at the directory once and goes on with what is there: a handle that has handed
// on nothing yet, and every open after it, read the current version at once; a handle that has
// handed on bytes of the old version reads it as long as it is served, and otherwise answers
// ESTALE, never bytes of two versions. A save through this mount is read at once.
TEST_F(MountNodes, AFileChangedElsewhereIsReadAsItIsNowAndAnOpenHandleKeepsItsVersion) {
  using std::chrono::milliseconds;
  const std::string before = "the version of before";
  const std::string now = "what is there now, longer";
  auto read = [&](mount::Handle& h, std::int64_t at, size_t size) -> base::Result<std::string> {
    std::string buf(size, '\0');
    auto n = h.read(ctx_, at, buf.data(), size);
    if (!n) return base::fail(n.error());
    return buf.substr(0, *n);
  };
  struct Case {
    const char* why;
    mount::Freshness freshness;
    std::function<void(const std::string& path)> change;
    std::string wantReadOn;  // the handle that handed on bytes: what its next read gives
    int wantErrno;           // or the errno it answers
    std::string wantNow;     // a handle that handed on nothing, and a new open: "" for ESTALE
  } cases[] = {
      {"replaced elsewhere (a new fs_id)",
       {milliseconds(0), milliseconds(0)},
       [&](const std::string& path) { ASSERT_TRUE(emu_->seedFile(path, now)); },
       "",
       ESTALE,
       now},
      {"replaced elsewhere, the listing kept for a minute",
       {milliseconds(1000), milliseconds(60000)},
       [&](const std::string& path) { ASSERT_TRUE(emu_->seedFile(path, now)); },
       "",
       ESTALE,
       now},
      {"moved aside and replaced: the old one is still served",
       {milliseconds(0), milliseconds(0)},
       [&](const std::string& path) {
         ASSERT_TRUE(client_->move(ctx_, path, path + ".old"));
         ASSERT_TRUE(emu_->seedFile(path, now));
       },
       before.substr(4),
       0,
       now},
      {"removed elsewhere",
       {milliseconds(0), milliseconds(0)},
       [&](const std::string& path) { ASSERT_TRUE(emu_->remove(path)); },
       "",
       ESTALE,
       ""},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    const std::string dir = "/v" + std::to_string(++n);
    ASSERT_TRUE(emu_->seedFile(dir + "/f.txt", before));
    remount(false, tc.freshness);
    auto file = lookupFile(dir, "f.txt");
    ASSERT_TRUE(file);
    auto reading = file->open(ctx_, O_RDONLY);
    auto idle = file->open(ctx_, O_RDONLY);
    ASSERT_TRUE(reading && idle);
    ASSERT_EQ(read(**reading, 0, 4).value_or("<failed>"), before.substr(0, 4));

    tc.change(dir + "/f.txt");
    const auto metas = calls("filemetas");
    // The kernel opens the node it knows; with a kept listing a lookup answers from it too.
    auto looked = dirAt(dir)->lookup(ctx_, "f.txt");
    if (tc.freshness.listings.count() > 0) ASSERT_TRUE(looked) << "answered from the kept listing";
    auto fresh = file->open(ctx_, O_RDONLY);
    ASSERT_TRUE(fresh);
    for (auto* h : {&*idle, &*fresh}) {
      auto got = read(**h, 0, 100);
      if (tc.wantNow.empty()) {
        ASSERT_FALSE(got);
        EXPECT_EQ(errnoOf(got.error()), ESTALE) << got.error().message();
      } else {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, tc.wantNow);
      }
    }
    if (!tc.wantNow.empty()) EXPECT_EQ(file->attr().size, static_cast<std::int64_t>(tc.wantNow.size()));
    auto on = read(**reading, 4, 100);
    if (tc.wantErrno != 0) {
      ASSERT_FALSE(on);
      EXPECT_EQ(errnoOf(on.error()), tc.wantErrno) << on.error().message();
    } else {
      ASSERT_TRUE(on) << on.error().message();
      EXPECT_EQ(*on, tc.wantReadOn);
    }
    EXPECT_LE(calls("filemetas") - metas, 3) << "a link is not asked again for an id the service said is gone";
    // The directory's listing, kept, now answers with the current file.
    if (tc.freshness.listings.count() > 0) {
      const auto listed = calls("list");
      auto again = dirAt(dir)->lookup(ctx_, "f.txt");
      ASSERT_TRUE(again);
      EXPECT_EQ(calls("list"), listed);
      EXPECT_EQ(std::static_pointer_cast<mount::FileNode>(*again)->info().size, static_cast<std::int64_t>(now.size()));
    }
  }

  // A write open stages the current content too (to append to it, say).
  {
    ASSERT_TRUE(emu_->seedFile("/w/f.txt", before));
    remount(false);
    auto file = lookupFile("/w", "f.txt");
    ASSERT_TRUE(file);
    ASSERT_TRUE(emu_->seedFile("/w/f.txt", now));
    auto writing = file->open(ctx_, O_RDWR | O_APPEND);
    ASSERT_TRUE(writing) << writing.error().message();
    EXPECT_EQ(read(**writing, 0, 100).value_or("<failed>"), now);
    ASSERT_TRUE((*writing)->write(ctx_, 0, "+", 1));
    ASSERT_TRUE((*writing)->release(ctx_));
    EXPECT_EQ(emu_->readFile("/w/f.txt").value_or("<none>"), now + "+");
  }

  // A save through this mount is read by a handle that has handed on bytes, as on a local disk.
  ASSERT_TRUE(emu_->seedFile("/mine.txt", before));
  remount(false);
  auto file = lookupFile("/", "mine.txt");
  ASSERT_TRUE(file);
  auto reading = file->open(ctx_, O_RDONLY);
  ASSERT_TRUE(reading);
  ASSERT_EQ(read(**reading, 0, 4).value_or("<failed>"), before.substr(0, 4));
  auto writing = file->open(ctx_, O_WRONLY | O_TRUNC);
  ASSERT_TRUE(writing);
  ASSERT_TRUE((*writing)->write(ctx_, 0, now.data(), now.size()));
  ASSERT_TRUE((*writing)->release(ctx_));
  EXPECT_EQ(read(**reading, 4, 100).value_or("<failed>"), now.substr(4));
}

TEST_F(MountNodes, ReadOnlyRefusesEveryChangeBeforeAskingAnyone) {
  ASSERT_TRUE(emu_->seedFile("/f.txt", "x"));
  ASSERT_TRUE(emu_->mkdir("/d"));
  remount(true);
  auto file = lookupFile("/", "f.txt");
  ASSERT_TRUE(file);
  emu_->clearLog();
  std::vector<std::pair<const char*, base::Status>> results;
  auto status = [](auto r) -> base::Status {
    if (r) return {};
    return base::fail(r.error());
  };
  results.emplace_back("mkdir", status(root_->mkdir(ctx_, "new")));
  results.emplace_back("create", status(root_->create(ctx_, "new.txt")));
  results.emplace_back("remove", root_->remove(ctx_, "f.txt", false));
  results.emplace_back("rmdir", root_->remove(ctx_, "d", true));
  results.emplace_back("rename", root_->rename(ctx_, "f.txt", *root_, "g.txt"));
  results.emplace_back("open for writing", status(file->open(ctx_, O_WRONLY)));
  results.emplace_back("open read-write", status(file->open(ctx_, O_RDWR | O_TRUNC)));
  results.emplace_back("truncate", file->setattr(ctx_, true, 0));
  for (const auto& [what, st] : results) {
    ASSERT_FALSE(st) << what;
    EXPECT_EQ(errnoOf(st.error()), EROFS) << what;
  }
  EXPECT_TRUE(emu_->requestLog().empty()) << "nothing reached the service";
  EXPECT_TRUE(staging().empty()) << "no staging file";
  EXPECT_TRUE(file->setattr(ctx_, false, 0)) << "a change of times or mode is accepted";
  EXPECT_TRUE(file->open(ctx_, O_RDONLY)) << "reading still works";
}

TEST_F(MountNodes, RemoveRefusesANonEmptyDirectory) {
  ASSERT_TRUE(emu_->seedFile("/full/x", "x"));
  ASSERT_TRUE(emu_->mkdir("/empty"));
  auto st = root_->remove(ctx_, "full", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(errnoOf(st.error()), ENOTEMPTY);
  EXPECT_TRUE(emu_->stat("/full/x")) << "nothing deleted";
  EXPECT_TRUE(root_->remove(ctx_, "empty", true));
  EXPECT_FALSE(emu_->stat("/empty"));
  EXPECT_TRUE(root_->remove(ctx_, "full/x", false));
  EXPECT_FALSE(emu_->stat("/full/x"));
}

// A directory is removed only when its listing succeeded and was empty: a failed listing is
// the failure, never an empty directory.
TEST_F(MountNodes, RemoveDeletesNothingWhenTheListingFails) {
  ASSERT_TRUE(emu_->seedFile("/full/x", "x"));
  emu_->addFault(statusFault("list", 400, "", 0));
  auto st = root_->remove(ctx_, "full", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(calls("filemanager"), 0) << "no delete was sent";
  emu_->clearFaults();
  EXPECT_TRUE(emu_->stat("/full/x"));
}

TEST_F(MountNodes, RenameReplacesAsRenameDoes) {
  struct Case {
    const char* why;
    std::string from, to;
    int want;  // 0: done
  } cases[] = {
      {"to a free name", "/a/file1", "/b/moved", 0},
      {"a file over a file replaces it", "/a/file2", "/a/file3", 0},
      {"a directory over an empty directory", "/a/dir1", "/a/empty", 0},
      {"a directory over a full directory", "/a/dir2", "/a/full", ENOTEMPTY},
      {"a file over a directory", "/a/file4", "/a/full", EISDIR},
      {"a directory over a file", "/a/dir2", "/a/file4", ENOTDIR},
  };
  for (const char* f : {"/a/file1", "/a/file2", "/a/file3", "/a/file4", "/a/full/x", "/a/dir1/in", "/a/dir2/in"})
    ASSERT_TRUE(emu_->seedFile(f, std::string("content of ") + f));
  ASSERT_TRUE(emu_->mkdir("/a/empty"));
  ASSERT_TRUE(emu_->mkdir("/b"));
  for (const auto& tc : cases) {
    const fs::path from(tc.from), to(tc.to);
    auto source = dirAt(from.parent_path().string());
    auto target = dirAt(to.parent_path().string());
    const std::string content = tc.from.find("file") != std::string::npos ? emu_->readFile(tc.from).value() : "";
    auto st = source->rename(ctx_, from.filename().string(), *target, to.filename().string());
    if (tc.want == 0) {
      ASSERT_TRUE(st) << tc.why << ": " << st.error().message();
      EXPECT_FALSE(emu_->stat(tc.from)) << tc.why;
      if (!content.empty()) {
        EXPECT_EQ(emu_->readFile(tc.to).value(), content) << tc.why;
      }
    } else {
      ASSERT_FALSE(st) << tc.why;
      EXPECT_EQ(errnoOf(st.error()), tc.want) << tc.why;
      EXPECT_TRUE(emu_->stat(tc.from)) << tc.why << ": the source stays";
    }
  }
  EXPECT_TRUE(emu_->stat("/a/empty/in")) << "the directory's content came along";
  EXPECT_TRUE(emu_->stat("/a/full/x"));
}

TEST_F(MountNodes, WriteOpensStageTheContentAndRefuseASecondWriter) {
  ASSERT_TRUE(emu_->seedFile("/f.txt", std::string(100, 'a')));
  auto file = lookupFile("/", "f.txt");
  ASSERT_TRUE(file);
  auto h = file->open(ctx_, O_WRONLY);
  ASSERT_TRUE(h) << h.error().message();
  auto staged = staging();
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0].filename().string().rfind("netdrift-write-", 0), 0u);
  EXPECT_EQ(readFile(staged[0]), std::string(100, 'a')) << "the whole file before the open returns";
  struct stat st {};
  ASSERT_EQ(::stat(staged[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  for (int flags : {O_WRONLY, O_RDWR | O_TRUNC}) {
    auto second = file->open(ctx_, flags);
    ASSERT_FALSE(second);
    EXPECT_EQ(errnoOf(second.error()), EBUSY);
  }
  EXPECT_TRUE(file->open(ctx_, O_RDONLY)) << "readers are welcome";
  ASSERT_TRUE((*h)->flush(ctx_));
  ASSERT_TRUE((*h)->release(ctx_));
  EXPECT_EQ(calls("precreate"), 0) << "nothing was written, nothing uploaded";
  EXPECT_TRUE(staging().empty());

  const auto downloads = calls("bytes");
  auto truncating = file->open(ctx_, O_WRONLY | O_TRUNC);
  ASSERT_TRUE(truncating) << "free again after the release";
  EXPECT_EQ(calls("bytes"), downloads) << "a truncating open downloads nothing";
  ASSERT_TRUE((*truncating)->write(ctx_, 0, "new", 3));
  ASSERT_TRUE((*truncating)->release(ctx_));
  EXPECT_EQ(emu_->readFile("/f.txt").value(), "new");
  EXPECT_EQ(file->attr().size, 3);
}

TEST_F(MountNodes, AShortDownloadIsNotStagedAsTheFile) {
  ASSERT_TRUE(emu_->seedFile("/f.txt", std::string(1000, 'a')));
  auto file = lookupFile("/", "f.txt");
  ASSERT_TRUE(file);
  emulator::Fault cut = fault("bytes", emulator::FaultKind::ShortBody);
  cut.bytes = 10;
  emu_->addFault(cut);
  auto h = file->open(ctx_, O_WRONLY | O_APPEND);
  ASSERT_FALSE(h) << "appending to a cut copy would upload it over the whole file";
  EXPECT_EQ(errnoOf(h.error()), EIO);
  EXPECT_TRUE(staging().empty()) << "the staging file is removed";
  EXPECT_TRUE(file->open(ctx_, O_WRONLY | O_APPEND)) << "nothing stays registered";
}

// A copy of another length than the node's record is no staged file: the open fails with the
// count that arrived, the record's size, and the name escaped.
TEST_F(MountNodes, AStagedCopyOfAnotherLengthFailsTheOpenWithItsCounts) {
  const std::string name = "f\x01.txt";
  const std::string shown = "/" + base::escapeControls(name);
  ASSERT_TRUE(emu_->seedFile("/" + name, std::string(1000, 'a')));
  struct Case {
    std::int64_t recordSize;  // what the node believes
    bool emptyAnswer;
    std::string want;
    const char* why;
  } cases[] = {
      {1000, true, "download " + shown + ": got 0 bytes of 1000", "an answer with no bytes"},
      {600, false, "download " + shown + ": got 1000 bytes of 600", "the file grew since the lookup"},
      {1500, false, "download " + shown + ": got 1000 bytes of 1500", "the file shrank since the lookup"},
  };
  for (const auto& c : cases) {
    auto file = lookupFile("/", name);
    ASSERT_TRUE(file);
    auto record = file->info();
    record.size = c.recordSize;
    file->setInfo(record);
    if (c.emptyAnswer) {
      emulator::Fault empty;
      empty.endpoint = "bytes";
      empty.kind = emulator::FaultKind::EmptyBody;
      emu_->addFault(empty);
    }
    auto h = file->open(ctx_, O_WRONLY);
    ASSERT_FALSE(h) << c.why;
    EXPECT_EQ(h.error().message(), c.want) << c.why;
    EXPECT_EQ(errnoOf(h.error()), EIO) << c.why;
    EXPECT_TRUE(staging().empty()) << c.why;
  }
}

// A large file is staged as `download` fetches it: in ranges over several connections.
TEST_F(MountNodes, ALargeFileIsStagedInRanges) {
  std::string content(9 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + i / 65521);
  ASSERT_TRUE(emu_->seedFile("/big.bin", content));
  auto file = lookupFile("/", "big.bin");
  ASSERT_TRUE(file);
  const auto before = calls("bytes");
  auto h = file->open(ctx_, O_RDWR);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(calls("bytes") - before, 3) << "ranges of 4 MiB, the last one shorter";
  auto staged = staging();
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_TRUE(readFile(staged[0]) == content) << "every range at its offset";
  ASSERT_TRUE((*h)->release(ctx_));
  EXPECT_EQ(calls("precreate"), 0) << "nothing was written, nothing uploaded";
}

// The copy staged for a write holds the file's bytes or fails the open: a cut stream goes on
// where it stopped, and bytes unlike the Content-MD5 the service sent are never staged.
TEST_F(MountNodes, AStagedCopyIsResumedWhenCutAndRefusedWhenDamaged) {
  std::string big(9 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 65521);
  struct Case {
    const char* why;
    std::string content;
    emulator::FaultKind kind;
    std::uint64_t at;
    bool staged;
  } cases[] = {
      {"one stream cut off", std::string(100000, 'a'), emulator::FaultKind::DropDuringBody, 30000, true},
      {"one stream damaged", std::string(100000, 'a'), emulator::FaultKind::CorruptBody, 30000, false},
      {"ranges, one damaged", big, emulator::FaultKind::CorruptBody, 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_TRUE(emu_->seedFile("/f.bin", c.content));
    auto file = lookupFile("/", "f.bin");
    ASSERT_TRUE(file);
    emulator::Fault f = fault("bytes", c.kind);
    f.bytes = c.at;
    emu_->addFault(f);
    auto h = file->open(ctx_, O_RDWR);
    if (c.staged) {
      ASSERT_TRUE(h) << h.error().message();
      auto staged = staging();
      ASSERT_EQ(staged.size(), 1u);
      EXPECT_TRUE(readFile(staged[0]) == c.content) << "the bytes differ";
      ASSERT_TRUE((*h)->release(ctx_));
      continue;
    }
    ASSERT_FALSE(h);
    EXPECT_NE(h.error().message().find(": corrupted transfer: "), std::string::npos) << h.error().message();
    EXPECT_EQ(errnoOf(h.error()), EIO);
    EXPECT_TRUE(staging().empty()) << "the staging file is removed";
  }
  EXPECT_EQ(calls("precreate"), 0) << "nothing uploaded over the stored file";
}

TEST_F(MountNodes, WritesUploadAtFlushAndTheReleaseCleansUp) {
  auto created = root_->create(ctx_, "new.txt");
  ASSERT_TRUE(created) << created.error().message();
  auto [file, h] = *created;
  EXPECT_EQ(calls("list") + calls("precreate"), 0) << "creating asks the service nothing";
  EXPECT_EQ(file->attr().size, 0);
  EXPECT_NE(file->attr().mtimeSeconds, 0) << "the time of its creation until the first upload";
  ASSERT_TRUE(h->write(ctx_, 0, "0123456789", 10));
  EXPECT_EQ(file->attr().size, 10) << "stat shows the staged bytes before the upload";
  ASSERT_TRUE(h->flush(ctx_));
  EXPECT_EQ(calls("create"), 1);
  EXPECT_EQ(file->attr().size, 10);
  ASSERT_TRUE(h->flush(ctx_));
  ASSERT_TRUE(h->release(ctx_));
  EXPECT_EQ(calls("create"), 1) << "nothing unsaved: one upload in all";
  EXPECT_TRUE(staging().empty());
  EXPECT_EQ(emu_->readFile("/new.txt").value(), "0123456789");

  // Truncating to the same length still counts as a change.
  auto again = file->open(ctx_, O_RDWR);
  ASSERT_TRUE(again);
  ASSERT_TRUE(file->setattr(ctx_, true, 10));
  ASSERT_TRUE((*again)->release(ctx_));
  EXPECT_EQ(calls("precreate"), 2);
  auto noHandle = file->setattr(ctx_, true, 4);
  ASSERT_TRUE(noHandle) << "a size change by path needs no open handle";
  EXPECT_EQ(emu_->readFile("/new.txt").value(), "0123");
  EXPECT_TRUE(file->fsync(ctx_)) << "nothing to save";
}

TEST_F(MountNodes, AFailedFinalUploadLeavesARecoveryFile) {
  struct Case {
    const char* why;
    std::string content;
    std::string wantError;
  } cases[] = {
      {"a file on the service cut to nothing", "", "Baidu Netdisk does not support empty files"},
      {"the service refuses", "precious bytes", "upload /kept.txt: "},
  };
  emu_->addFault(statusFault("precreate", 500, "", 0));
  for (const auto& tc : cases) {
    std::shared_ptr<mount::FileNode> file;
    std::shared_ptr<mount::Handle> h;
    if (tc.content.empty()) {  // a new file closed empty is no failure: it stays in the mount
      ASSERT_TRUE(emu_->seedFile("/kept.txt", "old bytes"));
      file = lookupFile("/", "kept.txt");
      auto opened = file->open(ctx_, O_WRONLY | O_TRUNC);
      ASSERT_TRUE(opened);
      h = *opened;
    } else {
      auto created = root_->create(ctx_, "kept.txt");
      ASSERT_TRUE(created);
      file = created->first;
      h = created->second;
    }
    if (!tc.content.empty()) {
      ASSERT_TRUE(h->write(ctx_, 0, tc.content.data(), tc.content.size()));
    }
    ASSERT_FALSE(h->flush(ctx_)) << tc.why;
    ::testing::internal::CaptureStderr();
    auto st = h->release(ctx_);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(st) << tc.why;
    EXPECT_EQ(st.error().message().rfind(tc.wantError, 0), 0u) << st.error().message();

    const fs::path dir = tmp_.path / "cache" / "netdrift" / "failed-writes";
    auto kept = filesIn(dir);
    ASSERT_EQ(kept.size(), 1u) << tc.why;
    EXPECT_EQ(readFile(kept[0]), tc.content) << tc.why;
    EXPECT_EQ(kept[0].filename().string().substr(25), "-kept.txt");
    EXPECT_EQ(err, "netdrift: upload failed for /kept.txt; local recovery file: " + kept[0].string() + "\n");
    struct stat st2 {};
    ASSERT_EQ(::stat(dir.c_str(), &st2), 0);
    EXPECT_EQ(st2.st_mode & 0777, 0700u);
    EXPECT_TRUE(staging().empty()) << tc.why;
    fs::remove(kept[0]);
    auto next = file->open(ctx_, O_WRONLY | O_TRUNC);
    ASSERT_TRUE(next) << "the registration is gone";
    ::testing::internal::CaptureStderr();
    (void)(*next)->release(ctx_);
    ::testing::internal::GetCapturedStderr();
    for (const auto& k : filesIn(dir)) fs::remove(k);
  }
}

// With the temporary directory on a tmpfs of its own (as /tmp often is), the recovery file
// cannot be a rename: the bytes are copied into the recovery directory and the staging file
// removed; when even the copy fails, the line says where the bytes stayed.
TEST_F(MountNodes, AFailedFinalUploadIsCopiedAcrossFileSystems) {
  ScopedTmpfs staged(tmp_.path / "tmp", "size=16m,mode=0700");
  if (!staged.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << staged.why();
  ASSERT_NE(deviceOf(tmp_.path / "tmp"), deviceOf(tmp_.path)) << "the two directories share a file system";
  ScopedTmpfs full(tmp_.path / "fullcache", "size=64k,mode=0700");
  if (!full.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << full.why();
  struct Case {
    const char* why;
    fs::path cache;
    bool copied;
  } cases[] = {
      {"the recovery directory on another file system", tmp_.path / "cache", true},
      {"and on one too full for the bytes", tmp_.path / "fullcache", false},
  };
  emu_->addFault(statusFault("precreate", 500, "", 0));
  const std::string content(300 << 10, 'k');
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    dirs_.recovery = (tc.cache / "netdrift" / "failed-writes").string();
    remount(false);
    const fs::path dir = tc.cache / "netdrift" / "failed-writes";
    auto created = root_->create(ctx_, "kept.txt");
    ASSERT_TRUE(created);
    auto [file, h] = *created;
    ASSERT_TRUE(h->write(ctx_, 0, content.data(), content.size()));
    auto inTmp = staging();
    ASSERT_EQ(inTmp.size(), 1u);
    ::testing::internal::CaptureStderr();
    auto st = h->release(ctx_);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(st);
    auto kept = filesIn(dir);
    if (tc.copied) {
      ASSERT_EQ(kept.size(), 1u) << err;
      EXPECT_EQ(kept[0].filename().string().substr(25), "-kept.txt");
      EXPECT_TRUE(readFile(kept[0]) == content);
      EXPECT_EQ(err, "netdrift: upload failed for /kept.txt; local recovery file: " + kept[0].string() + "\n");
      EXPECT_TRUE(staging().empty()) << "the staging file goes once the copy is complete";
      struct stat mode {};
      ASSERT_EQ(::stat(kept[0].c_str(), &mode), 0);
      EXPECT_EQ(mode.st_mode & 0777, 0600u) << "the owner's only, like the staging file";
      fs::remove(kept[0]);
    } else {
      EXPECT_TRUE(kept.empty()) << "no partial copy is left: " << kept.size() << " files";
      ASSERT_EQ(staging(), inTmp) << "the bytes stay where they are";
      EXPECT_TRUE(readFile(inTmp[0]) == content);
      const std::string head = "netdrift: upload failed for /kept.txt; moving it to the recovery directory failed: ";
      const std::string tail = "; the bytes remain at " + inTmp[0].string() + "\n";
      EXPECT_EQ(err.rfind(head, 0), 0u) << err;
      EXPECT_TRUE(err.ends_with(tail)) << err;
      EXPECT_NE(err.find("磁盘空间不足"), std::string::npos) << err;
      EXPECT_NE(st.error().message().find("磁盘空间不足"), std::string::npos) << st.error().message();
      fs::remove(inTmp[0]);
    }
  }
}

// Staging files whose mount ended without releasing them (it was killed) are moved into the
// recovery directory by the next mount; a file still held by its mount, one being made, one of
// another user, and anything that is not a regular file are left alone.
TEST_F(MountNodes, StagingFilesNoProcessHoldsAreRecovered) {
  const fs::path tmpDir = tmp_.path / "tmp";
  auto writeLocal = [](const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; };
  writeLocal(tmpDir / "netdrift-write-Dead01", "unsaved bytes");
  auto held = mount::createStagingFile(dirs_.staging);  // as a running mount holds it
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_EQ(::write(held->fd, "in use", 6), 6);
  writeLocal(tmpDir / "netdrift-write-New001", "");  // made a moment ago and not yet locked
  writeLocal(tmpDir / "netdrift-write-Other1", "theirs");
  ASSERT_EQ(::chown((tmpDir / "netdrift-write-Other1").c_str(), 65534, 65534), 0);
  fs::create_symlink(tmpDir / "netdrift-write-Dead01", tmpDir / "netdrift-write-Link01");
  ASSERT_EQ(::mkfifo((tmpDir / "netdrift-write-Fifo01").c_str(), 0600), 0);
  writeLocal(tmpDir / "unrelated", "not ours");
  // A record that cannot be read says nothing: its file is recovered as one without a record.
  writeLocal(tmpDir / "netdrift-write-Bad001", "more bytes");
  writeLocal(tmpDir / ".netdrift-write-Bad001.record", "netdrift staging record\nunsaved maybe\npath /x");
  // Records whose staging file is gone (their mount ended between the two removals).
  writeLocal(tmpDir / ".netdrift-write-Gone01.record", "netdrift staging record\nunsaved no\npath /x");
  writeLocal(tmpDir / ".netdrift-write-Gone01.record-Ab12Cd", "netdrift staging");
  ASSERT_TRUE(mount::writeStagingRecord(held->path, {"/held.txt", true}));

  auto found = mount::recoverAbandonedStagingFiles(ctx_, dirs_);
  ASSERT_EQ(found.size(), 2u);
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.stagedAt < b.stagedAt; });
  EXPECT_EQ(found[0].stagedAt, (tmpDir / "netdrift-write-Bad001").string());
  EXPECT_EQ(found[1].stagedAt, (tmpDir / "netdrift-write-Dead01").string());
  const fs::path dir = tmp_.path / "cache" / "netdrift" / "failed-writes";
  auto kept = filesIn(dir);
  ASSERT_EQ(kept.size(), 2u);
  std::map<std::string, std::string> byName;
  for (const auto& k : kept) byName[k.filename().string().substr(25)] = readFile(k);
  EXPECT_EQ(byName, (std::map<std::string, std::string>{{"-netdrift-write-Bad001", "more bytes"},
                                                        {"-netdrift-write-Dead01", "unsaved bytes"}}));
  for (const auto& f : found) {
    EXPECT_FALSE(f.error) << f.error->message();
    EXPECT_TRUE(f.unsaved);
    EXPECT_EQ(f.remotePath, "");
    EXPECT_TRUE(std::find(kept.begin(), kept.end(), fs::path(f.keptAt)) != kept.end()) << f.keptAt;
  }
  std::vector<std::string> records;
  for (const auto& p : filesIn(tmpDir, ".netdrift-write-")) records.push_back(p.filename().string());
  EXPECT_EQ(records, std::vector<std::string>{"." + fs::path(held->path).filename().string() + ".record"})
      << "only the held file keeps its record";

  std::vector<std::string> left;
  for (const auto& p : filesIn(tmpDir, "netdrift-write-")) left.push_back(p.filename().string());
  std::vector<std::string> want = {"netdrift-write-Fifo01", "netdrift-write-Link01", "netdrift-write-New001",
                                   "netdrift-write-Other1", fs::path(held->path).filename().string()};
  std::sort(left.begin(), left.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  EXPECT_TRUE(fs::exists(tmpDir / "unrelated"));
  EXPECT_TRUE(mount::recoverAbandonedStagingFiles(ctx_, dirs_).empty()) << "nothing more on a second look";

  // Once its mount lets go, the held one is recovered too.
  ::close(held->fd);
  auto later = mount::recoverAbandonedStagingFiles(ctx_, dirs_);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].stagedAt, held->path);
  EXPECT_EQ(later[0].remotePath, "/held.txt");
  EXPECT_EQ(readFile(later[0].keptAt), "in use");
  EXPECT_TRUE(later[0].keptAt.ends_with("-held.txt")) << later[0].keptAt;
}

// A staging file records the remote file it stages and whether it holds bytes not saved there.
// A mount that ends without releasing its handles (killed, or cut off from the kernel) leaves
// both behind: the next one recovers the unsaved bytes, named after their remote file, and
// removes the staging files that hold nothing unsaved.
TEST_F(MountNodes, AnEndedMountsStagingFilesAreRecoveredOnlyWithUnsavedBytesAndByTheirFile) {
  ASSERT_TRUE(emu_->seedFile("/docs/old.txt", "remote content"));
  auto docs = dirAt("/docs");
  auto openOld = [&](int flags) -> std::shared_ptr<mount::Handle> {
    auto file = lookupFile("/docs", "old.txt");
    if (!file) return nullptr;
    auto h = file->open(ctx_, flags);
    EXPECT_TRUE(h) << h.error().message();
    return h ? *h : nullptr;
  };
  auto created = [&](const char* name) -> std::shared_ptr<mount::Handle> {
    auto made = docs->create(ctx_, name);
    EXPECT_TRUE(made) << made.error().message();
    return made ? std::shared_ptr<mount::Handle>(made->second) : nullptr;
  };
  auto write = [&](mount::Handle& h, std::int64_t at, const std::string& bytes) {
    auto n = h.write(ctx_, at, bytes.data(), bytes.size());
    EXPECT_TRUE(n) << n.error().message();
  };
  struct Case {
    const char* why;
    std::function<std::shared_ptr<mount::Handle>()> leave;  // the handle as the mount's end leaves it
    std::string wantRemote;                                 // "" when nothing is to be recovered
    std::string wantBytes;
  } cases[] = {
      {"opened for writing, nothing written: a copy of the remote file", [&] { return openOld(O_RDWR); }, "", ""},
      {"written and saved",
       [&] {
         auto h = openOld(O_RDWR);
         write(*h, 0, "saved");
         EXPECT_TRUE(h->flush(ctx_));
         return h;
       },
       "", ""},
      {"cut to nothing and not written", [&] { return openOld(O_WRONLY | O_TRUNC); }, "", ""},
      {"a new file written",
       [&] {
         auto h = created("new.txt");
         write(*h, 0, "fresh");
         return h;
       },
       "/docs/new.txt", "fresh"},
      {"saved, then written again",
       [&] {
         auto h = openOld(O_WRONLY | O_TRUNC);
         write(*h, 0, "one");
         EXPECT_TRUE(h->flush(ctx_));
         write(*h, 3, "two");
         return h;
       },
       "/docs/old.txt", "onetwo"},
      {"renamed while open: the path it has now",
       [&] {
         auto h = created("draft.txt");
         write(*h, 0, "draft");
         EXPECT_TRUE(docs->rename(ctx_, "draft.txt", *docs, "final.txt"));
         write(*h, 5, "!");
         return h;
       },
       "/docs/final.txt", "draft!"},
  };
  const fs::path recovery = tmp_.path / "cache" / "netdrift" / "failed-writes";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    auto h = tc.leave();
    ASSERT_TRUE(h);
    ASSERT_EQ(staging().size(), 1u);
    h.reset();  // dropped unreleased: the descriptor closes, the bytes and the record stay
    auto found = mount::recoverAbandonedStagingFiles(ctx_, dirs_);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_FALSE(found[0].error) << found[0].error->message();
    EXPECT_EQ(found[0].unsaved, !tc.wantRemote.empty());
    EXPECT_TRUE(staging().empty()) << "taken from the temporary directory";
    EXPECT_TRUE(filesIn(tmp_.path / "tmp", ".netdrift-write-").empty()) << "its record goes with it";
    auto kept = filesIn(recovery);
    if (tc.wantRemote.empty()) {
      EXPECT_TRUE(kept.empty()) << "nothing of the user's was only there";
      continue;
    }
    EXPECT_EQ(found[0].remotePath, tc.wantRemote);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(found[0].keptAt, kept[0].string());
    EXPECT_EQ(kept[0].filename().string().substr(25), "-" + base::lastElement(tc.wantRemote))
        << "named as a failed release names it";
    EXPECT_EQ(readFile(kept[0]), tc.wantBytes);
    fs::remove(kept[0]);
  }
}

TEST_F(MountNodes, WithoutACacheDirectoryTheStagingFileStaysAndIsNamed) {
  dirs_.recovery = mount::recoveryDirectory(base::userCacheDir(nullptr, nullptr));  // neither variable set
  remount(false);
  auto created = root_->create(ctx_, "lost.txt");
  ASSERT_TRUE(created);
  auto [file, h] = *created;
  ASSERT_TRUE(h->write(ctx_, 0, "bytes", 5));
  emu_->addFault(statusFault("precreate", 500, "", 0));
  ::testing::internal::CaptureStderr();
  auto st = h->release(ctx_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st);
  auto staged = staging();
  ASSERT_EQ(staged.size(), 1u) << "the bytes stay where they are";
  EXPECT_EQ(err,
            "netdrift: upload failed for /lost.txt; moving it to the recovery directory failed: neither "
            "$XDG_CACHE_HOME nor $HOME are defined; the bytes remain at " +
                staged[0].string() + "\n");
  EXPECT_NE(st.error().message().find("neither $XDG_CACHE_HOME nor $HOME are defined"), std::string::npos)
      << st.error().message();
}

// A time set on a file this mount uploaded is given to the service's file by making it again from
// the kept checksums; once another client has replaced the file, that would bring the old
// content back, so the time stays in the node.
TEST_F(MountNodes, ATimeSetAfterAnotherClientReplacedTheFileKeepsTheirVersion) {
  using std::chrono::milliseconds;
  remount(false, {milliseconds(60000), milliseconds(60000)});  // kept listings answer lookups
  ASSERT_TRUE(root_->readDirAll(ctx_));
  auto created = root_->create(ctx_, "t");
  ASSERT_TRUE(created);
  auto [file, writer] = *created;
  ASSERT_TRUE(writer->write(ctx_, 0, "mine", 4));
  ASSERT_TRUE(writer->release(ctx_));
  ASSERT_TRUE(emu_->seedFile("/copy", "mine"));  // the service keeps the old content's bytes
  ASSERT_TRUE(emu_->seedFile("/t", "theirs"));   // replaced elsewhere, a new fs_id
  const timespec given{1500000000, 0};
  const auto uploads = calls("precreate");
  ASSERT_TRUE(file->setModTime(ctx_, given));
  EXPECT_EQ(emu_->readFile("/t").value_or(""), "theirs");
  EXPECT_EQ(calls("precreate"), uploads) << "nothing made again";
  EXPECT_EQ(file->attr().mtimeSeconds, 1500000000) << "the time is kept by the node";
  EXPECT_EQ(file->attr().size, 6) << "the node shows the version the service has";
  auto again = root_->lookup(ctx_, "t");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, file);
  EXPECT_EQ(file->attr().size, 6) << "and so does the kept listing";
  EXPECT_EQ(file->attr().mtimeSeconds, 1500000000);
}

// A removal is sent only for the entry the mount acted on; anything else at the path is answered
// as POSIX answers for it, and the mount's view of the name is brought up to date.
TEST_F(MountNodes, ARemovalOfAnEntryChangedElsewhereDeletesNothing) {
  using std::chrono::milliseconds;
  remount(false, {milliseconds(60000), milliseconds(60000)});  // kept listings answer lookups
  struct Case {
    const char* why;
    bool directory;       // rmdir rather than unlink
    const char* becomes;  // what the other client leaves at the path: "dir", "file", "none"
    int want;
    bool nowDir;  // what a lookup finds afterwards
  } cases[] = {
      {"a file replaced by a directory full of files", false, "dir", EISDIR, true},
      {"a file replaced by another file", false, "file", ENOENT, false},
      {"a file removed", false, "none", ENOENT, false},
      {"a directory replaced by a file", true, "file", ENOTDIR, false},
      {"a directory replaced by another (empty) directory", true, "dir", ENOENT, true},
  };
  int n = 0;
  for (const auto& tc : cases) {
    const std::string path = "/e" + std::to_string(++n);
    ASSERT_TRUE(tc.directory ? emu_->mkdir(path).has_value() : emu_->seedFile(path, "first").has_value());
  }
  ASSERT_TRUE(emu_->seedFile("/plain", "unchanged"));
  ASSERT_TRUE(root_->readDirAll(ctx_));
  n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    const std::string name = "e" + std::to_string(++n), path = "/" + name;
    auto seen = root_->lookup(ctx_, name);  // held, as the kernel holds what it looked up
    ASSERT_TRUE(seen);
    ASSERT_TRUE(emu_->remove(path));
    const std::string becomes = tc.becomes;
    if (becomes == "dir") {
      ASSERT_TRUE(emu_->mkdir(path));
      if (!tc.directory) ASSERT_TRUE(emu_->seedFile(path + "/inside", "theirs"));
    } else if (becomes == "file") {
      ASSERT_TRUE(emu_->seedFile(path, "theirs"));
    }
    const auto deletes = calls("filemanager");
    auto st = root_->remove(ctx_, name, tc.directory);
    ASSERT_FALSE(st);
    EXPECT_EQ(errnoOf(st.error()), tc.want) << st.error().message();
    EXPECT_EQ(calls("filemanager"), deletes) << "no delete was sent";
    if (becomes == "none") {
      EXPECT_EQ(errnoOf(root_->lookup(ctx_, name).error()), ENOENT) << "the name is gone from the view";
    } else {
      auto found = root_->lookup(ctx_, name);
      ASSERT_TRUE(found) << found.error().message();
      EXPECT_EQ((*found)->isDir(), tc.nowDir) << "the name shows what is there now";
      if (becomes == "dir" && !tc.directory) {
        EXPECT_TRUE(emu_->stat(path + "/inside")) << "the other client's files stay";
      } else {
        auto again = root_->remove(ctx_, name, tc.nowDir);
        EXPECT_TRUE(again) << "once seen, what is there may be removed: " << again.error().message();
      }
    }
  }

  // The entry it knows is asked for by its fs_id: removing files one by one (rm -r) lists no
  // directory for each.
  auto plain = lookupFile("/", "plain");
  ASSERT_TRUE(plain);
  const auto listings = calls("list");
  ASSERT_TRUE(root_->remove(ctx_, "plain", false));
  EXPECT_EQ(calls("list"), listings);
  EXPECT_FALSE(emu_->stat("/plain"));
}

// A rename replaces only what the mount knows at the target: a file put there by another client
// meanwhile stays, and so does a directory that holds files only the mount has.
TEST_F(MountNodes, ARenameReplacesOnlyWhatTheMountKnowsAtTheTarget) {
  ASSERT_TRUE(emu_->seedFile("/src", "source"));
  ASSERT_TRUE(emu_->seedFile("/dst", "seen"));
  auto seen = lookupFile("/", "dst");  // held, as the kernel holds what it looked up
  ASSERT_TRUE(seen);
  ASSERT_TRUE(emu_->seedFile("/dst", "theirs"));
  auto st = root_->rename(ctx_, "src", *root_, "dst");
  ASSERT_FALSE(st);
  EXPECT_EQ(errnoOf(st.error()), EEXIST);
  EXPECT_EQ(emu_->readFile("/dst").value_or(""), "theirs");
  EXPECT_EQ(emu_->readFile("/src").value_or(""), "source");
  EXPECT_TRUE(root_->rename(ctx_, "src", *root_, "dst")) << "once seen, it may be replaced";
  EXPECT_EQ(emu_->readFile("/dst").value_or(""), "source");
}

// Files created in the mount and closed empty live only in their directory's node: removing the
// directory, or renaming another over it, would drop them.
TEST_F(MountNodes, ADirectoryHoldingOnlyPendingEmptyFilesIsNotEmpty) {
  ASSERT_TRUE(root_->mkdir(ctx_, "d"));
  ASSERT_TRUE(root_->mkdir(ctx_, "other"));
  auto d = std::dynamic_pointer_cast<mount::DirNode>(*root_->lookup(ctx_, "d"));
  ASSERT_TRUE(d);
  auto created = d->create(ctx_, "pending");
  ASSERT_TRUE(created);
  ASSERT_TRUE(created->second->release(ctx_));
  ASSERT_EQ(fsys_->pendingEmptyFiles(), 1u);
  auto removed = root_->remove(ctx_, "d", true);
  ASSERT_FALSE(removed);
  EXPECT_EQ(errnoOf(removed.error()), ENOTEMPTY);
  auto renamed = root_->rename(ctx_, "other", *root_, "d");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(errnoOf(renamed.error()), ENOTEMPTY);
  EXPECT_TRUE(emu_->stat("/d") && emu_->stat("/other"));
  EXPECT_EQ(fsys_->pendingEmptyFiles(), 1u);
  EXPECT_TRUE(d->lookup(ctx_, "pending"));
  ASSERT_TRUE(d->remove(ctx_, "pending", false));
  EXPECT_TRUE(root_->remove(ctx_, "d", true)) << "empty now";
}

// The service keeps no empty files: an empty new file renamed over a stored one (sed -i that
// deleted every line) would leave nothing, so the rename is refused and the stored file stays.
TEST_F(MountNodes, AnEmptyNewFileIsNotRenamedOverAStoredOne) {
  ASSERT_TRUE(emu_->seedFile("/f", "keep me"));
  auto seen = lookupFile("/", "f");
  ASSERT_TRUE(seen);
  auto created = root_->create(ctx_, "sedTmp");
  ASSERT_TRUE(created);
  ASSERT_TRUE(created->second->release(ctx_));
  ::testing::internal::CaptureStderr();
  auto st = root_->rename(ctx_, "sedTmp", *root_, "f");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st);
  EXPECT_EQ(errnoOf(st.error()), EIO);
  EXPECT_EQ(emu_->readFile("/f").value_or(""), "keep me");
  EXPECT_EQ(err,
            "netdrift: /f not replaced by the empty file /sedTmp: the service stores no empty files; the old "
            "content stays\n");
  EXPECT_EQ(fsys_->pendingEmptyFiles(), 1u) << "the empty file stays where it was";

  auto written = root_->create(ctx_, "full");
  ASSERT_TRUE(written);
  ASSERT_TRUE(written->second->write(ctx_, 0, "new", 3));
  ASSERT_TRUE(written->second->release(ctx_));
  EXPECT_TRUE(root_->rename(ctx_, "full", *root_, "f")) << "a file with content replaces it as usual";
  EXPECT_EQ(emu_->readFile("/f").value_or(""), "new");
}

// An open file stays readable after its removal, or its replacement by a rename, through the
// mount, until it is closed.
TEST_F(MountNodes, AnOpenFileIsReadableAfterItsRemovalUntilItIsClosed) {
  struct Case {
    const char* why;
    bool byRename;
  } cases[] = {{"removed", false}, {"replaced by a rename", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    const std::string content(100000, 'o');
    ASSERT_TRUE(emu_->seedFile("/r", content));
    auto file = lookupFile("/", "r");
    ASSERT_TRUE(file);
    auto reader = file->open(ctx_, O_RDONLY);
    ASSERT_TRUE(reader);
    char first[10];
    ASSERT_TRUE((*reader)->read(ctx_, 0, first, sizeof first));
    if (tc.byRename) {
      ASSERT_TRUE(emu_->seedFile("/new", "replacement"));
      ASSERT_TRUE(root_->rename(ctx_, "new", *root_, "r"));
      EXPECT_EQ(emu_->readFile("/r").value_or(""), "replacement");
    } else {
      ASSERT_TRUE(root_->remove(ctx_, "r", false));
      EXPECT_FALSE(emu_->stat("/r"));
    }
    std::string back(content.size(), '\0');
    auto got = (*reader)->read(ctx_, 0, back.data(), back.size());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, content.size());
    EXPECT_EQ(back, content);
    EXPECT_TRUE(staging().empty()) << "the kept bytes have no name";
    ASSERT_TRUE((*reader)->release(ctx_));
    reader->reset();
    EXPECT_FALSE(file->keptBytes()) << "the last close lets the bytes go";
    if (tc.byRename) ASSERT_TRUE(emu_->remove("/r"));
  }
}

// An upload replaces only the version its handle opened (none, for a new file). When another
// client's file stands there instead, it is kept, and these bytes are saved beside it under a
// conflict name, with one line naming both.
TEST_F(MountNodes, AnUploadKeepsAFileAnotherClientPutThereAndSavesItsOwnBeside) {
  struct Case {
    const char* why;
    std::string name;
    bool existing;             // the handle opened a stored version
    std::string conflictName;  // a pattern
  } cases[] = {
      {"a new file", "new.txt", false, R"(new \(conflict \d{4}-\d\d-\d\d \d{6}\)\.txt)"},
      {"an opened file replaced elsewhere", "old.txt", true, R"(old \(conflict \d{4}-\d\d-\d\d \d{6}\)\.txt)"},
      {"a name with no extension", "plain", false, R"(plain \(conflict \d{4}-\d\d-\d\d \d{6}\))"},
      {"a name starting with a dot", ".rc", false, R"(\.rc \(conflict \d{4}-\d\d-\d\d \d{6}\))"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    const std::string dir = "/c" + std::to_string(++n);
    ASSERT_TRUE(emu_->mkdir(dir));
    auto parent = std::dynamic_pointer_cast<mount::DirNode>(*root_->lookup(ctx_, dir.substr(1)));
    ASSERT_TRUE(parent);
    std::shared_ptr<mount::Handle> writer;
    if (tc.existing) {
      ASSERT_TRUE(emu_->seedFile(dir + "/" + tc.name, "opened"));
      auto file = lookupFile(dir, tc.name);
      ASSERT_TRUE(file);
      auto h = file->open(ctx_, O_WRONLY | O_TRUNC);
      ASSERT_TRUE(h);
      writer = *h;
    } else {
      auto created = parent->create(ctx_, tc.name);
      ASSERT_TRUE(created);
      writer = created->second;
    }
    ASSERT_TRUE(writer->write(ctx_, 0, "mine", 4));
    ASSERT_TRUE(emu_->seedFile(dir + "/" + tc.name, "theirs"));  // the other client saves first
    ::testing::internal::CaptureStderr();
    auto st = writer->release(ctx_);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(emu_->readFile(dir + "/" + tc.name).value_or(""), "theirs");
    auto names = remoteNames(dir);
    ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
    const std::string beside = names[0] == tc.name ? names[1] : names[0];
    EXPECT_TRUE(std::regex_match(beside, std::regex(tc.conflictName))) << beside;
    EXPECT_EQ(emu_->readFile(dir + "/" + beside).value_or(""), "mine");
    EXPECT_EQ(err, "netdrift: " + dir + "/" + tc.name +
                       " was changed by another client; kept it, and saved this "
                       "version as " +
                       dir + "/" + beside + "\n");
    auto shown = lookupFile(dir, tc.name);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->attr().size, 6) << "the mount shows their file at the name";
  }
}

}  // namespace
