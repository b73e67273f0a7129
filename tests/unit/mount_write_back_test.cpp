// Write-back against the service's tree in memory: files closed in the mount wait in the queue
// on local disk, show and read their content meanwhile, follow renames, time sets and removals
// without a call, survive the end of the mount that queued them, keep another client's newer
// file, and are tried again before their bytes go to the recovery directory.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mount/errors.h"
#include "mount/mount.h"
#include "mount/nodes.h"
#include "mount/pending_uploads.h"
#include "mount/write_back.h"
#include "mount/write_handle.h"
#include "support/eventually.h"
#include "support/fake_remote.h"
#include "support/files.h"
#include "support/scoped.h"

namespace netdrift::mount {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::FakeRemote;
using testing::readFile;
using testing::TempDir;
using namespace std::chrono_literals;

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Calls of the service that saved bytes under a conflict name.
std::vector<std::string> conflictUploads(const FakeRemote& remote) {
  std::vector<std::string> out;
  for (const auto& call : remote.calls())
    if (call.starts_with("upload") && call.find("(conflict ") != std::string::npos) out.push_back(call);
  return out;
}

// A file system with write-back over a fake holding /d/f.txt; the queue, staging and recovery
// directories inside the test's own. Uploads wait an hour unless a test drains them.
class MountWriteBack : public ::testing::Test {
 public:
  void SetUp() override {
    remote->addFile("/d/f.txt", "0123456789", 1700000000);
    fs::create_directories(tmp.path / "tmp");
    start();
  }
  void TearDown() override {
    knownDir.reset();
    if (fsys) fsys->close();
  }

  // A new file system over the same queue, as a mount started again with the same cache.
  void start(int tries = 3) {
    knownDir.reset();
    if (fsys) fsys->close();
    Options options;
    options.freshness = {0ms, 0ms};
    options.notice = [this](const std::string& line) {
      std::lock_guard lk(mu);
      notices.push_back(line);
    };
    options.directories.staging = (tmp.path / "tmp").string();
    options.directories.recovery = (tmp.path / "recovered").string();
    fsys = createFileSystem(remote, options);
    auto queue = PendingUploads::open(pendingDir().string());
    ASSERT_TRUE(queue) << queue.error().message();
    WriteBackOptions wb;
    wb.delay = 1h;
    wb.transfers = 2;
    wb.tries = tries;
    wb.firstRetry = 5ms;
    fsys->startWriteBack(std::move(*queue), wb);
  }

  fs::path pendingDir() const { return tmp.path / "pending"; }
  // The queue's files, its lock aside.
  std::vector<std::string> queued() const {
    auto names = namesIn(pendingDir());
    std::erase(names, "lock");
    return names;
  }

  // /d, looked up once for each file system, as the kernel keeps it.
  std::shared_ptr<DirNode> dir() {
    if (knownDir && &knownDir->fileSystem() == fsys.get()) return knownDir;
    auto d = fsys->root()->lookup(ctx, "d");
    if (d) knownDir = std::dynamic_pointer_cast<DirNode>(*d);
    EXPECT_TRUE(d) << (d ? "" : d.error().message());
    return d ? std::dynamic_pointer_cast<DirNode>(*d) : nullptr;
  }
  std::shared_ptr<FileNode> file(const std::string& name) {
    auto d = dir();
    auto n = d ? d->lookup(ctx, name) : base::Result<std::shared_ptr<Node>>(base::fail("no directory"));
    return n ? std::dynamic_pointer_cast<FileNode>(*n) : nullptr;
  }

  // Creates /d/<name> holding `bytes` and releases it.
  void writeNew(const std::string& name, const std::string& bytes) {
    auto created = dir()->create(ctx, name);
    ASSERT_TRUE(created) << created.error().message();
    auto& [node, h] = *created;
    ASSERT_TRUE(h->write(ctx, 0, bytes.data(), bytes.size()));
    ASSERT_TRUE(h->release(ctx));
  }

