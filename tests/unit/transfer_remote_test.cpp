// The tree download and the tree upload against the service's tree in memory, for what only a
// fake can force at will: a call that fails on its Nth time, a tree that changes between the
// listing that saw an entry and the call that uses it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "support/fake_remote.h"
#include "support/files.h"
#include "support/scoped.h"
#include "transfer/tree_download.h"
#include "transfer/upload_path.h"

namespace netdrift::transfer {
namespace {

namespace fs = std::filesystem;
using testing::FakeRemote;
using testing::readFile;

// Every entry below `dir` with its content ("name/" for a directory), in order.
std::vector<std::string> treeBelow(const fs::path& dir) {
  std::vector<std::string> out;
  // Walks every level, directories included. The iterator throws if `dir` does not exist, which
  // fails the test instead of passing for an empty tree.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Relative names keep the temporary directory, different on each run, out of the comparison.
    const std::string rel = fs::relative(e.path(), dir).string();
    out.push_back(e.is_directory() ? rel + "/" : rel + "=" + readFile(e.path()));
  }
  // Directory iteration has no fixed order, while the expected lists are written sorted.
  std::sort(out.begin(), out.end());
  return out;
}

// Puts success and failure into one text, so that a single substring check covers both kinds of
// row.
std::string textOf(const base::Status& st) { return st ? "<ok>" : st.error().message(); }

// /r holds a.txt, b/c.txt and z.txt.
void standardTree(FakeRemote& remote) {
  // Contents of 5, 5 and 4 bytes, 14 in all, so the byte count of a summary shows which file is
  // absent: 9 without a.txt or c.txt, 10 without z.txt.
  remote.addFile("/r/a.txt", "alpha", 1700000000);
  remote.addFile("/r/b/c.txt", "gamma", 1700000000);
  remote.addFile("/r/z.txt", "zeta", 1700000000);
}

TEST(TreeDownloadRemote, WhatTheServiceDoesBetweenAndOnItsNthCall) {
  const base::Error refused = base::Error::make("service unavailable");
  // Calls are counted by operation: the first "list" reads /r and the second /r/b. In the expected
  // summaries the first number is the files fetched, the second the directories with the root
  // among them, the fourth the failures and the fifth the bytes. Losing c.txt's directory listing
  // thus gives 2 files, 2 directories, 1 failure and 9 bytes.
  struct Case {
    const char* why;
    std::function<void(FakeRemote&)> arrange;
    int transfers;
    std::vector<std::string> wantTree;
    DownloadTreeSummary want;
    std::string wantStatus;  // "<ok>", or a part of the error's text
    std::vector<std::string> wantFailed;
  } cases[] = {
      {"every file fetched",
       [](FakeRemote&) {},
       1,
       {"a.txt=alpha", "b/", "b/c.txt=gamma", "z.txt=zeta"},
       {3, 2, 0, 0, 14, 0},
       "<ok>",
       {}},
      {"a subdirectory whose listing fails is counted and the walk goes on",
       [&](FakeRemote& r) { r.failOn("list", 2, refused); },
       1,
       {"a.txt=alpha", "b/", "z.txt=zeta"},
       {2, 2, 0, 1, 9, 0},
       "list /r/b: service unavailable",
       {"b"}},
      {"a file removed after its listing fails alone, leaving nothing behind",
       [](FakeRemote& r) { r.changeAfter("list", 1, [](FakeRemote& t) { t.erase("/r/a.txt"); }); },
       1,
       {"b/", "b/c.txt=gamma", "z.txt=zeta"},
       {2, 2, 0, 1, 9, 0},
       "download /r/a.txt to ",
       {"a.txt"}},
      {"the same with several files at once",
       [](FakeRemote& r) { r.changeAfter("list", 1, [](FakeRemote& t) { t.erase("/r/a.txt"); }); },
       4,
       {"b/", "b/c.txt=gamma", "z.txt=zeta"},
       {2, 2, 0, 1, 9, 0},
       "remote path not found: /r/a.txt",
       {"a.txt"}},
      {"a file grown after its listing is refused rather than cut or kept longer",
       [](FakeRemote& r) { r.changeAfter("list", 1, [](FakeRemote& t) { t.addFile("/r/z.txt", "zeta and more"); }); },
       1,
       {"a.txt=alpha", "b/", "b/c.txt=gamma"},
       {2, 2, 0, 1, 10, 0},
       "the answer announces 13 bytes, expected 4",
       {"z.txt"}},
      {"an open that fails fails its file only",
       [&](FakeRemote& r) { r.failOn("open", 1, refused); },
       1,
       {"b/", "b/c.txt=gamma", "z.txt=zeta"},
       {2, 2, 0, 1, 9, 0},
       "download /r/a.txt to ",
       {"a.txt"}},
      {"links asked ahead that fail leave each file to ask at its open",
       [&](FakeRemote& r) { r.failOn("prefetch", 1, refused); },
       1,
       {"a.txt=alpha", "b/", "b/c.txt=gamma", "z.txt=zeta"},
       {3, 2, 0, 0, 14, 0},
       "<ok>",
       {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    // A new remote for every row, so that calls are counted from the start and changes made by one
    // row do not reach the next.
    FakeRemote remote;
    standardTree(remote);
    // Runs after the tree is built, so a row can alter the finished tree or set what a later call
    // will do.
    tc.arrange(remote);
    testing::TempDir local;
    DownloadTreeOptions options;
    options.transfers = tc.transfers;
    std::vector<std::string> failed;
    // Takes down the relative path of each failure, to check that it is reported by name as well
    // as counted. A failed directory listing comes through here too, as "b".
    options.failed = [&](const std::string& rel, const base::Error&) { failed.push_back(rel); };
    auto r = downloadTree(base::Context::background(), remote, "/r", (local.path / "out").string(), options);
    EXPECT_EQ(treeBelow(local.path / "out"), tc.wantTree);
    EXPECT_EQ(r.summary, tc.want);
    // Only a part of the text is expected, since the full message can hold the temporary
    // directory's path.
    EXPECT_NE(textOf(r.status).find(tc.wantStatus), std::string::npos) << textOf(r.status);
    // With several transfers at once, the order in which failures arrive is not fixed.
    std::sort(failed.begin(), failed.end());
    EXPECT_EQ(failed, tc.wantFailed);
  }
}

// The remote tree below `dir`, as treeBelow gives a local one.
std::vector<std::string> remoteBelow(FakeRemote& remote, const std::string& dir) {
  std::vector<std::string> out;
  // Kept in a std::function and captured by reference, so that the lambda can call itself for
  // subdirectories.
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& path,
                                                                         const std::string& rel) {
    // This goes through the fake's ordinary listing, the same operation the rows make fail by
    // number, so it may run only after the upload; earlier, it would use up one of the counted
    // calls.
    auto entries = remote.list(base::Context::background(), path);
    // A directory that cannot be listed adds nothing, so a missing one shows up as absent entries
    // in the comparison.
    if (!entries) return;
    for (const auto& e : *entries) {
      const std::string child = rel.empty() ? e.name() : rel + "/" + e.name();
      if (e.isDirectory()) {
        out.push_back(child + "/");
        walk(path + "/" + e.name(), child);
      } else {
        // Content that cannot be read appears as "?", which matches no expected entry.
        out.push_back(child + "=" + remote.content(path + "/" + e.name()).value_or("?"));
      }
    }
  };
  walk(dir, "");
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TreeUploadRemote, WhatTheServiceDoesOnItsNthCall) {
  const base::Error refused = base::Error::make("service unavailable");
  // Unlike the download rows, these start from an empty remote. In the skip row "ALPHA" has the
  // size and time of the local "alpha" but other bytes, so finding it unchanged proves that it was
  // not sent again; the summary's last number counts it. A failed directory ends the walk before
  // c.txt, while a refused file only raises the failure count.
  struct Case {
    const char* why;
    std::function<void(FakeRemote&)> arrange;
    int transfers;
    bool skipUnchanged;
    std::vector<std::string> wantTree;
    UploadPathSummary want;
    std::string wantStatus;  // "<ok>", or a part of the error's text
  } cases[] = {
      {"every file sent",
       [](FakeRemote&) {},
       1,
       false,
       {"a.txt=alpha", "b/", "b/c.txt=gamma"},
       {2, 2, 0, 0, 10, 0},
       "<ok>"},
      {"a refused upload is counted and the walk goes on",
       [&](FakeRemote& r) { r.failOn("upload", 1, refused); },
       1,
       false,
       {"b/", "b/c.txt=gamma"},
       {1, 2, 0, 1, 5, 0},
       "upload "},
      {"several files at once",
       [](FakeRemote&) {},
       4,
       false,
       {"a.txt=alpha", "b/", "b/c.txt=gamma"},
       {2, 2, 0, 0, 10, 0},
       "<ok>"},
      {"a subdirectory that cannot be made ends the walk",
       [&](FakeRemote& r) { r.failOn("ensureDirectory", 2, refused); },
       1,
       false,
       {"a.txt=alpha"},
       {1, 1, 0, 0, 5, 0},
       "service unavailable"},
      {"a remote file of the same size and time is left alone",
       [](FakeRemote& r) { r.addFile("/dst/a.txt", "ALPHA", 1700000000); },
       1,
       true,
       {"a.txt=ALPHA", "b/", "b/c.txt=gamma"},
       {1, 2, 0, 0, 5, 1},
       "<ok>"},
      {"a listing for the comparison that fails fails its files, not the others",
       [&](FakeRemote& r) {
         // The directory exists beforehand so that there is something to list for the comparison:
         // /dst is the first listing and /dst/b the second. Since c.txt cannot be compared it
         // fails, while a.txt is still sent, giving 1 file, 1 failure and 5 bytes.
         r.addDir("/dst/b");
         r.failOn("list", 2, refused);
       },
       1,
       true,
       {"a.txt=alpha", "b/"},
       {1, 2, 0, 1, 5, 0},
       "list /dst/b: service unavailable"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    FakeRemote remote;
    tc.arrange(remote);
    testing::TempDir local;
    // Creates `src` and `b` in one step; opening a file for writing does not create its parent
    // directories.
    fs::create_directories(local.path / "src" / "b");
    for (const auto& [name, content] : {std::pair{"a.txt", "alpha"}, std::pair{"b/c.txt", "gamma"}}) {
      const fs::path p = local.path / "src" / name;
      // The temporary stream is closed at the end of this statement, before the time is set below;
      // a later flush would change the modification time again.
      std::ofstream(p, std::ios::binary) << content;
      // Sets the same time that the skip row gives its remote file, converted from system time
      // because the file clock may count from another epoch.
      fs::last_write_time(
          p, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1700000000))));
    }
    UploadPathOptions options;
    options.transfers = tc.transfers;
    options.skipUnchanged = tc.skipUnchanged;
    auto r = uploadLocalPath(base::Context::background(), remote, (local.path / "src").string(), "/dst", options);
    EXPECT_EQ(remoteBelow(remote, "/dst"), tc.wantTree);
    EXPECT_EQ(r.summary, tc.want);
    EXPECT_NE(textOf(r.status).find(tc.wantStatus), std::string::npos) << textOf(r.status);
    // True is expected in the rows that use several transfers or skip unchanged files, and false
    // in the plain rows that send one file at a time.
    EXPECT_EQ(remote.keptPartSize(), tc.transfers > 1 || tc.skipUnchanged);
  }
}

}  // namespace
}  // namespace netdrift::transfer
