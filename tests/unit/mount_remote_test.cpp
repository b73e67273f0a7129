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
#include "unit/mount_fixture.h"

namespace netdrift::mount {
namespace {

namespace fs = std::filesystem;
using testing::errnoOf;
using testing::FakeRemote;
using testing::filesIn;
using testing::readFile;
using namespace std::chrono_literals;

// Sorted, so that a case can compare whole name lists without depending on the order in which the
// directory hands out its nodes.
std::vector<std::string> namesOf(const std::vector<std::shared_ptr<Node>>& nodes) {
  std::vector<std::string> names;
  for (const auto& n : nodes) names.push_back(n->leafName());
  std::sort(names.begin(), names.end());
  return names;
}

// A file system over a fake holding /d/f.txt, that keeps nothing between requests, with its
// staging and recovery directories inside the test's own.
class MountRemote : public testing::MountFileSystemTest {
 protected:
  // The file goes into the fake before the file system is opened over it. The cases rely on its
  // ten bytes, "0123456789", to tell this file from one that replaced it.
  void SetUp() override {
    remote_->addFile("/d/f.txt", "0123456789", 1700000000);
    open(remote_, collectingNotices());
  }

  // Looks the directory up from the root each time. With nothing kept between requests this costs
  // the first "list" call of a case, so the lookup of a name inside /d makes the second. Returns
  // null when the lookup fails or the node is no directory.
  std::shared_ptr<DirNode> dir() {
    auto d = root_->lookup(ctx_, "d");
    EXPECT_TRUE(d) << (d ? "" : d.error().message());
    return d ? std::dynamic_pointer_cast<DirNode>(*d) : nullptr;
  }

  // Creates /d/<name> holding `bytes` and releases it: the errno of the first step that fails.
  int writeNew(const std::string& name, const std::string& bytes) {
    // -1 stands for a step that had to work first. No case expects it, so a broken precondition
    // can't pass for the wanted errno.
    auto d = dir();
    if (!d) return -1;
    auto created = d->create(ctx_, name);
    if (!created) return errnoOf(created);
    auto& [file, h] = *created;
    if (auto wrote = h->write(ctx_, 0, bytes.data(), bytes.size()); !wrote) return errnoOf(wrote);
    // The upload happens in the release, so an "upload" fault shows up here and not in the write
    // above.
    return errnoOf(h->release(ctx_));
  }