  std::string readAll(FileNode& node) {
    auto h = node.open(ctx, O_RDONLY);
    EXPECT_TRUE(h);
    if (!h) return "";
    std::string buf(1 << 16, '\0');
    auto n = (*h)->read(ctx, 0, buf.data(), buf.size());
    EXPECT_TRUE(n);
    buf.resize(n ? *n : 0);
    (void)(*h)->release(ctx);
    return buf;
  }

  bool drain() { return fsys->writeBack()->drain(base::Context::background().withTimeout(10s)); }
  std::vector<std::string> noticesSoFar() {
    std::lock_guard lk(mu);
    return notices;
  }

  TempDir tmp{"netdrift-write-back-"};
  base::Context ctx = base::Context::background();
  std::shared_ptr<FakeRemote> remote = std::make_shared<FakeRemote>();
  std::shared_ptr<FileSystem> fsys;
  std::shared_ptr<DirNode> knownDir;
  std::mutex mu;
  std::vector<std::string> notices;
};

TEST(PendingUploads, EntriesSurviveAReloadAndAHalfWrittenOneIsDropped) {
  TempDir tmp{"netdrift-pending-"};
  auto queue = PendingUploads::open((tmp.path / "q").string());
  ASSERT_TRUE(queue);
  const std::string content = tmp.file("content", "some bytes");
  const int fd = ::open(content.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  PendingEntry first{"", "/a b/c.txt", 1700000000, 5, 42, "0123456789abcdef0123456789abcdef"};
  PendingEntry second{"", "/new\nline.txt", 1700000001, 0, 0, ""};
  ASSERT_TRUE(queue->put(first, fd, 10));
  ASSERT_TRUE(queue->put(second, fd, 4));
  ::close(fd);
  second.remotePath = "/renamed.txt";
  ASSERT_TRUE(queue->update(second));
  // What a crash in the middle of a put leaves: content that no record names.
  { std::ofstream(tmp.path / "q" / "0000000000000000-dead.data") << "half"; }

  EXPECT_EQ(queue->load(), (std::vector<PendingEntry>{first, second}));
  EXPECT_EQ(readFile(queue->contentPath(first.id)), "some bytes");
  EXPECT_EQ(readFile(queue->contentPath(second.id)), "some");
  EXPECT_FALSE(fs::exists(tmp.path / "q" / "0000000000000000-dead.data"));
  queue->remove(first.id);
  EXPECT_EQ(queue->load(), (std::vector<PendingEntry>{second}));
  EXPECT_EQ(fs::status(tmp.path / "q").permissions() & fs::perms::all, fs::perms::owner_all);

  // A second mount over the same folder would send the same uploads.
  auto again = PendingUploads::open((tmp.path / "q").string());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "upload queue " + (tmp.path / "q").string() + ": in use by another mount");
  queue = base::fail("let go");
  EXPECT_TRUE(PendingUploads::open((tmp.path / "q").string()));
}

TEST_F(MountWriteBack, AClosedFileWaitsShowingItsContentWithoutACall) {
  auto d = dir();
  const auto before = remote->calls().size();
  writeNew("new.txt", "hello");
  EXPECT_EQ(remote->calls().size(), before) << "the close called the service";
  auto node = file("new.txt");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->attr().size, 5);
  EXPECT_EQ(readAll(*node), "hello");
  auto listed = dir()->readDirAll(ctx);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(std::any_of(listed->begin(), listed->end(), [](auto& n) { return n->leafName() == "new.txt"; }));
  EXPECT_EQ(remote->count("upload"), 0);
  EXPECT_EQ(queued().size(), 2u) << "one content file and one record";

  ASSERT_TRUE(drain());
  EXPECT_EQ(remote->content("/d/new.txt"), "hello");
  EXPECT_EQ(remote->count("upload"), 1);
  EXPECT_EQ(queued(), std::vector<std::string>{});
  EXPECT_EQ(readAll(*node), "hello");
}

