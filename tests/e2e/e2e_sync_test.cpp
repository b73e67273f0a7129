// `sync` against the emulator: what it deletes and when it deletes nothing; and the dry runs of
// sync, upload, download -r, rm, mv and cp, which leave both sides and the service untouched.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace fs = std::filesystem;
using netdrift::emulator::Fault;
using netdrift::testing::E2E;
using netdrift::testing::readFile;
using netdrift::testing::statusFault;
using netdrift::testing::writeFile;

namespace {

// Every entry below a remote directory: its path and, for a file, its content ("/" for a
// directory).
std::map<std::string, std::string> remoteTree(E2E& e2e, const std::string& dir) {
  // Walks the tree depth first and merges each subdirectory's map into its own. Keys are the full
  // paths the emulator reports, so the levels cannot collide.
  std::map<std::string, std::string> out;
  auto entries = e2e.emu().list(dir);
  // A directory that cannot be listed counts as empty, so a tree compared before and after still
  // differs if the directory disappears.
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.isDir) {
      out[e.path] = "/";
      for (auto& [p, c] : remoteTree(e2e, e.path)) out[p] = c;
    } else {
      // "?" stands in for content that cannot be read, so the entry is still recorded.
      out[e.path] = e2e.emu().readFile(e.path).value_or("?");
    }
  }
  return out;
}

// The same of a local directory, with each entry's modification time.
std::map<std::string, std::string> localTree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const auto rel = fs::relative(e.path(), dir).string();
    // A raw tick count of the file clock, meaningful only for comparison with another snapshot. It
    // exposes a file rewritten with the same content.
    const auto time = std::to_string(fs::last_write_time(e.path()).time_since_epoch().count());
    out[rel] = (e.is_directory() ? std::string("/") : readFile(e.path())) + "@" + time;
  }
  return out;
}

// The calls that change something on the service.
std::map<std::string, std::int64_t> changingCalls(E2E& e2e) {
  // The counts run on from the last clearLog, so a caller either clears the log first or compares
  // two snapshots.
  std::map<std::string, std::int64_t> out;
  for (const char* endpoint : {"create", "precreate", "superfile2", "filemanager"})
    out[endpoint] = e2e.emu().callCount(endpoint);
  return out;
}

// A local tree and the same tree on the service after one sync of it.
struct Synced {
  // Has to come before the two paths, which are initialised from its home().
  E2E e2e;
  fs::path local;
  fs::path backup;

  // Seven files in four directories: src itself, old, sub and sub/deep. `backup` is only a path
  // here; nothing creates it.
  Synced() : local(e2e.home() / "src"), backup(e2e.home() / "kept") {
    writeFile(local / "a.txt", "alpha");
    writeFile(local / "b.txt", "bravo");
    writeFile(local / "keep.log", "log");
    writeFile(local / "sub/deep/x.txt", "x");
    writeFile(local / "sub/y.txt", "y");
    writeFile(local / "old/z.txt", "z");
    writeFile(local / "old/z.log", "zlog");
    // The remote side is made by the program's own sync, so whatever a test then changes is the
    // only difference between the trees. EXPECT is used because a fatal assertion cannot return
    // from a constructor.
    auto first = e2e.run({"sync", local.string(), "/dst"});
    EXPECT_EQ(first.status, 0) << first.err;
  }
};

struct DeletionCase {
  const char* name;
  // "BACKUP" and "INSIDE" are placeholders: the real paths depend on each case's own home, so the
  // loop fills them in.
  std::vector<std::string> flags;
  std::function<void(Synced&)> change;  // what happens between the syncs
  // Added after the first sync and the change, so it can only hit the sync under test.
  std::optional<Fault> fault;
  int status;
  // With `gone` empty, the case also demands that not a single filemanager call was made.
  std::vector<std::string> gone, kept;  // remote paths, or local ones below src when downloading
  std::string said;                     // a line of standard error
  bool fromRemote = false;
};

