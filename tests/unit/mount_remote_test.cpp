// The mount's nodes against the service's tree in memory, for what only a fake forces at will:
// a listing that changes between two calls of one path through the tree, and a call that fails
// on its Nth time. Each case is checked by what the node answers the kernel (its errno) and by
// what the service's tree holds afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mount/errors.h"
#include "mount/mount.h"
#include "mount/nodes.h"
#include "mount/write_handle.h"
#include "support/fake_remote.h"
#include "support/files.h"
#include "support/scoped.h"

namespace netdrift::mount {
namespace {

namespace fs = std::filesystem;
using testing::FakeRemote;
using testing::readFile;
using testing::TempDir;
using namespace std::chrono_literals;

int errnoOf(const base::Status& st) { return st ? 0 : kernelErrno(st.error()); }
template <typename T>
int errnoOf(const base::Result<T>& r) {
  return r ? 0 : kernelErrno(r.error());
}

std::vector<std::string> namesOf(const std::vector<std::shared_ptr<Node>>& nodes) {
  std::vector<std::string> names;
  for (const auto& n : nodes) names.push_back(n->leafName());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<fs::path> filesIn(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// A file system over a fake holding /d/f.txt, that keeps nothing between requests, with its
// staging and recovery directories inside the test's own.
class MountRemote : public ::testing::Test {
 public:
  void SetUp() override {
    remote->addFile("/d/f.txt", "0123456789", 1700000000);
    fs::create_directories(tmp.path / "tmp");
    Options options;
    options.freshness = {0ms, 0ms};
    options.notice = [this](const std::string& line) { notices.push_back(line); };
    options.directories.staging = (tmp.path / "tmp").string();
    options.directories.recovery = (tmp.path / "recovered").string();
    fsys = createFileSystem(remote, options);
  }
  void TearDown() override {
    if (fsys) fsys->close();
  }

  std::shared_ptr<DirNode> dir() {
    auto d = fsys->root()->lookup(ctx, "d");
    EXPECT_TRUE(d) << (d ? "" : d.error().message());
    return d ? std::dynamic_pointer_cast<DirNode>(*d) : nullptr;
  }

  // Creates /d/<name> holding `bytes` and releases it: the errno of the first step that fails.
  int writeNew(const std::string& name, const std::string& bytes) {
    auto d = dir();
    if (!d) return -1;
    auto created = d->create(ctx, name);
    if (!created) return errnoOf(created);
    auto& [file, h] = *created;
    if (auto wrote = h->write(ctx, 0, bytes.data(), bytes.size()); !wrote) return errnoOf(wrote);
    return errnoOf(h->release(ctx));
  }

  TempDir tmp{"netdrift-mount-remote-"};
  base::Context ctx = base::Context::background();
  std::shared_ptr<FakeRemote> remote = std::make_shared<FakeRemote>();
  std::shared_ptr<FileSystem> fsys;
  std::vector<std::string> notices;
};

TEST_F(MountRemote, WhatTheServiceDoesBetweenAndOnItsNthCall) {
  const base::Error refused = base::Error::make("service unavailable");
  struct Case {
    const char* why;
    std::function<void(FakeRemote&)> arrange;
    std::function<int(MountRemote&)> act;  // the errno of its last step
    int wantErrno;
    std::function<void(MountRemote&)> check;  // of the fake's tree, and the mount's after
  };
  const Case cases[] = {
      {"a file added after a lookup's listing is in the readdir that follows",
       [](FakeRemote& r) { r.changeAfter("list", 2, [](FakeRemote& t) { t.addFile("/d/new.txt", "new"); }); },
       [](MountRemote& t) {
         auto d = t.dir();
         if (auto f = d->lookup(t.ctx, "f.txt"); !f) return errnoOf(f);
         auto all = d->readDirAll(t.ctx);
         if (!all) return errnoOf(all);
         EXPECT_EQ(namesOf(*all), (std::vector<std::string>{"f.txt", "new.txt"}));
         return 0;
       },
       0, [](MountRemote&) {}},
      {"a file removed after a lookup's listing is gone from the next lookup",
       [](FakeRemote& r) { r.changeAfter("list", 2, [](FakeRemote& t) { t.erase("/d/f.txt"); }); },
       [](MountRemote& t) {
         auto d = t.dir();
         if (auto f = d->lookup(t.ctx, "f.txt"); !f) return -1;
         return errnoOf(d->lookup(t.ctx, "f.txt"));
       },
       ENOENT, [](MountRemote& t) { EXPECT_FALSE(t.remote->record("/d/f.txt")); }},
      {"a failed listing fails its lookup, and the next lookup lists afresh",
       [&](FakeRemote& r) { r.failOn("list", 2, refused); },
       [](MountRemote& t) {
         auto d = t.dir();
         EXPECT_EQ(errnoOf(d->lookup(t.ctx, "f.txt")), EIO);
         return errnoOf(d->lookup(t.ctx, "f.txt"));
       },
       0, [](MountRemote&) {}},
      {"a failed mkdir leaves no directory on the service nor in the readdir",
       [&](FakeRemote& r) { r.failOn("mkdir", 1, refused); },
       [](MountRemote& t) {
         auto d = t.dir();
         const int made = errnoOf(d->mkdir(t.ctx, "sub"));
         auto all = d->readDirAll(t.ctx);
         EXPECT_TRUE(all && namesOf(*all) == std::vector<std::string>{"f.txt"});
         return made;
       },
       EIO, [](MountRemote& t) { EXPECT_FALSE(t.remote->record("/d/sub")); }},
      {"a failed upload at the close: nothing on the service, the bytes in the recovery directory",
       [&](FakeRemote& r) { r.failOn("upload", 1, refused); },
       [](MountRemote& t) { return t.writeNew("n.txt", "new bytes"); }, EIO,
       [](MountRemote& t) {
         EXPECT_FALSE(t.remote->record("/d/n.txt"));
         auto kept = filesIn(t.tmp.path / "recovered");
         ASSERT_EQ(kept.size(), 1u);
         EXPECT_EQ(readFile(kept[0]), "new bytes");
         EXPECT_TRUE(filesIn(t.tmp.path / "tmp").empty()) << "the staging file and its record went";
       }},
      {"an upload after a failed one: the second close saves the bytes",
       [&](FakeRemote& r) { r.failOn("upload", 1, refused); },
       [](MountRemote& t) {
         EXPECT_EQ(t.writeNew("n.txt", "first"), EIO);
         return t.writeNew("n.txt", "second");
       },
       0, [](MountRemote& t) { EXPECT_EQ(t.remote->content("/d/n.txt"), "second"); }},
      {"a failed delete leaves the file on the service and in the directory",
       [&](FakeRemote& r) { r.failOn("delete", 1, refused); },
       [](MountRemote& t) {
         auto d = t.dir();
         const int removed = errnoOf(d->remove(t.ctx, "f.txt", false));
         EXPECT_TRUE(d->lookup(t.ctx, "f.txt"));
         return removed;
       },
       EIO, [](MountRemote& t) { EXPECT_EQ(t.remote->content("/d/f.txt"), "0123456789"); }},
      {"a failed rename over a file leaves both where they were",
       [&](FakeRemote& r) {
         r.addFile("/d/g.txt", "other");
         r.failOn("moveReplacing", 1, refused);
       },
       [](MountRemote& t) {
         auto d = t.dir();
         if (!d->lookup(t.ctx, "f.txt") || !d->lookup(t.ctx, "g.txt")) return -1;
         return errnoOf(d->rename(t.ctx, "f.txt", *d, "g.txt"));
       },
       EIO,
       [](MountRemote& t) {
         EXPECT_EQ(t.remote->content("/d/f.txt"), "0123456789");
         EXPECT_EQ(t.remote->content("/d/g.txt"), "other");
       }},
      {"a rename over a file replaces it in one call", [](FakeRemote& r) { r.addFile("/d/g.txt", "other"); },
       [](MountRemote& t) {
         auto d = t.dir();
         if (!d->lookup(t.ctx, "f.txt") || !d->lookup(t.ctx, "g.txt")) return -1;
         return errnoOf(d->rename(t.ctx, "f.txt", *d, "g.txt"));
       },
       0,
       [](MountRemote& t) {
         EXPECT_FALSE(t.remote->record("/d/f.txt"));
         EXPECT_EQ(t.remote->content("/d/g.txt"), "0123456789");
         EXPECT_EQ(t.remote->count("moveReplacing"), 1);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    TearDown();
    remote = std::make_shared<FakeRemote>();
    fs::remove_all(tmp.path);
    SetUp();
    tc.arrange(*remote);
    EXPECT_EQ(tc.act(*this), tc.wantErrno);
    tc.check(*this);
  }
}

}  // namespace
}  // namespace netdrift::mount