TEST_F(MountWriteBack, RenamesTimesAndRemovalsOfAWaitingFileCallNothing) {
  struct Case {
    const char* what;
    std::function<void(MountWriteBack&)> change;
    std::map<std::string, std::string> files;  // what /d holds on the service afterwards
    std::int64_t mtime = 0;                    // of /d/g.txt, when set
    bool callsService = false;                 // for the service's file that a rename replaced
  };
  const std::vector<Case> cases{
      {"a rename, as rsync's temporary name to its own",
       [](MountWriteBack& t) { ASSERT_TRUE(t.dir()->rename(t.ctx, ".g.txt.XyZ", *t.dir(), "g.txt")); },
       {{"/d/f.txt", "0123456789"}, {"/d/g.txt", "rsync'd"}}},
      {"a rename over a file the mount knows, which the upload replaces",
       [](MountWriteBack& t) { ASSERT_TRUE(t.dir()->rename(t.ctx, ".g.txt.XyZ", *t.dir(), "f.txt")); },
       {{"/d/f.txt", "rsync'd"}}},
      {"a second rename over the first, whose upload still waits, as git replaces its index twice",
       [](MountWriteBack& t) {
         ASSERT_TRUE(t.dir()->rename(t.ctx, ".g.txt.XyZ", *t.dir(), "f.txt"));
         t.writeNew(".h.txt.XyZ", "twice");
         ASSERT_TRUE(t.dir()->rename(t.ctx, ".h.txt.XyZ", *t.dir(), "f.txt"));
       },
       {{"/d/f.txt", "twice"}}},
      {"a time set after a rename",
       [](MountWriteBack& t) {
         ASSERT_TRUE(t.dir()->rename(t.ctx, ".g.txt.XyZ", *t.dir(), "g.txt"));
         auto node = t.file("g.txt");
         ASSERT_TRUE(node);
         ASSERT_TRUE(node->setModTime(t.ctx, timespec{1600000000, 0}));
       },
       {{"/d/f.txt", "0123456789"}, {"/d/g.txt", "rsync'd"}},
       1600000000},
      {"a removal",
       [](MountWriteBack& t) { ASSERT_TRUE(t.dir()->remove(t.ctx, ".g.txt.XyZ", false)); },
       {{"/d/f.txt", "0123456789"}}},
      // The file it replaced went with the rename: removed after it, it must not come back.
      {"a removal after a rename over a file the mount knows",
       [](MountWriteBack& t) {
         ASSERT_TRUE(t.dir()->rename(t.ctx, ".g.txt.XyZ", *t.dir(), "f.txt"));
         ASSERT_TRUE(t.dir()->remove(t.ctx, "f.txt", false));
       },
       {},
       0,
       true},
      {"a file of the service renamed over it after a rename over a file the mount knows",
       [](MountWriteBack& t) {
         ASSERT_TRUE(t.dir()->rename(t.ctx, ".g.txt.XyZ", *t.dir(), "f.txt"));
         t.remote->addFile("/d/o.txt", "other", 1700000200);
         auto other = t.file("o.txt");
         ASSERT_TRUE(other);
         ASSERT_TRUE(t.dir()->rename(t.ctx, "o.txt", *t.dir(), "f.txt"));
       },
       {{"/d/f.txt", "other"}},
       0,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    remote = std::make_shared<FakeRemote>();
    remote->addFile("/d/f.txt", "0123456789", 1700000000);
    start();
    {
      std::lock_guard lk(mu);
      notices.clear();
    }
    writeNew(".g.txt.XyZ", "rsync'd");
    auto known = file("f.txt");  // looked up and held, as the kernel does before a rename over it
    ASSERT_TRUE(known);
    const auto before = remote->calls();
    c.change(*this);
    if (!c.callsService) EXPECT_EQ(remote->calls(), before) << "a change of the waiting upload called the service";
    ASSERT_TRUE(drain());
    std::map<std::string, std::string> files;
    for (const auto& call : remote->calls())
      if (call.find("XyZ") != std::string::npos) ADD_FAILURE() << "the temporary name reached the service: " << call;
    for (const auto* name : {"/d/f.txt", "/d/g.txt", "/d/.g.txt.XyZ"})
      if (auto content = remote->content(name)) files[name] = *content;
    EXPECT_EQ(files, c.files) << ::testing::PrintToString(remote->calls());
    EXPECT_EQ(conflictUploads(*remote), std::vector<std::string>{});
    for (const auto& line : noticesSoFar()) ADD_FAILURE() << line;
    if (c.mtime != 0) {
      EXPECT_EQ(remote->record("/d/g.txt")->localMtime, c.mtime);
    }
    EXPECT_EQ(queued(), std::vector<std::string>{});
  }
}

TEST_F(MountWriteBack, AMountStartedAgainUploadsWhatTheLastOneLeftOnce) {
  for (int i = 0; i < 5; ++i) writeNew("n" + std::to_string(i) + ".txt", "content " + std::to_string(i));
  {
    // Changed again while waiting: one upload of the last content.
    auto node = file("n0.txt");
    ASSERT_TRUE(node);
    auto h = node->open(ctx, O_WRONLY | O_TRUNC);
    ASSERT_TRUE(h);
    ASSERT_TRUE((*h)->write(ctx, 0, "newer", 5));
    ASSERT_TRUE((*h)->release(ctx));
  }
  EXPECT_EQ(remote->count("upload"), 0);
  // The end of the mount without its uploads (a kill leaves the queue just so).
  start();
  EXPECT_EQ(readAll(*file("n3.txt")), "content 3") << "a waiting file shows before its upload";
  ASSERT_TRUE(drain());
  EXPECT_EQ(remote->content("/d/n0.txt"), "newer");
  for (int i = 1; i < 5; ++i)
    EXPECT_EQ(remote->content("/d/n" + std::to_string(i) + ".txt"), "content " + std::to_string(i));
  EXPECT_EQ(remote->count("upload"), 5);
  start();
  EXPECT_TRUE(drain());
  EXPECT_EQ(remote->count("upload"), 5) << "an upload was sent twice";
}

TEST_F(MountWriteBack, AWaitingFileMovesWithItsDirectoryAlsoAcrossARestart) {
  auto made = dir()->mkdir(ctx, "sub");
  ASSERT_TRUE(made);
  auto sub = std::dynamic_pointer_cast<DirNode>(*made);
  auto created = sub->create(ctx, "x.txt");
  ASSERT_TRUE(created);
  ASSERT_TRUE(created->second->write(ctx, 0, "inside", 6));
  ASSERT_TRUE(created->second->release(ctx));
  ASSERT_TRUE(dir()->rename(ctx, "sub", *dir(), "moved"));
  start();  // what the queue's records say decides now
  ASSERT_TRUE(drain());
  EXPECT_EQ(remote->content("/d/moved/x.txt"), "inside");
  EXPECT_FALSE(remote->record("/d/sub"));
}

TEST_F(MountWriteBack, AFileChangedOnTheServiceWhileItWaitedIsKept) {
  struct Case {
    const char* what;
    bool changedElsewhere;
  };
  for (const Case& c : {Case{"nobody else changed it", false}, Case{"another client saved it meanwhile", true}}) {
    SCOPED_TRACE(c.what);
    remote = std::make_shared<FakeRemote>();
    remote->addFile("/d/f.txt", "0123456789", 1700000000);
    start();
    {
      auto node = file("f.txt");
      ASSERT_TRUE(node);
      auto h = node->open(ctx, O_RDWR);
      ASSERT_TRUE(h);
      ASSERT_TRUE((*h)->write(ctx, 0, "mine", 4));
      ASSERT_TRUE((*h)->release(ctx));
      EXPECT_EQ(readAll(*node), "mine456789");
    }
    if (c.changedElsewhere) remote->addFile("/d/f.txt", "theirs", 1700000500);
    ASSERT_TRUE(drain());
    std::vector<std::string> conflicts;
    for (const auto& call : remote->calls())
      if (call.find("(conflict ") != std::string::npos && call.starts_with("upload")) conflicts.push_back(call);
    if (c.changedElsewhere) {
      EXPECT_EQ(remote->content("/d/f.txt"), "theirs");
      ASSERT_EQ(conflicts.size(), 1u);
      EXPECT_EQ(remote->content(conflicts[0].substr(7)), "mine456789");
      auto lines = noticesSoFar();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                              [](auto& l) { return l.find("was changed by another client") != std::string::npos; }));
    } else {
      EXPECT_EQ(remote->content("/d/f.txt"), "mine456789");
      EXPECT_TRUE(conflicts.empty());
    }
  }
}