TEST(E2ESync, DeletesWhatTheSourceLacksOnlyWhenEverythingElseWentWell) {
  // Leaves two things to delete, the file a.txt and the directory sub with all it holds. That is
  // why --max-delete 1 refuses and --max-delete 2 passes, although three files disappear.
  auto removeSome = [](Synced& s) {
    fs::remove(s.local / "a.txt");
    fs::remove_all(s.local / "sub");
  };
  const std::vector<DeletionCase> cases = {
      {"deletes files and a whole directory",
       {},
       removeSome,
       std::nullopt,
       0,
       {"/dst/a.txt", "/dst/sub"},
       {"/dst/b.txt"},
       "已删除 sub/\n"},
      {"a failed copy deletes nothing",
       {},
       [&](Synced& s) {
         removeSome(s);
         // The new length makes b.txt differ, so the sync has something to upload and runs into
         // the precreate fault. With deletions alone no copy could fail.
         writeFile(s.local / "b.txt", "bravo, longer now");
       },
       statusFault("precreate", 200, R"({"errno":-7})", 0),
       1,
       {},
       {"/dst/a.txt", "/dst/sub/deep/x.txt"},
       "有文件复制失败，未删除任何条目\n"},
      {"a failed listing deletes nothing",
       {},
       removeSome,
       statusFault("list", 200, R"({"errno":-7})", 1),
       1,
       {},
       {"/dst/a.txt", "/dst/sub/y.txt"},
       "有目录无法列出，未删除任何条目\n"},
      {"excluded entries stay, also below a directory the source lacks",
       {"--exclude", "*.log"},
       [](Synced& s) {
         // old holds z.txt and the excluded z.log on the service. The directory therefore cannot
         // go as a whole, and the message names old/z.txt instead of old/.
         fs::remove(s.local / "keep.log");
         fs::remove_all(s.local / "old");
       },
       std::nullopt,
       0,
       {"/dst/old/z.txt"},
       {"/dst/keep.log", "/dst/old/z.log"},
       "已删除 old/z.txt\n"},
      {"--include takes its files, and what it leaves out on the destination stays",
       {"--include", "*.txt"},
       [](Synced& s) {
         fs::remove(s.local / "keep.log");
         fs::remove(s.local / "a.txt");
         fs::remove_all(s.local / "old");
         writeFile(s.local / "new.txt", "new");
         // Does not match *.txt, so it must not be uploaded; it is listed under `gone` only to
         // check that it is absent from the service.
         writeFile(s.local / "new.md", "left out");
       },
       std::nullopt,
       0,
       {"/dst/a.txt", "/dst/old/z.txt", "/dst/new.md"},
       {"/dst/keep.log", "/dst/old/z.log", "/dst/new.txt"},
       "已删除 old/z.txt\n"},
      {"--max-size: a destination file too large stays, as does the copy of a source file too large",
       {"--max-size", "5"},
       [](Synced& s) {
         // 17 bytes, over the limit of 5, and absent from the source. The new a.txt is also 17
         // bytes, so it is not copied, and its old remote copy must not be taken for one the
         // source lacks. Both files in old are within the limit, so that directory goes whole.
         ASSERT_TRUE(s.e2e.emu().seedFile("/dst/big.txt", "too large to take"));
         writeFile(s.local / "a.txt", "alpha, larger now");
         fs::remove_all(s.local / "old");
         writeFile(s.local / "n.txt", "n");
       },
       std::nullopt,
       0,
       {"/dst/old"},
       {"/dst/big.txt", "/dst/a.txt", "/dst/n.txt"},
       "已删除 old/\n"},
      {"--max-age on a local destination: an old file stays, a new one goes",
       {"--max-age", "1d", "--backup-dir", "BACKUP"},
       [](Synced& s) {
         writeFile(s.local / "extra.txt", "mine");
         writeFile(s.local / "ancient.txt", "mine too");
         // 400 days old, far beyond the 1d limit, so the filter leaves it out and it stays.
         // extra.txt, just written, is within the limit and goes.
         fs::last_write_time(s.local / "ancient.txt", fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
       },
       std::nullopt,
       0,
       {"extra.txt"},
       {"ancient.txt", "a.txt"},
       "已删除 extra.txt\n",
       true},
      {"more to delete than --max-delete deletes nothing",
       {"--max-delete", "1"},
       removeSome,
       std::nullopt,
       1,
       {},
       {"/dst/a.txt", "/dst/sub/y.txt"},
       "more than --max-delete 1: nothing deleted"},
      {"--max-delete counts a whole directory once",
       {"--max-delete", "2"},
       removeSome,
       std::nullopt,
       0,
       {"/dst/a.txt", "/dst/sub"},
       {},
       "删除 2 项\n"},
      {"a local destination deletes into --backup-dir",
       {"--backup-dir", "BACKUP"},
       [](Synced& s) {
         writeFile(s.local / "extra.txt", "mine");
         // A whole tree unknown to the service: it is expected to go as one entry, "more/", and to
         // be found again under the backup directory.
         writeFile(s.local / "more/deep/e.txt", "e");
       },
       std::nullopt,
       0,
       {"extra.txt", "more"},
       {"a.txt", "sub/deep/x.txt"},
       "已删除 more/\n",
       true},
      {"a link in a local destination goes, not what it leads to",
       {},
       [](Synced& s) {
         writeFile(s.e2e.home() / "outside/precious.txt", "mine");
         // The link points at a directory outside the destination. Deleting through it would take
         // precious.txt, which is checked by a path that climbs out of src.
         fs::create_directory_symlink(s.e2e.home() / "outside", s.local / "ln");
       },
       std::nullopt,
       0,
       {"ln"},
       {"a.txt", "../outside/precious.txt"},
       "已删除 ln\n",
       true},
      {"a --backup-dir inside the destination is refused",
       {"--backup-dir", "INSIDE"},
       [](Synced& s) { writeFile(s.local / "extra.txt", "mine"); },
       std::nullopt,
       1,
       {},
       {"extra.txt", "a.txt"},
       "--backup-dir must not be the destination or inside it",
       true},
      {"a local destination without --backup-dir removes",
       {},
       [](Synced& s) { writeFile(s.local / "extra.txt", "mine"); },
       std::nullopt,
       0,
       {"extra.txt"},
       {"a.txt"},
       "已删除 extra.txt\n",
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new emulator, home and first sync for each case, so no fault, file or call count carries
    // over.
    Synced s;
    tc.change(s);
    std::vector<std::string> args{"sync"};
    if (tc.fromRemote) {
      args.insert(args.end(), {"--from-remote", "/dst", s.local.string()});
    } else {
      args.insert(args.end(), {s.local.string(), "/dst"});
    }
    // Replaces the placeholders now that this case's paths are known. "INSIDE" becomes a directory
    // below the destination, the one the program has to refuse.
    for (const auto& f : tc.flags)
      args.push_back(f == "BACKUP" ? s.backup.string() : f == "INSIDE" ? (s.local / "kept").string() : f);
    if (tc.fault) s.e2e.emu().addFault(*tc.fault);
    // Drops the calls of the first sync, so the filemanager counts below belong to the tested run.
    s.e2e.emu().clearLog();
    auto r = s.e2e.run(args);
    EXPECT_EQ(r.status, tc.status) << r.err;
    EXPECT_NE(r.err.find(tc.said), std::string::npos) << r.err;
    for (const auto& p : tc.gone) {
      if (tc.fromRemote) {
        // exists() follows links, which still works for the "ln" case: the link's target is kept,
        // so a link left behind would be seen.
        EXPECT_FALSE(fs::exists(s.local / p)) << p;
        // Among the downloading cases that delete something, those with flags all pass
        // --backup-dir, so the deleted entry must turn up there under the same relative path.
        if (!tc.flags.empty()) EXPECT_TRUE(fs::exists(s.backup / p)) << p;
      } else {
        EXPECT_FALSE(s.e2e.emu().stat(p).has_value()) << p;
      }
    }
    for (const auto& p : tc.kept) {
      if (tc.fromRemote) {
        EXPECT_TRUE(fs::exists(s.local / p)) << p;
      } else {
        EXPECT_TRUE(s.e2e.emu().stat(p).has_value()) << p;
      }
    }
    // Remote deletions go in one call, however many entries.
    if (!tc.fromRemote && !tc.gone.empty()) EXPECT_EQ(s.e2e.emu().callCount("filemanager"), 1);
    if (tc.gone.empty()) EXPECT_EQ(s.e2e.emu().callCount("filemanager"), 0);
  }
}

TEST(E2ESync, ASecondRunWithNothingChangedCopiesAndDeletesNothing) {
  Synced s;
  s.e2e.emu().clearLog();
  auto r = s.e2e.run({"sync", s.local.string(), "/dst"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The seven files are those written by Synced; each must be recognised as unchanged.
  EXPECT_NE(r.err.find("完成：成功上传 0 个文件（0 B），未改动 7 个文件"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("删除 0 项\n"), std::string::npos) << r.err;
  // Each of the four remote directories listed once for both the comparison and the copy, and
  // the target's parent once, where the upload finds the target itself.
  EXPECT_EQ(s.e2e.emu().callCount("list"), 5);
  EXPECT_EQ(changingCalls(s.e2e), (std::map<std::string, std::int64_t>{
                                      {"create", 0}, {"precreate", 0}, {"superfile2", 0}, {"filemanager", 0}}));
}

struct DryRunCase {
  const char* name;
  std::vector<std::string> args;  // "SRC" stands for the local tree
  // Parts of lines looked for on standard error. Those ending in "(" stop before the size, so it
  // is left open.
  std::vector<std::string> said;
};

TEST(E2ESync, ADryRunChangesNothingAnywhere) {
  // The local changes made in the loop explain the expected lines: b.txt is longer, new.txt is new
  // and sub is missing. With --skip-unchanged that leaves four untouched files: a.txt, keep.log,
  // old/z.txt and old/z.log. mv names /dst/old/a.txt because /dst/old is an existing directory,
  // while cp takes the unused /dst/c.txt as the new name.
  const std::vector<DryRunCase> cases = {
      {"sync up", {"sync", "--dry-run", "SRC", "/dst"}, {"将上传 b.txt (", "将上传 new.txt (", "将删除 sub/\n"}},
      {"sync down", {"sync", "--dry-run", "--from-remote", "/dst", "SRC"}, {"将下载 b.txt (", "将删除 new.txt\n"}},
      {"upload", {"upload", "--dry-run", "SRC", "/dst"}, {"将上传 a.txt (", "将上传 new.txt (", "完成：成功上传"}},
      {"upload --skip-unchanged",
       {"upload", "--dry-run", "--skip-unchanged", "SRC", "/dst"},
       {"将上传 new.txt (", "未改动 4 个文件"}},
      {"upload of one file", {"upload", "--dry-run", "SRC/new.txt", "/fresh"}, {"将上传 fresh (3 B)\n"}},
      {"download -r", {"download", "-r", "--dry-run", "/dst", "SRC"}, {"将下载 sub/y.txt (", "完成：成功下载"}},
      {"rm", {"rm", "-r", "--dry-run", "/dst/sub"}, {"将删除 /dst/sub\n"}},
      {"mv", {"mv", "--dry-run", "/dst/a.txt", "/dst/old"}, {"将移动 /dst/a.txt 到 /dst/old/a.txt\n"}},
      {"cp", {"cp", "--dry-run", "/dst/a.txt", "/dst/c.txt"}, {"将复制 /dst/a.txt 到 /dst/c.txt\n"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Synced s;
    fs::remove_all(s.local / "sub");
    writeFile(s.local / "b.txt", "bravo, longer now");
    writeFile(s.local / "new.txt", "new");
    std::vector<std::string> args;
    // Only a leading "SRC" is replaced and the rest is kept, so "SRC/new.txt" becomes the local
    // tree's path followed by "/new.txt".
    for (const auto& a : tc.args) args.push_back(a.rfind("SRC", 0) == 0 ? s.local.string() + a.substr(3) : a);
    // The snapshots come after the local changes and before the run, so they hold the state the
    // dry run has to leave alone.
    const auto remoteBefore = remoteTree(s.e2e, "/");
    // Covers the whole home rather than src alone, so a file dropped beside the tree is noticed as
    // well.
    const auto localBefore = localTree(s.e2e.home());
    const auto callsBefore = changingCalls(s.e2e);
    auto r = s.e2e.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& line : tc.said) EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    EXPECT_EQ(remoteTree(s.e2e, "/"), remoteBefore);
    EXPECT_EQ(localTree(s.e2e.home()), localBefore);
    EXPECT_EQ(changingCalls(s.e2e), callsBefore);
    // Checked against zero rather than a snapshot, since nothing before the run downloads: the
    // first sync only uploads. Even download -r must decide what it would fetch from listings
    // alone.
    EXPECT_EQ(s.e2e.emu().callCount("download") + s.e2e.emu().callCount("bytes"), 0);
  }
}

}  // namespace