  // Replaced before each case. The lambdas of the cases capture `this` and not the pointer, so
  // they reach the fake of their own case.
  std::shared_ptr<FakeRemote> remote_ = std::make_shared<FakeRemote>();
};

// Runs each case on a fresh fake and fresh directories: `arrange` sets the fault or change, `act`
// drives the nodes, and `check` looks at what is left.
TEST_F(MountRemote, WhatTheServiceDoesBetweenAndOnItsNthCall) {
  // Carries a message and no errno of its own; where a case returns it to the kernel, EIO is
  // expected.
  const base::Error refused = base::Error::make("service unavailable");
  struct Case {
    const char* why;
    std::function<void(FakeRemote&)> arrange;
    std::function<int()> act;  // the errno of its last step
    int wantErrno;
    // Returns nothing, so a check may use ASSERT macros, which leave the function with a plain
    // return; `act` returns an int and has to keep to EXPECT.
    std::function<void()> check;  // of the fake's tree, and the mount's after
  };
  const Case cases[] = {
      {"a file added after a lookup's listing is in the readdir that follows",
       [](FakeRemote& r) { r.changeAfter("list", 2, [](FakeRemote& t) { t.addFile("/d/new.txt", "new"); }); },
       [this] {
         auto d = dir();
         if (auto f = d->lookup(ctx_, "f.txt"); !f) return errnoOf(f);
         // Has to list /d again: the second "list" call, made by the lookup above, came before
         // new.txt was added.
         auto all = d->readDirAll(ctx_);
         if (!all) return errnoOf(all);
         EXPECT_EQ(namesOf(*all), (std::vector<std::string>{"f.txt", "new.txt"}));
         return 0;
       },
       0, [] {}},
      {"a file removed after a lookup's listing is gone from the next lookup",
       [](FakeRemote& r) { r.changeAfter("list", 2, [](FakeRemote& t) { t.erase("/d/f.txt"); }); },
       [this] {
         auto d = dir();
         // -1 and not the errno here, so that ENOENT can come only from the second lookup, after
         // the file is erased.
         if (auto f = d->lookup(ctx_, "f.txt"); !f) return -1;
         return errnoOf(d->lookup(ctx_, "f.txt"));
       },
       ENOENT, [this] { EXPECT_FALSE(remote_->record("/d/f.txt")); }},
      {"a failed listing fails its lookup, and the next lookup lists afresh",
       [&](FakeRemote& r) { r.failOn("list", 2, refused); },
       [this] {
         auto d = dir();
         // This lookup makes the second "list" call, the one that fails. The next makes a third,
         // which succeeds only if the failure was not remembered as an empty or missing directory.
         EXPECT_EQ(errnoOf(d->lookup(ctx_, "f.txt")), EIO);
         return errnoOf(d->lookup(ctx_, "f.txt"));
       },
       0, [] {}},
      {"a failed mkdir leaves no directory on the service nor in the readdir",
       [&](FakeRemote& r) { r.failOn("mkdir", 1, refused); },
       [this] {
         auto d = dir();
         // The errno is kept while the directory is read again, since the case is judged by the
         // mkdir and not by the readdir.
         const int made = errnoOf(d->mkdir(ctx_, "sub"));
         auto all = d->readDirAll(ctx_);
         EXPECT_TRUE(all && namesOf(*all) == std::vector<std::string>{"f.txt"});
         return made;
       },
       EIO, [this] { EXPECT_FALSE(remote_->record("/d/sub")); }},
      {"a failed upload at the close: nothing on the service, the bytes in the recovery directory",
       [&](FakeRemote& r) { r.failOn("upload", 1, refused); }, [this] { return writeNew("n.txt", "new bytes"); }, EIO,
       [this] {
         EXPECT_FALSE(remote_->record("/d/n.txt"));
         auto kept = recovered();
         // Stops the check here if nothing was recovered, as kept[0] below needs an element.
         ASSERT_EQ(kept.size(), 1u);
         EXPECT_EQ(readFile(kept[0]), "new bytes");
         EXPECT_TRUE(filesIn(dirs_.staging).empty()) << "the staging file and its record went";
       }},
      {"an upload after a failed one: the second close saves the bytes",
       [&](FakeRemote& r) { r.failOn("upload", 1, refused); },
       [this] {
         // Uses up the one failing upload. The second round creates the same name again, so it
         // also shows that the failed file does not stand in the way.
         EXPECT_EQ(writeNew("n.txt", "first"), EIO);
         return writeNew("n.txt", "second");
       },
       0, [this] { EXPECT_EQ(remote_->content("/d/n.txt"), "second"); }},
      {"a failed delete leaves the file on the service and in the directory",
       [&](FakeRemote& r) { r.failOn("delete", 1, refused); },
       [this] {
         auto d = dir();
         const int removed = errnoOf(d->remove(ctx_, "f.txt", false));
         // The name must still resolve after the refused delete: the node may drop it only once
         // the service has.
         EXPECT_TRUE(d->lookup(ctx_, "f.txt"));
         return removed;
       },
       EIO, [this] { EXPECT_EQ(remote_->content("/d/f.txt"), "0123456789"); }},
      {"a failed rename over a file leaves both where they were",
       [&](FakeRemote& r) {
         r.addFile("/d/g.txt", "other");
         r.failOn("moveReplacing", 1, refused);
       },
       [this] {
         auto d = dir();
         // Both names are looked up first, so a rename that fails can't be put down to a missing
         // source or target.
         if (!d->lookup(ctx_, "f.txt") || !d->lookup(ctx_, "g.txt")) return -1;
         return errnoOf(d->rename(ctx_, "f.txt", *d, "g.txt"));
       },
       EIO,
       [this] {
         EXPECT_EQ(remote_->content("/d/f.txt"), "0123456789");
         EXPECT_EQ(remote_->content("/d/g.txt"), "other");
       }},
      {"a rename over a file replaces it in one call", [](FakeRemote& r) { r.addFile("/d/g.txt", "other"); },
       [this] {
         auto d = dir();
         if (!d->lookup(ctx_, "f.txt") || !d->lookup(ctx_, "g.txt")) return -1;
         return errnoOf(d->rename(ctx_, "f.txt", *d, "g.txt"));
       },
       0,
       [this] {
         EXPECT_FALSE(remote_->record("/d/f.txt"));
         EXPECT_EQ(remote_->content("/d/g.txt"), "0123456789");
         // One replacing move does the whole job, so the service never has to pass through a state
         // where g.txt is deleted and f.txt not yet moved.
         EXPECT_EQ(remote_->count("moveReplacing"), 1);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    // The test framework has already run SetUp once, so each round first closes that file system,
    // then swaps the fake and empties the directory, and only then opens anew. The last round's
    // SetUp is matched by the framework's own TearDown. Without the emptying, files recovered in
    // one case would be counted in the next.
    TearDown();
    remote_ = std::make_shared<FakeRemote>();
    fs::remove_all(tmp_.path);
    SetUp();
    tc.arrange(*remote_);
    EXPECT_EQ(tc.act(), tc.wantErrno);
    tc.check();
  }
}

}  // namespace
}  // namespace netdrift::mount