TEST_F(MountWriteBack, AFailedUploadIsTriedAgainThenKeptForRecovery) {
  const base::Error refused = base::Error::make("service unavailable");
  remote->failOn("upload", 1, refused);
  writeNew("again.txt", "second time lucky");
  ASSERT_TRUE(drain());
  EXPECT_EQ(remote->content("/d/again.txt"), "second time lucky");
  EXPECT_EQ(remote->count("upload"), 2);

  for (int nth = 3; nth <= 5; ++nth) remote->failOn("upload", nth, refused);
  writeNew("lost.txt", "keep me");
  ASSERT_TRUE(drain());
  EXPECT_FALSE(remote->content("/d/lost.txt"));
  const auto kept = namesIn(tmp.path / "recovered");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(readFile(tmp.path / "recovered" / kept[0]), "keep me");
  const std::string line =
      "netdrift: upload failed for /d/lost.txt; local recovery file: " + (tmp.path / "recovered" / kept[0]).string();
  EXPECT_EQ(noticesSoFar(), std::vector<std::string>{line});
  EXPECT_EQ(queued(), std::vector<std::string>{});
}

TEST_F(MountWriteBack, AnFsyncWaitsForTheUploadAndReportsIt) {
  remote->failOn("upload", 1, base::Error::make("service unavailable"));
  writeNew("synced.txt", "now");
  auto node = file("synced.txt");
  ASSERT_TRUE(node);
  auto failed = node->fsync(ctx);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("service unavailable"), std::string::npos) << failed.error().message();
  EXPECT_FALSE(remote->content("/d/synced.txt"));
  ASSERT_TRUE(node->fsync(ctx));
  EXPECT_EQ(remote->content("/d/synced.txt"), "now");
  EXPECT_EQ(queued(), std::vector<std::string>{});

  // Through the open handle: what it holds is sent, and replaces what waited.
  auto h = node->open(ctx, O_WRONLY | O_TRUNC);
  ASSERT_TRUE(h);
  ASSERT_TRUE((*h)->write(ctx, 0, "later", 5));
  ASSERT_TRUE((*h)->flush(ctx));
  ASSERT_TRUE((*h)->write(ctx, 5, "!", 1));
  ASSERT_TRUE((*h)->fsync(ctx));
  EXPECT_EQ(remote->content("/d/synced.txt"), "later!");
  ASSERT_TRUE((*h)->release(ctx));
  EXPECT_EQ(queued(), std::vector<std::string>{});
  EXPECT_EQ(remote->count("upload"), 3);
}

TEST_F(MountWriteBack, ARenameOverAFileWhoseUploadIsUnderWayReplacesWhatItStored) {
  // As git writes config.lock and renames it onto config, twice: the second rename lands while
  // the first upload is on its way, and that upload is a version the mount made, not another
  // client's.
  writeNew("config.lock", "first");
  ASSERT_TRUE(dir()->rename(ctx, "config.lock", *dir(), "config"));
  writeNew("config.lock", "second");
  auto first = file("config");
  ASSERT_TRUE(first);
  // A move elsewhere under way holds the upload at its start, after it was taken from the queue.
  ASSERT_TRUE(fsys->beginMove(ctx, {"/d/config"}));
  std::thread uploading([&] { (void)fsys->writeBack()->uploadNow(ctx, *first); });
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(dir()->rename(ctx, "config.lock", *dir(), "config"));
  fsys->endMove({"/d/config"});
  uploading.join();
  ASSERT_TRUE(drain());
  EXPECT_EQ(remote->content("/d/config"), "second") << ::testing::PrintToString(remote->calls());
  EXPECT_FALSE(remote->content("/d/config.lock"));
  for (const auto& line : noticesSoFar()) ADD_FAILURE() << line;
  EXPECT_EQ(queued(), std::vector<std::string>{});
}

TEST_F(MountWriteBack, ALockRenamedOntoAFileWhileItsUploadEndsReplacesWhatItStored) {
  // git's way with config: config.lock written and renamed onto config, again while the last
  // upload of config is on its way. The rename waits for that upload, and goes on only once the
  // file there knows what it stored, so that its successor replaces exactly that version.
  struct Case {
    const char* what;
    int rounds;
    bool otherClient;  // saves its own config before the successor's upload
  };
  for (const Case& c : {Case{"only the mount writes", 8, false}, Case{"another client saved it meanwhile", 1, true}}) {
    SCOPED_TRACE(c.what);
    remote = std::make_shared<FakeRemote>();
    remote->addFile("/d/config", "from the service", 1700000000);
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(round);
      start();  // uploads wait again: a drain leaves them due at once
      auto d = dir();
      ASSERT_TRUE(d);
      const std::string older = "older " + std::to_string(round), newer = "newer " + std::to_string(round);
      auto target = file("config");  // looked up and held, as the kernel does before a rename onto it
      ASSERT_TRUE(target);
      writeNew("config.lock", older);
      ASSERT_TRUE(d->rename(ctx, "config.lock", *d, "config"));
      writeNew("config.lock", newer);
      auto node = file("config");
      ASSERT_TRUE(node);
      std::thread renaming;
      base::Status renamed;
      remote->changeAfter("upload", remote->count("upload") + 1, [&](FakeRemote&) {
        renaming = std::thread([&] { renamed = d->rename(ctx, "config.lock", *d, "config"); });
        std::this_thread::sleep_for(20ms);  // the rename comes while the upload is answered
      });
      EXPECT_TRUE(fsys->writeBack()->uploadNow(ctx, *node));
      ASSERT_TRUE(renaming.joinable()) << ::testing::PrintToString(remote->calls());
      renaming.join();
      ASSERT_TRUE(renamed) << renamed.error().message();
      if (c.otherClient) remote->addFile("/d/config", "theirs", 1700000500);
      ASSERT_TRUE(drain());
      EXPECT_FALSE(remote->content("/d/config.lock"));
      const auto conflicts = conflictUploads(*remote);
      if (c.otherClient) {
        EXPECT_EQ(remote->content("/d/config"), "theirs");
        ASSERT_EQ(conflicts.size(), 1u);
        EXPECT_EQ(remote->content(conflicts[0].substr(7)), newer);
        auto lines = noticesSoFar();
        EXPECT_EQ(lines.size(), 1u);
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [](auto& l) { return l.find("was changed by another client") != std::string::npos; }));
      } else {
        EXPECT_EQ(remote->content("/d/config"), newer) << ::testing::PrintToString(remote->calls());
        EXPECT_EQ(conflicts, std::vector<std::string>{});
        for (const auto& line : noticesSoFar()) ADD_FAILURE() << line;
      }
      EXPECT_EQ(queued(), std::vector<std::string>{});
    }
    std::lock_guard lk(mu);
    notices.clear();
  }
}

TEST_F(MountWriteBack, AnUploadHeldAtItsStartSendsNothingOnceItsFileIsReplaced) {
  // f.txt, changed in the mount, has its upload taken from the queue and held by a move
  // elsewhere; a file of the service is renamed over it meanwhile. The bytes it held went with
  // the rename: sent later, they would stand beside the new file as another client's.
  for (const bool sourceKnown : {true, false}) {
    SCOPED_TRACE(sourceKnown ? "the rename's source looked up" : "a source the mount has no node of");
    remote = std::make_shared<FakeRemote>();
    remote->addFile("/d/f.txt", "0123456789", 1700000000);
    remote->addFile("/d/other.txt", "from the service", 1700000100);
    start();
    auto node = file("f.txt");
    ASSERT_TRUE(node);
    {
      auto h = node->open(ctx, O_RDWR);
      ASSERT_TRUE(h);
      ASSERT_TRUE((*h)->write(ctx, 0, "mine", 4));
      ASSERT_TRUE((*h)->release(ctx));
    }
    auto other = sourceKnown ? file("other.txt") : nullptr;  // held, as the kernel holds a rename's source
    ASSERT_EQ(other != nullptr, sourceKnown);
    ASSERT_TRUE(fsys->beginMove(ctx, {"/d/f.txt"}));
    std::thread uploading([&] { (void)fsys->writeBack()->uploadNow(ctx, *node); });
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(dir()->rename(ctx, "other.txt", *dir(), "f.txt"));
    fsys->endMove({"/d/f.txt"});
    uploading.join();
    ASSERT_TRUE(drain());
    EXPECT_EQ(remote->content("/d/f.txt"), "from the service");
    EXPECT_FALSE(remote->content("/d/other.txt"));
    EXPECT_EQ(remote->count("upload"), 0) << ::testing::PrintToString(remote->calls());
    for (const auto& line : noticesSoFar()) ADD_FAILURE() << line;
    EXPECT_EQ(queued(), std::vector<std::string>{});
  }
}

TEST_F(MountWriteBack, AnUploadCancelledBeforeAWorkerTookItLetsItsSuccessorGo) {
  writeNew("a.txt", "a");
  writeNew("b.txt", "b");
  writeNew("config.lock", "first");
  ASSERT_TRUE(dir()->rename(ctx, "config.lock", *dir(), "config"));
  writeNew("config.lock", "second");
  std::vector<std::shared_ptr<FileNode>> nodes{file("a.txt"), file("b.txt"), file("config")};
  for (const auto& n : nodes) ASSERT_TRUE(n);
  // Both transfers held at their start: the upload of config is taken from the queue and waits
  // for a worker.
  ASSERT_TRUE(fsys->beginMove(ctx, {"/d/a.txt", "/d/b.txt"}));
  std::vector<std::thread> uploads;
  for (const auto& n : nodes) {
    uploads.emplace_back([this, n] { (void)fsys->writeBack()->uploadNow(ctx, *n); });
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(dir()->rename(ctx, "config.lock", *dir(), "config"));
  fsys->endMove({"/d/a.txt", "/d/b.txt"});
  for (auto& t : uploads) t.join();
  ASSERT_TRUE(drain()) << "the successor still waits for an upload that never ran";
  EXPECT_EQ(remote->content("/d/config"), "second");
  EXPECT_EQ(remote->content("/d/a.txt"), "a");
  EXPECT_EQ(remote->content("/d/b.txt"), "b");
  EXPECT_EQ(remote->count("upload"), 3) << ::testing::PrintToString(remote->calls());
  for (const auto& line : noticesSoFar()) ADD_FAILURE() << line;
  EXPECT_EQ(queued(), std::vector<std::string>{});
}

}  // namespace
}  // namespace netdrift::mount
