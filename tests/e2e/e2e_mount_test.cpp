// `netdrift mount` on a real FUSE mount against the emulator, driven through the tools a user
// runs on it (ls, stat, cat, dd, cp, mv, rm, truncate, rsync) and checked on the remote side.
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/harness.h"
#include "e2e/mount_fixture.h"
#include "support/eventually.h"

using netdrift::testing::describe;
using netdrift::testing::E2EMount;
using netdrift::testing::E2EOptions;
using netdrift::testing::eventually;
using netdrift::testing::Fd;
using netdrift::testing::findMount;
using netdrift::testing::hasMountOption;
using netdrift::testing::Mounted;
using netdrift::testing::MountOptions;
using netdrift::testing::notConnected;
using netdrift::testing::pattern;
using netdrift::testing::ProcessResult;
using netdrift::testing::readFile;
using netdrift::testing::shq;
using netdrift::testing::writeFile;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace emulator = netdrift::emulator;

namespace {

// The inode number a path is first given: the 64-bit FNV-1a hash of its path in the user's view,
// worked out here so that a change to the numbering in the mount shows as a failure.
std::uint64_t pathInode(std::string_view path) {
  // The hash starts from the standard FNV-1a offset basis, so an empty path would give this very
  // value. The multiplication below overflows on purpose: unsigned arithmetic wraps modulo 2^64,
  // as the algorithm requires.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // Names may hold UTF-8 bytes above 0x7f. Taken as a signed char, such a byte would be
  // sign-extended and change the upper bits of the hash.
  for (unsigned char c : path) {
    // The exclusive or comes before the multiplication; the other order is plain FNV-1 and gives
    // different numbers.
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// A recovery file's name is eight digits, a hyphen, six digits, a dot, nine digits and a hyphen,
// then the remote file's base name as the one capture. For example,
// "00000000-000000.000000000-existing.txt" captures "existing.txt".
const std::regex kRecoveryName(R"(\d{8}-\d{6}\.\d{9}-(.+))");

// Tests compare this with the command's error output character by character, at times as the whole
// of it, so the closing newline belongs to the value.
std::string recoveryLine(const std::string& remote, const fs::path& local) {
  return "netdrift: upload failed for " + remote + "; local recovery file: " + local.string() + "\n";
}

// Counts occurrences, not lines: the search goes on one character after the last match, so
// overlapping matches count too ("aa" is found twice in "aaa"). With a whole message as the
// needle, the result is how often it was printed.
int countLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

// --- the command's life ---

TEST_F(E2EMount, MountsPrintsTheLineAndUnmountsOnEachStopSignal) {
  // The creation mask can be read only by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct Case {
    int sig;
    std::string mountPoint;  // as typed, below the home; its parents do not exist yet
  } cases[] = {
      {SIGINT, "new/parents/mnt"},
      {SIGTERM, "other/mnt/"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.mountPoint);
    // The new object is built before the assignment destroys the last one. That one was stopped at
    // the end of its pass, so the two mounts do not overlap.
    mnt = std::make_unique<Mounted>(e2e, MountOptions{.mountPoint = tc.mountPoint});
    ASSERT_TRUE(mnt->waitMounted());
    EXPECT_EQ(mnt->firstLine(), "正在挂载 " + mnt->typedMountPoint() + " ，按 Ctrl-C 卸载");
    // The mount table is asked as well as the directory, because a plain local directory would
    // pass the checks on mode and type below.
    auto m = findMount(mnt->dir());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->fstype, "fuse.netdrift");
    EXPECT_EQ(m->source, "netdrift");
    EXPECT_TRUE(hasMountOption(m->options, "rw")) << m->options;
    struct stat top {};
    ASSERT_EQ(::stat(mnt->dir().c_str(), &top), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISDIR(top.st_mode));
    EXPECT_EQ(top.st_mode & 07777, 0755u);
    EXPECT_EQ(top.st_ino, static_cast<ino_t>(pathInode("/"))) << "the top is the path \"/\"";

    auto r = mnt->stop(tc.sig);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "") << "nothing after the line";
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(findMount(mnt->dir()));
    struct stat st {};
    ASSERT_EQ(::stat(mnt->dir().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // With the mount gone, stat reaches the directory beneath it, so this is the mode the command
    // created it with; the 0755 seen earlier came from the mount. A mask of 022 leaves 0755, a
    // mask of 077 leaves 0700.
    EXPECT_EQ(st.st_mode & 07777, 0755 & ~mask) << "made with 0755 before the creation mask";
  }
}

TEST_F(E2EMount, EndsWithStatusZeroWhenUnmountedFromOutside) {
  ASSERT_TRUE(startMount());
  auto u = sh("fusermount3 -u " + shq(mnt->dir().string()));
  ASSERT_EQ(u.status, 0) << describe(u);
  // No signal is sent here: the command has to notice by itself that its file system is gone, and
  // the wait is limited to 30 seconds.
  auto r = mnt->waitExit(30s);
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err, "");
}

// A mount killed outright leaves a stale mount point ("transport endpoint is not connected")
// and, in the temporary directory, the staging file of a write it never released. The next
// mount at the same place detaches the stale one and mounts, and moves the staging file into
// the recovery directory, one line each; a staging file that a running process holds stays.
TEST_F(E2EMount, AKilledMountIsMountedAgainAndItsUnsavedWriteRecovered) {
  // This file has a second use below: it can be read only through a working mount, which tells the
  // new mount from the stale one.
  ASSERT_TRUE(e2e.emu().seedFile("/doc.txt", "remote"));
  // A local object holds the first mount, because the fixture's `mnt` is needed for the second one
  // at the same place while this one still exists.
  Mounted killed(e2e, MountOptions{});
  ASSERT_TRUE(killed.waitMounted());
  const std::string content = pattern(50000, 9);
  {
    // This descriptor is neither synced nor closed before the kill, so its bytes exist only in the
    // staging file. It is the one write that has to be recovered.
    Fd fd(::open((killed / "new.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_GE(fd.get(), 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
    // Open too when the mount dies, with nothing unsaved: one only read, one written and saved.
    Fd opened(::open((killed / "doc.txt").c_str(), O_RDWR));
    ASSERT_GE(opened.get(), 0) << std::strerror(errno);
    Fd saved(::open((killed / "saved.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_GE(saved.get(), 0) << std::strerror(errno);
    ASSERT_EQ(::write(saved.get(), "kept", 4), 4);
    // The fsync uploads these four bytes, so the staging file left behind holds nothing that the
    // service lacks.
    ASSERT_EQ(::fsync(saved.get()), 0) << std::strerror(errno);
    // There is one staging file for each descriptor opened for writing: new.bin, doc.txt and
    // saved.txt. doc.txt counts although nothing was written to it.
    ASSERT_EQ(stagingFiles().size(), 3u);
    // The kill comes while the three descriptors are still open; closing them first would upload
    // new.bin and leave nothing to recover.
    killed.killLeavingMount();
  }  // the closes fail on the dead mount
  ASSERT_EQ(stagingFiles().size(), 3u) << "the mount's staging files are left in the temporary directory";
  ASSERT_TRUE(notConnected(killed.dir())) << "the mount point is stale";

  // A staging file of a mount that still runs (held, as every mount holds its own).
  const fs::path live = tmpDir() / "netdrift-write-Live01";
  // The name has the form of a mount's own staging file, so the lock taken below is what keeps it
  // from being treated as a leftover.
  writeFile(live, "still being written");
  // The descriptor stays open to the end of the test, since closing it would drop the lock. flock
  // does not ask for write access, so a read-only open is enough.
  Fd held(::open(live.c_str(), O_RDONLY));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

  // The stale mount is listed too until it is detached: the new one shows by its content.
  ASSERT_TRUE(startMount());
  // On the stale mount this stat fails with ENOTCONN, so the first success comes from the new
  // mount.
  ASSERT_TRUE(eventually([&] {
    struct stat st {};
    return ::stat((mnt->dir() / "doc.txt").c_str(), &st) == 0;
  }));
  auto cat = sh("cat " + shq((mnt->dir() / "doc.txt").string()));
  EXPECT_EQ(cat.out, "remote") << describe(cat);
  std::vector<fs::path> recovered;
  // The lambda stores what it polled, so after the wait `recovered` is the very list that ended
  // it.
  ASSERT_TRUE(eventually([&] { return !(recovered = recoveryFiles()).empty(); }));
  ASSERT_EQ(recovered.size(), 1u) << "only the unsaved write";
  EXPECT_TRUE(readFile(recovered[0]) == content) << "the recovery file holds the written bytes";
  EXPECT_TRUE(recovered[0].filename().string().ends_with("-new.bin")) << "named after its remote file";
  EXPECT_EQ(stagingFiles(), std::vector<fs::path>{live}) << "the held one stays, the saved ones are removed";
  EXPECT_FALSE(e2e.emu().stat("/new.bin")) << "never uploaded";
  EXPECT_EQ(e2e.emu().readFile("/saved.txt").value_or("<none>"), "kept");

  auto r = mnt->stop();
  EXPECT_EQ(r.status, 0) << describe(r);
  // The whole error output is compared, which fixes the order (detaching first, then recovery) and
  // rules out a line about saved.txt, doc.txt or the held file.
  EXPECT_EQ(r.err, "netdrift: detached the stale mount at " + mnt->typedMountPoint() +
                       " left by an ended mount\n"
                       "netdrift: unsaved write of an ended mount for /new.bin; local recovery file: " +
                       recovered[0].string() + "\n");
}

TEST_F(E2EMount, AMountPointThatIsAFileEndsTheCommandBeforeTheLine) {
  // A plain file stands where the directory is expected, so creating the mount point has to fail
  // before anything is mounted.
  writeFile(e2e.home() / "plain", "x");
  auto r = e2e.run({"mount", (e2e.home() / "plain").string()});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_EQ(r.out, "") << "the line comes only once the mount point exists";
  // rfind with position 0 looks for a match only at the very start, so a zero result means that
  // the output begins with this prefix.
  EXPECT_EQ(r.err.rfind("错误: ", 0), 0u) << r.err;
  EXPECT_FALSE(findMount(e2e.home() / "plain"));
}

// --- reading ---

TEST_F(E2EMount, ListsEntriesWithSizesModesTimesAndPathInodes) {
  auto& emu = e2e.emu();
  ASSERT_TRUE(emu.seedFile("/docs/readme.txt", "hello", 1700000000));
  ASSERT_TRUE(emu.seedFile("/docs/sub/deep.bin", pattern(3 << 20), 1600000000));
  ASSERT_TRUE(emu.seedFile("/docs/名字 with space.txt", "1234567", 1700000100));
  // An empty file is seeded directly on the service, since one created through the mount is not
  // uploaded. The mount still has to show it as a regular file of size 0.
  ASSERT_TRUE(emu.seedFile("/docs/seeded-empty", "", 1700000200));
  ASSERT_TRUE(emu.mkdir("/docs/emptydir"));
  ASSERT_TRUE(startMount());

  // One row for each path examined with stat. A value of -1 turns off the comparison of a size or
  // a time that a directory does not fix.
  struct Case {
    std::string path;  // user view
    std::string kind;  // stat's %F
    std::string mode;
    std::int64_t size;   // -1: not checked (directories)
    std::int64_t mtime;  // -1: not checked (directories report the current time)
  } cases[] = {
      {"/docs", "directory", "755", -1, -1},
      {"/docs/sub", "directory", "755", -1, -1},
      {"/docs/emptydir", "directory", "755", -1, -1},
      {"/docs/readme.txt", "regular file", "644", 5, 1700000000},
      {"/docs/sub/deep.bin", "regular file", "644", 3 << 20, 1600000000},
      {"/docs/名字 with space.txt", "regular file", "644", 7, 1700000100},
      {"/docs/seeded-empty", "regular empty file", "644", 0, 1700000200},
  };
  for (const auto& tc : cases) {
    // The fields are separated by "|" because %F may contain spaces, as in "regular empty file".
    auto r = sh("stat -c '%F|%a|%s|%Y|%i' " + shq((mnt->dir().string() + tc.path)));
    ASSERT_EQ(r.status, 0) << tc.path << ": " << describe(r);
    std::vector<std::string> f;
    // The trailing newline is cut off first, otherwise it would end up in the last field and spoil
    // the comparison of the inode number.
    std::istringstream in(r.out.substr(0, r.out.find('\n')));
    for (std::string w; std::getline(in, w, '|');) f.push_back(w);
    ASSERT_EQ(f.size(), 5u) << r.out;
    EXPECT_EQ(f[0], tc.kind) << tc.path;
    EXPECT_EQ(f[1], tc.mode) << tc.path;
    if (tc.size >= 0) {
      EXPECT_EQ(f[2], std::to_string(tc.size)) << tc.path;
    }
    if (tc.mtime >= 0) {
      EXPECT_EQ(f[3], std::to_string(tc.mtime)) << tc.path;
    }
    EXPECT_EQ(f[4], std::to_string(pathInode(tc.path))) << tc.path << ": the inode is the hash of the user-view path";
  }

  // ls -l: every entry once, with its mode and size; no "." or ".." from the service.
  auto ls = sh("ls -ln " + shq((mnt->dir() / "docs").string()));
  ASSERT_EQ(ls.status, 0) << describe(ls);
  std::map<std::string, std::pair<std::string, std::string>> seen;  // name -> mode, size
  std::istringstream lines(ls.out);
  for (std::string line; std::getline(lines, line);) {
    // The summary line of ls has no entry in it; lines for entries start with the mode string.
    if (line.rfind("total", 0) == 0) continue;
    std::istringstream w(line);
    std::string mode, links, uid, gid, size, mon, day, time;
    w >> mode >> links >> uid >> gid >> size >> mon >> day >> time;
    std::string name;
    // Eight fields come before the name. The rest of the line is taken whole, so a name with
    // spaces stays in one piece, and `substr(1)` drops the single separating space.
    std::getline(w, name);
    seen[name.substr(1)] = {mode, size};
  }
  // An empty size is not compared: what a directory reports as its size is left open here.
  std::map<std::string, std::pair<std::string, std::string>> want{
      {"emptydir", {"drwxr-xr-x", ""}},      {"sub", {"drwxr-xr-x", ""}},
      {"readme.txt", {"-rw-r--r--", "5"}},   {"名字 with space.txt", {"-rw-r--r--", "7"}},
      {"seeded-empty", {"-rw-r--r--", "0"}},
  };
  // Equal counts, together with each wanted name being found below, leave no room for an entry
  // that was not expected.
  ASSERT_EQ(seen.size(), want.size()) << ls.out;
  for (const auto& [name, ms] : want) {
    ASSERT_TRUE(seen.count(name)) << name << " missing from\n" << ls.out;
    EXPECT_EQ(seen[name].first, ms.first) << name;
    if (!ms.second.empty()) {
      EXPECT_EQ(seen[name].second, ms.second) << name;
    }
  }

  auto missing = sh("stat " + shq((mnt->dir() / "docs/nope").string()));
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos) << missing.err;
  // An empty directory has to list successfully with no output, which differs from the failure for
  // the missing path above.
  auto empty = sh("ls -A " + shq((mnt->dir() / "docs/emptydir").string()));
  EXPECT_EQ(empty.status, 0) << describe(empty);
  EXPECT_EQ(empty.out, "");
}

// The fixture's base takes its options in the constructor's initializer list, where there is no
// place for statements, so this function builds them.
E2EOptions underRoot(const std::string& root) {
  E2EOptions o;
  o.root = root;
  return o;
}

// gtest creates a fixture without arguments, so a different remote root needs a class of its own
// with a default constructor.
class E2EMountUnderRoot : public E2EMount {
 protected:
  // With this root the user's path "/in/x" is "/apps/nd/in/x" on the service. Tests of this
  // fixture use the short form in the mount and the long one on the emulator.
  E2EMountUnderRoot() : E2EMount(underRoot("/apps/nd")) {}
};

TEST_F(E2EMountUnderRoot, ShowsTheConfiguredRootAsTheTop) {
  ASSERT_TRUE(e2e.emu().seedFile("/apps/nd/in/inside.txt", "inside"));
  // A file beside the root shows that the mount's top does not reach above it: the listing below
  // must hold "in" and nothing else.
  ASSERT_TRUE(e2e.emu().seedFile("/outside.txt", "outside"));
  ASSERT_TRUE(startMount());
  auto ls = sh("ls -A " + shq(mnt->dir().string()));
  EXPECT_EQ(ls.out, "in\n") << describe(ls);
  auto st = sh("stat -c %i " + shq((mnt->dir() / "in/inside.txt").string()));
  EXPECT_EQ(st.out, std::to_string(pathInode("/in/inside.txt")) + "\n")
      << "numbered in the user's view, not the service's";
  EXPECT_EQ(readFile(mnt->dir() / "in/inside.txt"), "inside");

  // Changes go through the same mapping as reads: what is written at "in/new.txt" in the mount
  // must arrive under "/apps/nd" on the service.
  writeFile(mnt->dir() / "in/new.txt", "written");
  EXPECT_EQ(e2e.emu().readFile("/apps/nd/in/new.txt").value_or("<none>"), "written");
  auto r = mnt->stop();
  EXPECT_EQ(r.status, 0) << describe(r);
}

// Listings longer than one of the kernel's directory buffers, and than one page of the service.
TEST_F(E2EMount, ListsALargeDirectoryCompletely) {
  std::set<std::string> names;
  // Each name is about 60 bytes long, so 1500 of them come to roughly 90 KB of names alone and the
  // kernel has to ask for the directory in several pieces.
  for (int i = 0; i < 1500; ++i) {
    std::string name = "entry-" + std::to_string(i) + "-with-a-name-long-enough-to-fill-buffers-sooner.txt";
    // The sizes run from 1 to 5 bytes in turn, so entries next to each other differ and a size
    // attached to the wrong name shows.
    ASSERT_TRUE(e2e.emu().seedFile("/many/" + name, std::string(1 + i % 5, 'x')));
    names.insert(name);
  }
  ASSERT_TRUE(startMount());
  auto ls = sh("ls -A " + shq((mnt->dir() / "many").string()));
  ASSERT_EQ(ls.status, 0) << describe(ls);
  // A multiset keeps a name that was listed twice, where a set would hide it. Both containers are
  // sorted the same way, so std::equal can walk them side by side whatever order ls printed.
  std::multiset<std::string> listed;
  std::istringstream in(ls.out);
  for (std::string line; std::getline(in, line);) listed.insert(line);
  EXPECT_EQ(listed.size(), names.size()) << "each entry once";
  EXPECT_TRUE(std::equal(names.begin(), names.end(), listed.begin(), listed.end()));
  // Each lookup lists the directory again, so only a few entries are examined one by one.
  for (int i : {0, 999, 1000, 1499}) {
    std::string name = "entry-" + std::to_string(i) + "-with-a-name-long-enough-to-fill-buffers-sooner.txt";
    // Entry 999 has 1 + 999 % 5 = 5 bytes and entry 1000 has 1, so a mix-up of the two neighbours
    // would be noticed.
    EXPECT_EQ(fs::file_size(mnt->dir() / "many" / name), static_cast<std::uintmax_t>(1 + i % 5)) << name;
  }
}

TEST_F(E2EMount, ReadsWholeFilesAndRangesWithCatAndDd) {
  // The 37 bytes beyond 1 MiB leave a partial last block: in blocks of 4096 the file has 256 full
  // ones and a rest of 37 bytes.
  const std::string content = pattern((1 << 20) + 37);
  ASSERT_TRUE(e2e.emu().seedFile("/r/data.bin", content));
  ASSERT_TRUE(e2e.emu().seedFile("/r/zero.bin", ""));
  ASSERT_TRUE(startMount());
  const std::string file = shq((mnt->dir() / "r/data.bin").string());

  auto cat = sh("cat " + file);
  ASSERT_EQ(cat.status, 0) << describe(cat);
  EXPECT_TRUE(cat.out == content) << "cat returned " << cat.out.size() << " bytes of " << content.size();
  auto catEmpty = sh("cat " + shq((mnt->dir() / "r/zero.bin").string()));
  EXPECT_EQ(catEmpty.status, 0) << describe(catEmpty);
  EXPECT_EQ(catEmpty.out, "");

  const std::size_t size = content.size();
  // dd reads from `bs` * `skip`. For the block running past the end, the skip is 1048613 / 4096 =
  // 256, so reading starts at 1048576 and must yield the last 37 bytes.
  struct Case {
    std::string why;
    std::size_t bs, skip;
    std::string count;  // "" for up to the end
    std::string want;
  } cases[] = {
      {"the first bytes", 1, 0, "10", content.substr(0, 10)},
      {"blocks inside the file", 4096, 3, "2", content.substr(3 * 4096, 2 * 4096)},
      {"an odd offset and length", 1000, 1, "3", content.substr(1000, 3000)},
      {"a block running past the end", 4096, size / 4096, "", content.substr(size / 4096 * 4096)},
      {"the last byte", 1, size - 1, "", content.substr(size - 1)},
      {"at the end", 1, size, "", ""},
      {"beyond the end", 4096, size / 4096 + 10, "1", ""},
      {"one large block", 1 << 20, 0, "1", content.substr(0, 1 << 20)},
  };
  for (const auto& tc : cases) {
    // With fullblock, dd keeps reading until a block is full. Without it a short read, which is
    // allowed for a large block, would count as the whole block and the output would be too small.
    std::string cmd = "dd if=" + file + " bs=" + std::to_string(tc.bs) + " skip=" + std::to_string(tc.skip) +
                      (tc.count.empty() ? "" : " count=" + tc.count) + " iflag=fullblock status=none";
    auto r = sh(cmd);
    // Reading at or beyond the end is no error: the status stays 0 and the output is empty.
    EXPECT_EQ(r.status, 0) << tc.why << ": " << describe(r);
    // The sizes are compared first because the content check prints no bytes; a wrong length is
    // then visible in the failure.
    EXPECT_EQ(r.out.size(), tc.want.size()) << tc.why;
    EXPECT_TRUE(r.out == tc.want) << tc.why << ": the bytes differ";
  }
}

// A read inside the file's size that the service answers with no bytes (an empty 206), a 503
// or a dropped connection is tried again as a download's range is; only a failure that lasts
// through the tries reaches the program, as an error and never as an early end of the file.
TEST_F(E2EMount, ReadsInsideTheSizeAreTriedAgainAndNeverEndEarly) {
  const std::string content = pattern(2 << 20, 4);
  ASSERT_TRUE(e2e.emu().seedFile("/r/data.bin", content));
  ASSERT_TRUE(startMount());
  const std::string file = shq((mnt->dir() / "r/data.bin").string());
  const fs::path out = e2e.home() / "out.bin";
  // Each row arms one fault on the content requests. `status` and `bytes` matter just to the kinds
  // that use them and are 0 elsewhere.
  struct Case {
    std::string why;
    emulator::FaultKind kind;
    int status;
    std::uint64_t bytes;
    int count;  // 0: on every request
    bool copy;  // cp of the whole file, else dd of two blocks in the middle
  } cases[] = {
      {"an empty 206 on the first read of a copy", emulator::FaultKind::EmptyBody, 0, 0, 1, true},
      {"a 503 on a read in the middle", emulator::FaultKind::Status, 503, 0, 1, false},
      {"a connection dropped on a read in the middle", emulator::FaultKind::DropDuringBody, 0, 1000, 1, false},
      {"an empty 206 on every try", emulator::FaultKind::EmptyBody, 0, 0, 0, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    auto f = netdrift::testing::fault("bytes", tc.kind, tc.count);
    // A status is set only where the row names one; the other kinds keep what `fault` gave them.
    if (tc.status != 0) f.status = tc.status;
    f.bytes = tc.bytes;
    e2e.emu().addFault(f);
    const auto before = e2e.emu().callCount("bytes");
    std::error_code ec;
    // The copy of the pass before is removed, so that an old, complete file cannot pass for this
    // pass's result. The error code absorbs the first pass, where there is no file yet.
    fs::remove(out, ec);
    auto r = tc.copy ? sh("cp " + file + " " + shq(out.string()))
                     : sh("dd if=" + file + " bs=4096 skip=100 count=2 status=none");
    // The faults are cleared before the checks, since the lasting one would otherwise stay armed
    // and a failed ASSERT would skip the clearing.
    e2e.emu().clearFaults();
    // With a fault on every request the program must see EIO. An early end of file would be worse
    // than an error, because cp would then report success for a truncated copy.
    if (tc.count == 0) {
      EXPECT_NE(r.status, 0) << describe(r);
      EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << describe(r);
      EXPECT_GE(e2e.emu().callCount("bytes") - before, 3) << "the bounded tries";
      continue;
    }
    ASSERT_EQ(r.status, 0) << describe(r);
    // dd skips 100 blocks of 4096 bytes and reads two, so the expected piece starts at 409600 and
    // is 8192 bytes long.
    const std::string want = tc.copy ? content : content.substr(100 * 4096, 2 * 4096);
    const std::string got = tc.copy ? readFile(out) : r.out;
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the bytes differ";
  }
}

// The size a user notices: 100 MiB into the mount and back out, equal.
// A file replaced by another client (`netdrift upload` from elsewhere) while the mount still
// knows the old one, from the kernel's timeout or from a listing kept by --dir-cache: the next
// cat reads the new content at once; a descriptor that had read the old one answers ESTALE
// rather than bytes of the new one after those of the old.
TEST_F(E2EMount, AFileReplacedElsewhereIsReadAtOnceAndAnOpenReaderIsNotSpliced) {
  // The second row keeps listings for far longer than the test takes to replace the file, so the
  // fresh content cannot be explained by an expired cache.
  struct Case {
    const char* why;
    std::vector<std::string> flags;
  } cases[] = {
      {"default flags", {}},
      {"the listings kept for a minute", {"--dir-cache", "60s"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    // The two contents differ in both seed and length. The new one is the longer, so the read at
    // offset 4 further down lies inside either file and cannot fail merely for being past the end.
    const std::string before = pattern(300000, 1), after = pattern(450000, 2);
    ASSERT_TRUE(e2e.emu().seedFile("/r/f.bin", before));
    ASSERT_TRUE(startMount(MountOptions{false, tc.flags}));
    const std::string file = shq((mnt->dir() / "r/f.bin").string());
    auto first = sh("cat " + file);
    ASSERT_EQ(first.status, 0) << describe(first);
    ASSERT_TRUE(first.out == before);
    Fd reader(::open((mnt->dir() / "r/f.bin").c_str(), O_RDONLY));
    ASSERT_GE(reader.get(), 0) << std::strerror(errno);
    char head[4];
    // Four bytes of the old content are handed out here. The pread at offset 4 after the
    // replacement would continue right behind them, which is the splice that must not happen.
    ASSERT_EQ(::pread(reader.get(), head, sizeof head, 0), 4);

    const fs::path local = e2e.home() / "replacement.bin";
    writeFile(local, after);
    // The upload is made by a separate process that talks to the service directly, so the mount is
    // not told of the change.
    auto up = e2e.run({"upload", local.string(), "/r/f.bin"});
    ASSERT_EQ(up.status, 0) << describe(up);

    auto cat = sh("cat " + file);
    EXPECT_EQ(cat.status, 0) << describe(cat);
    EXPECT_TRUE(cat.out == after) << "cat read " << cat.out.size() << " bytes, the new file has " << after.size();
    char more[4096];
    EXPECT_EQ(::pread(reader.get(), more, sizeof more, 4), -1);
    EXPECT_EQ(errno, ESTALE) << std::strerror(errno);
    // The refused read on the old descriptor must not disturb a later open of the same path, so
    // the file is read once more.
    EXPECT_EQ(sh("cat " + file).out.size(), after.size()) << "and again";
    // An open descriptor keeps a file system busy, so it is closed before the mount is stopped.
    reader.close();
    auto r = mnt->stop();
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    // The directory is removed so that the next row seeds the old content again and starts from
    // the same state with a new mount.
    ASSERT_TRUE(e2e.emu().remove("/r"));
  }
}

TEST_F(E2EMount, CopiesA100MiBFileInAndOutUnchanged) {
  // This is 104857600 bytes, the figure searched for in the output of ls below.
  const std::size_t size = 100u << 20;
  fs::path src = e2e.home() / "big.src";
  fs::path back = e2e.home() / "big.back";
  writeFile(src, pattern(size, 7));
  ASSERT_TRUE(startMount());
  ASSERT_EQ(::mkdir((mnt->dir() / "media").c_str(), 0755), 0) << std::strerror(errno);

  // Both copies get a limit of 200 seconds, because the close inside cp waits for the upload to
  // finish.
  auto in = sh("cp " + shq(src.string()) + " " + shq((mnt->dir() / "media/big.bin").string()), {}, 200s);
  ASSERT_EQ(in.status, 0) << describe(in);
  auto ls = sh("ls -l " + shq((mnt->dir() / "media").string()));
  EXPECT_NE(ls.out.find(" 104857600 "), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("big.bin"), std::string::npos) << ls.out;

  auto out = sh("cp " + shq((mnt->dir() / "media/big.bin").string()) + " " + shq(back.string()), {}, 200s);
  ASSERT_EQ(out.status, 0) << describe(out);
  auto cmp = sh("cmp " + shq(src.string()) + " " + shq(back.string()));
  EXPECT_EQ(cmp.status, 0) << describe(cmp);
  // The files are passed on standard input, so md5sum prints "-" in place of a name and equal
  // contents give equal lines.
  auto sums = sh("md5sum < " + shq(src.string()) + " && md5sum < " + shq(back.string()));
  ASSERT_EQ(sums.status, 0) << describe(sums);
  // The two lines have the same length, so the position of the first newline serves both as the
  // end of the first line and as the length of the second.
  auto nl = sums.out.find('\n');
  EXPECT_EQ(sums.out.substr(0, nl), sums.out.substr(nl + 1, nl)) << sums.out;
  auto remote = e2e.emu().stat("/media/big.bin");
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->size, static_cast<std::int64_t>(size));
  // md5sum writes the digest, two spaces and "-" for standard input; the same tail is added to the
  // service's digest to make the two comparable.
  EXPECT_EQ(remote->md5 + "  -", sums.out.substr(0, nl)) << "the service holds the same bytes";
  EXPECT_TRUE(eventually([&] { return stagingFiles().empty(); }, 20s)) << "the staging file is removed at release";
}

TEST_F(E2EMount, ParallelCopiesInAndOutStayApart) {
  ASSERT_TRUE(startMount());
  std::string script;
  for (int i = 0; i < 6; ++i) {
    // Each file has its own length and its own seed: the first is 3145728 bytes, the second 12345
    // more. Bytes that strayed from one copy into another would therefore change the content
    // compared below.
    writeFile(e2e.home() / ("src" + std::to_string(i)), pattern((3 << 20) + i * 12345, 20 + i));
    // The commands run in the home directory and each ends in "&", so the six copies run side by
    // side until the closing `wait`.
    script += fmt::format("cp src{0} mnt/par{0} & ", i);
  }
  auto in = sh(script + "wait", e2e.home());
  ASSERT_EQ(in.status, 0) << describe(in);
  // A `wait` without arguments returns 0 whatever the jobs returned, so a cp that failed shows
  // only in the error output.
  ASSERT_EQ(in.err, "");
  std::string out;
  for (int i = 0; i < 6; ++i) out += fmt::format("cat mnt/par{0} > back{0} & ", i);
  auto back = sh(out + "wait", e2e.home());
  ASSERT_EQ(back.status, 0) << describe(back);
  for (int i = 0; i < 6; ++i) {
    const std::string want = pattern((3 << 20) + i * 12345, 20 + i);
    const std::string got = readFile(e2e.home() / ("back" + std::to_string(i)));
    // The service's bytes are compared separately from those read back, so a failure tells whether
    // the way in or the way out mixed them up.
    const std::string remote = e2e.emu().readFile("/par" + std::to_string(i)).value_or("");
    EXPECT_TRUE(got == want) << i << ": read back " << got.size() << " bytes of " << want.size();
    EXPECT_TRUE(remote == want) << i << ": the service holds " << remote.size() << " bytes of " << want.size();
  }
}

// --- writing ---

TEST_F(E2EMount, EachCloseUploadsTheWholeFile) {
  ASSERT_TRUE(startMount());
  const fs::path dir = mnt->dir();
  // The steps build on one another: each starts from the f.txt that the previous one left, so
  // their order cannot be changed without working out the contents again.
  struct Step {
    std::string command;  // run in the mount's top directory
    std::string want;     // the remote content afterwards
    int uploads;          // pre-creations it costs
    int parts = -1;       // parts it sends, when it must be exactly that
  } steps[] = {
      {"printf 'hello\\n' > f.txt", "hello\n", 1},
      {"echo more >> f.txt", "hello\nmore\n", 1},
      {"printf XY | dd of=f.txt bs=1 seek=2 conv=notrunc status=none", "heXYo\nmore\n", 1},
      // A time is kept by making the file again from its checksums: no content is sent.
      {"touch f.txt", "heXYo\nmore\n", 1, 0},
      {"chmod 600 f.txt && touch -d 2001-01-01 f.txt", "heXYo\nmore\n", 1, 0},  // the mode: accepted, ignored
      {"cat f.txt > /dev/null", "heXYo\nmore\n", 0},
      {"truncate -s 3 f.txt", "heX", 1},
      {"truncate -s 3 f.txt", "heX", 1},  // the same length still counts as a change
      {"truncate -s 6 f.txt", std::string("heX\0\0\0", 6), 1},
      {"printf new > f.txt", "new", 1},
      {"printf gap | dd of=f.txt bs=1 seek=6 conv=notrunc status=none", std::string("new\0\0\0gap", 9), 1},
      {"mkdir -p sub && printf 'in sub' > sub/g.txt", std::string("new\0\0\0gap", 9), 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command);
    // The counters run on through the whole test, so each step is judged by the difference from
    // the values taken here.
    auto before = e2e.emu().callCount("precreate");
    auto partsBefore = e2e.emu().callCount("superfile2");
    auto r = sh(step.command, dir);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(e2e.emu().callCount("precreate") - before, step.uploads);
    // The parts are counted only for the steps that set a number. For the two touch steps the
    // number is 0: a new pre-creation is made, but no content goes with it.
    if (step.parts >= 0) EXPECT_EQ(e2e.emu().callCount("superfile2") - partsBefore, step.parts);
    EXPECT_EQ(e2e.emu().readFile("/f.txt").value_or("<none>"), step.want);
    EXPECT_EQ(readFile(dir / "f.txt"), step.want) << "read back through the mount";
    // The size must follow the content, also where a write leaves a hole: writing "gap" at offset
    // 6 of the 3-byte "new" gives 9 bytes, with three NULs between.
    EXPECT_EQ(fs::file_size(dir / "f.txt"), step.want.size()) << "the size of the last upload";
  }

  // The last step writes another file and leaves f.txt as it was, so its own result is checked
  // here.
  EXPECT_EQ(e2e.emu().readFile("/sub/g.txt").value_or("<none>"), "in sub");
  EXPECT_TRUE(eventually([&] { return stagingFiles().empty(); })) << "staging files are removed at release";
  EXPECT_TRUE(recoveryFiles().empty());
  auto r = mnt->stop();
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err, "");
}

TEST_F(E2EMount, ASecondWriterIsRefusedWhileTheFirstIsOpen) {
  ASSERT_TRUE(e2e.emu().seedFile("/w.txt", "abc"));
  ASSERT_TRUE(startMount());
  const std::string path = (mnt->dir() / "w.txt").string();

  Fd first(::open(path.c_str(), O_WRONLY));
  ASSERT_GE(first.get(), 0) << std::strerror(errno);
  // The written bytes stay staged while the descriptor is open, which lets the checks below tell
  // them from the stored "abc".
  ASSERT_EQ(::pwrite(first.get(), "XYZW", 4, 0), 4) << std::strerror(errno);
  // Truncation is among the flags because a refused open must not cut the file either; the read
  // after the loop still has to find "abc".
  for (int flags : {O_WRONLY, O_RDWR, O_WRONLY | O_TRUNC}) {
    // errno is reset so that a value left by an earlier call cannot be taken for this open's
    // answer.
    errno = 0;
    Fd second(::open(path.c_str(), flags));
    EXPECT_EQ(second.get(), -1) << "flags " << flags;
    EXPECT_EQ(errno, EBUSY) << "flags " << flags << ": " << std::strerror(errno);
  }
  // Readers still see the last upload, not the staged bytes.
  EXPECT_EQ(readFile(path), "abc");
  // The close carries the upload, so its return value tells whether the bytes reached the service,
  // and the content can be checked right after it.
  ASSERT_EQ(first.close(), 0) << std::strerror(errno);
  EXPECT_EQ(e2e.emu().readFile("/w.txt").value_or("<none>"), "XYZW");

  // The kernel sends the release after close has returned; whether a write open may follow at
  // once is the next test's matter.
  int again = -1;
  // The wait ends on a successful open or on an error other than EBUSY, so an unexpected error
  // does not use up the whole time limit.
  EXPECT_TRUE(eventually([&] { return (again = ::open(path.c_str(), O_WRONLY | O_APPEND)) >= 0 || errno != EBUSY; }))
      << "a write open is accepted again once the first handle is released";
  // From here the wrapper owns the descriptor and closes it even if one of the following checks
  // ends the test.
  Fd reopened(again);
  ASSERT_GE(again, 0) << std::strerror(errno);
  ASSERT_EQ(::write(again, "!", 1), 1);
  ASSERT_EQ(reopened.close(), 0) << std::strerror(errno);
  EXPECT_EQ(e2e.emu().readFile("/w.txt").value_or("<none>"), "XYZW!");
}

// Scripts append to one file over and over; each close ends the only open of the file, so the
// next write open must not find the file busy, however soon it comes.
TEST_F(E2EMount, AWriteOpenRightAfterACloseIsAccepted) {
  ASSERT_TRUE(e2e.emu().seedFile("/log.txt", "start\n"));
  ASSERT_TRUE(startMount());
  const std::string path = (mnt->dir() / "log.txt").string();
  std::string want = "start\n";
  std::vector<std::string> refused;
  // A late release is a narrow race: many rounds make it show.
  constexpr int kOpens = 1500;
  for (int i = 0; i < kOpens; ++i) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND));
    // A refused open is noted and the round skipped, so the failure message can say how often it
    // happened and not just that it did.
    if (fd.get() < 0) {
      refused.push_back(std::to_string(i) + ": " + std::strerror(errno));
      continue;
    }
    std::string line = std::to_string(i) + "\n";
    ASSERT_EQ(::write(fd.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ASSERT_EQ(fd.close(), 0) << std::strerror(errno);
    // Only lines that were really written join the expected text, so the final comparison checks
    // for lost or repeated appends independently of refused opens.
    want += line;
  }
  // The message is evaluated only when the check fails, so `front()` is not called on an empty
  // vector.
  EXPECT_TRUE(refused.empty()) << refused.size() << " of " << kOpens
                               << " write opens refused, the first: " << refused.front();
  EXPECT_TRUE(e2e.emu().readFile("/log.txt").value_or("") == want);
}

TEST_F(E2EMount, StagedWritesShowAtOnceAndUploadAtFsync) {
  ASSERT_TRUE(e2e.emu().seedFile("/s.txt", "old", 1700000000));
  ASSERT_TRUE(startMount());
  const std::string path = (mnt->dir() / "s.txt").string();
  // The open has no O_TRUNC and changes nothing by itself, so the stat that follows must still
  // show the time kept by the service.
  Fd fd(::open(path.c_str(), O_WRONLY));
  ASSERT_GE(fd.get(), 0) << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1700000000) << "opened, not yet written: the service's time";
  ASSERT_EQ(::pwrite(fd.get(), "0123456789", 10, 0), 10);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10) << "stat shows the staged bytes, as fstat does";
  EXPECT_NE(st.st_mtime, 1700000000) << "written: the time of the write";
  // The path and the descriptor are asked separately, since a program may use either and both must
  // give the staged size.
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  EXPECT_EQ(st.st_size, 10);
  EXPECT_EQ(e2e.emu().readFile("/s.txt").value_or(""), "old") << "nothing is sent before a flush";

  // The count is taken after the write, so exactly one more pre-creation has to come from the
  // fsync, and none from the close at the end.
  auto uploads = e2e.emu().callCount("precreate");
  ASSERT_EQ(::fsync(fd.get()), 0) << std::strerror(errno);
  EXPECT_EQ(e2e.emu().callCount("precreate"), uploads + 1) << "fsync uploads";
  EXPECT_EQ(e2e.emu().readFile("/s.txt").value_or(""), "0123456789");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10);
  // A reader that opens the path now gets the new bytes, although the writer still has the file
  // open.
  EXPECT_EQ(readFile(path), "0123456789");

  ASSERT_EQ(fd.close(), 0) << std::strerror(errno);
  EXPECT_EQ(e2e.emu().callCount("precreate"), uploads + 1) << "nothing changed since the fsync";
}

// --- changes to the tree ---

namespace {

// A small remote tree for one case: "dir/" makes a directory, "path=content" a file.
void seed(netdrift::emulator::Emulator& emu, const std::string& under, const std::vector<std::string>& entries) {
  // An entry is split at its first "=". "x/a=A" becomes the file x/a with the content "A", and
  // "d/" has no "=" and becomes a directory after its last character is cut off. ASSERT needs a
  // function that returns void, which is why nothing is returned.
  for (const auto& e : entries) {
    auto eq = e.find('=');
    if (eq == std::string::npos)
      ASSERT_TRUE(emu.mkdir(under + "/" + e.substr(0, e.size() - 1))) << e;
    else
      ASSERT_TRUE(emu.seedFile(under + "/" + e.substr(0, eq), e.substr(eq + 1))) << e;
  }
}

// Turns the entries of a table into the full paths that a tree listing gives: "b.txt=A" under
// "/case1" becomes "/case1/b.txt=A". They are sorted here so that a table may list them in any
// order, and taken by value so that it is not changed.
std::vector<std::string> prefixed(const std::string& under, std::vector<std::string> entries) {
  for (auto& e : entries) e = under + "/" + e;
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace

TEST_F(E2EMount, MovesRemovesAndMakesDirectoriesWithTheUsualTools) {
  // `before` and `after` use the notation of `seed`. In `after` the parent directories are written
  // out too, because the tree listings include them.
  struct Case {
    std::string why;
    std::vector<std::string> before;
    std::string command;  // run in the case's directory inside the mount
    std::string failure;  // "" when the command succeeds; else in its error output
    std::vector<std::string> after;
  } cases[] = {
      {"rename in place", {"a.txt=A"}, "mv a.txt b.txt", "", {"b.txt=A"}},
      {"move to another directory", {"a.txt=A", "d/"}, "mv a.txt d/", "", {"d/", "d/a.txt=A"}},
      {"move across directories with a new name", {"x/a=A", "y/"}, "mv x/a y/b", "", {"x/", "y/", "y/b=A"}},
      {"a file over an existing file replaces it", {"a=new", "b=old"}, "mv a b", "", {"b=new"}},
      {"a directory over an empty directory replaces it", {"s/f=F", "t/"}, "mv -T s t", "", {"t/", "t/f=F"}},
      {"a directory over a non-empty directory",
       {"s/f=F", "t/g=G"},
       "mv -T s t",
       "Directory not empty",
       {"s/", "s/f=F", "t/", "t/g=G"}},
      {"move a directory with its content", {"s/a/b=B", "t/"}, "mv s t/", "", {"t/", "t/s/", "t/s/a/", "t/s/a/b=B"}},
      {"rm of a file", {"a=A", "b=B"}, "rm a", "", {"b=B"}},
      {"rm of a missing file", {"a=A"}, "rm nope", "No such file or directory", {"a=A"}},
      {"rmdir of a non-empty directory", {"d/f=F"}, "rmdir d", "Directory not empty", {"d/", "d/f=F"}},
      {"rmdir of an empty directory", {"d/", "e=E"}, "rmdir d", "", {"e=E"}},
      {"rmdir of a file", {"f=F"}, "rmdir f", "Not a directory", {"f=F"}},
      {"rm -r of a tree", {"d/x/y=Y", "d/z=Z", "keep=K"}, "rm -r d", "", {"keep=K"}},
      {"mkdir -p of nested directories", {}, "mkdir -p p/q/r", "", {"p/", "p/q/", "p/q/r/"}},
      {"mkdir of an existing directory", {"p/"}, "mkdir p", "File exists", {"p/"}},
  };
  ASSERT_TRUE(startMount());
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    const std::string under = "/case" + std::to_string(++n);
    // The directory is made explicitly, because a row with nothing in `before` would otherwise
    // have no place to run its command in.
    ASSERT_TRUE(e2e.emu().mkdir(under));
    seed(e2e.emu(), under, tc.before);
    // The leading slash is cut off, since joining an absolute path with "/" would discard the
    // mount's directory and leave "/case1" of the local machine.
    auto r = sh(tc.command, mnt->dir() / under.substr(1));
    if (tc.failure.empty()) {
      EXPECT_EQ(r.status, 0) << describe(r);
    } else {
      // A refused command must also leave the tree alone, so both trees are still compared with
      // `after` below.
      EXPECT_NE(r.status, 0) << describe(r);
      EXPECT_NE(r.err.find(tc.failure), std::string::npos) << describe(r);
    }
    auto want = prefixed(under, tc.after);
    EXPECT_EQ(remoteTree(under), want) << "the service's tree";
    EXPECT_EQ(localTree(mnt->dir() / under.substr(1), under), want) << "the tree seen through the mount";
  }
}

// The kernel answers some of these itself from its cached entries; the service is never asked
// to overwrite in the wrong direction either way.
TEST_F(E2EMount, RenameOntoAnExistingEntryAnswersWhatRenameDoes) {
  // These rows call rename(2) directly. The mv tool would look at the target first and move the
  // source into an existing directory, so it could not show these answers.
  struct Case {
    std::string why;
    std::vector<std::string> before;
    std::string from, to;
    int err;  // 0 for success
    std::vector<std::string> after;
  } cases[] = {
      {"file over file", {"a=A", "b=B"}, "a", "b", 0, {"b=A"}},
      {"file over file in another directory", {"a=A", "d/b=B"}, "a", "d/b", 0, {"d/", "d/b=A"}},
      {"directory over an empty directory", {"s/f=F", "t/"}, "s", "t", 0, {"t/", "t/f=F"}},
      {"directory over a non-empty directory", {"s/", "t/g=G"}, "s", "t", ENOTEMPTY, {"s/", "t/", "t/g=G"}},
      {"file over a directory", {"a=A", "t/"}, "a", "t", EISDIR, {"a=A", "t/"}},
      {"directory over a file", {"s/", "b=B"}, "s", "b", ENOTDIR, {"b=B", "s/"}},
      {"a missing source", {"b=B"}, "nope", "c", ENOENT, {"b=B"}},
  };
  ASSERT_TRUE(startMount());
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    const std::string under = "/ren" + std::to_string(++n);
    ASSERT_TRUE(e2e.emu().mkdir(under));
    seed(e2e.emu(), under, tc.before);
    const fs::path dir = mnt->dir() / under.substr(1);
    errno = 0;
    int rc = ::rename((dir / tc.from).c_str(), (dir / tc.to).c_str());
    // errno has a meaning only after a failure, so a successful call is recorded as 0.
    int err = rc == 0 ? 0 : errno;
    EXPECT_EQ(err, tc.err) << std::strerror(err);
    auto want = prefixed(under, tc.after);
    EXPECT_EQ(remoteTree(under), want);
    EXPECT_EQ(localTree(dir, under), want);
    if (tc.err == 0) {
      struct stat st {};
      ASSERT_EQ(::stat((dir / tc.to).c_str(), &st), 0);
      // The number follows the path: "a" renamed to "d/b" must report the hash of "/ren2/d/b", not
      // the one of "/ren2/a".
      EXPECT_EQ(st.st_ino, static_cast<ino_t>(pathInode(under + "/" + tc.to)))
          << "a moved entry takes its new path's number";
    }
  }
}

// --- failed uploads and their recovery ---

TEST_F(E2EMount, EmptyNewFilesStayInTheMountAndAnExistingFileCutToNothingIsKept) {
  ASSERT_TRUE(e2e.emu().seedFile("/existing.txt", "keep me"));
  ASSERT_TRUE(startMount());
  // The count is taken before the empty files are made, so that any attempt to send one would
  // raise it.
  const auto uploads = e2e.emu().callCount("precreate");
  for (const char* command : {"touch new.txt", "printf '' > other.txt", ": > third.txt && rm third.txt",
                              "touch moved.txt && mv moved.txt renamed.txt"}) {
    auto r = sh(command, mnt->dir());
    EXPECT_EQ(r.status, 0) << command << ": " << describe(r);
  }
  for (const char* name : {"new.txt", "other.txt", "renamed.txt"}) {
    struct stat st {};
    ASSERT_EQ(::stat((mnt->dir() / name).c_str(), &st), 0) << name << ": " << std::strerror(errno);
    EXPECT_EQ(st.st_size, 0) << name;
    EXPECT_FALSE(e2e.emu().stat(std::string("/") + name)) << name << ": the service keeps no empty files";
  }
  for (const char* gone : {"third.txt", "moved.txt"}) EXPECT_FALSE(fs::exists(mnt->dir() / gone)) << gone;
  auto listed = sh("ls", mnt->dir());
  EXPECT_EQ(listed.out, "existing.txt\nnew.txt\nother.txt\nrenamed.txt\n");
  EXPECT_EQ(e2e.emu().callCount("precreate"), uploads) << "an empty file is never sent";
  EXPECT_TRUE(recoveryFiles().empty()) << "nor kept for recovery";

  // new.txt gets content here and is uploaded, so it no longer belongs to the empty files counted
  // when the mount ends.
  auto written = sh("printf 'later' > new.txt", mnt->dir());
  EXPECT_EQ(written.status, 0) << describe(written);
  EXPECT_EQ(e2e.emu().readFile("/new.txt").value_or(""), "later") << "written later, it is uploaded as usual";

  // Cutting a file the service has to nothing cannot be saved: it fails, and nothing is deleted.
  auto r = sh("truncate -s 0 existing.txt", mnt->dir());
  EXPECT_NE(r.status, 0) << describe(r);
  // The truncate tool opens the file and cuts it through a descriptor, so the refusal reaches it
  // as an input/output error when the staged change cannot be saved.
  EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << describe(r);
  fs::path recovered;
  ASSERT_TRUE(eventually([&] {
    auto found = recoveryFiles();
    if (!found.empty()) recovered = found.front();
    return !recovered.empty();
  })) << "the release moves the empty staging file into the recovery directory";
  std::smatch m;
  std::string base = recovered.filename().string();
  // The match results point into `base`, so it has to be a named string that outlives them.
  ASSERT_TRUE(std::regex_match(base, m, kRecoveryName)) << base;
  EXPECT_EQ(m[1].str(), "existing.txt");
  EXPECT_EQ(fs::file_size(recovered), 0u);
  EXPECT_EQ(e2e.emu().readFile("/existing.txt").value_or(""), "keep me");
  EXPECT_TRUE(stagingFiles().empty());
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  // The recovery directory exists only since the file above was moved there, so its mode can be
  // checked only now.
  ASSERT_EQ(::stat(recoveryDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700 & ~mask) << "the recovery directory is the owner's only";

  auto stopped = mnt->stop();
  EXPECT_EQ(stopped.status, 0) << describe(stopped);
  // The error output is read after the stop, when it is complete, so a repeated line would be
  // counted as well.
  EXPECT_EQ(countLines(stopped.err, recoveryLine("/existing.txt", recovered)), 1) << stopped.err;
  // The two files are other.txt and renamed.txt: new.txt was uploaded once it had content,
  // third.txt was removed, and moved.txt lives on as renamed.txt.
  EXPECT_EQ(countLines(stopped.err,
                       "netdrift: 2 empty files created in the mount not kept: the service stores no "
                       "empty files"),
            1)
      << stopped.err;
}

TEST_F(E2EMount, AnUploadFailingAtCloseIsRetriedAtReleaseOrRecovered) {
  // The close and the release each try the upload. One armed refusal is used up by the close and
  // lets the release succeed; a refusal that lasts until it is cleared stops both.
  struct Case {
    std::string why;
    std::string name;
    int failures;    // precreate refusals armed; 0 until cleared
    bool recovered;  // the release's upload fails too
  } cases[] = {
      {"every upload fails", "lost.bin", 0, true},
      {"only the close's upload fails", "saved.bin", 1, false},
  };
  ASSERT_TRUE(startMount());
  ASSERT_EQ(::mkdir((mnt->dir() / "d").c_str(), 0755), 0);
  const std::string content = pattern(70000, 3);
  fs::path src = e2e.home() / "src.bin";
  writeFile(src, content);
  std::map<std::string, fs::path> recoveries;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    failEndpoint("precreate", tc.failures);
    auto r = sh("cp " + shq(src.string()) + " " + shq((mnt->dir() / "d" / tc.name).string()));
    // Both rows must fail here: cp sees just the result of the close and cannot know whether the
    // release will save the file later.
    EXPECT_NE(r.status, 0) << "cp reports the failed close: " << describe(r);
    EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << describe(r);
    if (tc.recovered) {
      fs::path found;
      ASSERT_TRUE(eventually(
          [&] {
            for (const auto& p : recoveryFiles())
              if (p.filename().string().ends_with("-" + tc.name)) found = p;
            return !found.empty();
          },
          30s))
          << "the release tries the upload again before it keeps the bytes";
      EXPECT_TRUE(readFile(found) == content) << "the recovery file holds the written bytes";
      EXPECT_FALSE(e2e.emu().stat("/d/" + tc.name));
      recoveries[tc.name] = found;
    } else {
      // The release runs after cp has ended, so the file appears on the service some time later
      // and has to be waited for.
      ASSERT_TRUE(eventually([&] { return e2e.emu().stat("/d/" + tc.name).has_value(); }))
          << "the release uploads what the close could not";
      EXPECT_TRUE(e2e.emu().readFile("/d/" + tc.name).value_or("") == content);
    }
    // The faults are cleared only after the release has had its outcome; done earlier, the
    // release's upload in the first row could succeed and no recovery file would appear.
    e2e.emu().clearFaults();
    EXPECT_TRUE(eventually([&] { return stagingFiles().empty(); }));
  }
  EXPECT_EQ(recoveryFiles().size(), 1u);
  auto r = mnt->stop();
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err, recoveryLine("/d/lost.bin", recoveries["lost.bin"])) << "one line, for the lost file only";
}

// A creation that the service answers without the file's record is no save: the mount must not
// keep a file without an identity (whose rename and removal would then touch nothing). One such
// answer is made good by the upload's next try, and a new file that the listing shows with these
// very bytes is saved. (The client's tests show an upload failing when nothing names the file;
// the mount's release then keeps the bytes as for any failed upload.)
TEST_F(E2EMount, ACreationAnsweredWithoutItsRecordIsMadeGood) {
  // Each row brings its own fault, armed just for the copy. The rename and the removal that follow
  // run against a service that answers normally.
  struct Case {
    std::string why;
    std::string name;
    emulator::Fault fault;
  } cases[] = {
      {"one empty answer to the creation", "empty.bin",
       netdrift::testing::fault("create", emulator::FaultKind::EmptyBody)},
      {"no answer names a new file, but the listing shows its bytes", "listed.bin",
       netdrift::testing::fault("*", emulator::FaultKind::NoRecord, 0)},
  };
  ASSERT_TRUE(startMount());
  ASSERT_EQ(::mkdir((mnt->dir() / "d").c_str(), 0755), 0);
  std::string content;  // text, so that a remote tree that differs reads in the failure
  for (int i = 0; i < 5000; ++i) content += "line " + std::to_string(i) + "\n";
  fs::path src = e2e.home() / "src.bin";
  writeFile(src, content);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    const fs::path target = mnt->dir() / "d" / tc.name;
    e2e.emu().addFault(tc.fault);
    auto r = sh("cp " + shq(src.string()) + " " + shq(target.string()));
    e2e.emu().clearFaults();
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(fs::file_size(target), content.size());
    // Renaming right after the copy is the real test: it can move the file on the service only if
    // the mount knows which file it has stored.
    auto mv = sh("mv " + shq(target.string()) + " " + shq((mnt->dir() / "d" / "moved.bin").string()));
    ASSERT_EQ(mv.status, 0) << describe(mv);
    EXPECT_EQ(remoteTree("/d"), std::vector<std::string>{"/d/moved.bin=" + content}) << "the rename moved the file";
    // The removal also empties the directory for the next row, which uses the name moved.bin
    // again.
    auto rm = sh("rm " + shq((mnt->dir() / "d" / "moved.bin").string()));
    ASSERT_EQ(rm.status, 0) << describe(rm);
    EXPECT_EQ(remoteTree("/d"), std::vector<std::string>{}) << "the removal removed it";
  }
}

TEST_F(E2EMount, AnInterruptWaitsForTheUploadOfARelease) {
  ASSERT_TRUE(startMount());
  const std::string content = pattern(200000, 5);
  fs::path src = e2e.home() / "src.bin";
  writeFile(src, content);
  // The close's upload is refused, so the release uploads; its last step is held for a while.
  failEndpoint("precreate", 1);
  // The hold of 3 seconds keeps the release's upload unfinished while the signal is sent.
  delayEndpoint("create", 3s);
  auto cp = sh("cp " + shq(src.string()) + " " + shq((mnt->dir() / "slow.bin").string()));
  // cp has already ended with the error from its close, so what goes on from here is the work of
  // the mount alone.
  EXPECT_NE(cp.status, 0) << describe(cp);
  // The close's attempt stopped at the pre-creation, so the first call to this endpoint belongs to
  // the release.
  ASSERT_TRUE(eventually([&] { return e2e.emu().callCount("create") >= 1; }, 20s))
      << "the release's upload reached its creation step";
  // This makes sure that the signal really comes in the middle of the upload; with the file
  // already there, the test would prove nothing.
  ASSERT_FALSE(e2e.emu().stat("/slow.bin")) << "still held";

  // The limit of 60 seconds is well above the hold, so the command has time to finish the upload
  // before it exits.
  auto r = mnt->stop(SIGINT, 60s);
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(e2e.emu().readFile("/slow.bin").value_or("") == content)
      << "the command ended only after the upload was complete";
  EXPECT_EQ(r.err.find("upload failed"), std::string::npos) << r.err;
  EXPECT_TRUE(recoveryFiles().empty());
  EXPECT_TRUE(stagingFiles().empty());
}

// --- read-only ---

TEST_F(E2EMount, AReadOnlyMountRefusesEveryChangeAndStillReads) {
  ASSERT_TRUE(e2e.emu().seedFile("/f.txt", "content"));
  ASSERT_TRUE(e2e.emu().seedFile("/d/g.txt", "gee"));
  ASSERT_TRUE(e2e.emu().mkdir("/empty"));
  ASSERT_TRUE(startMount(MountOptions{.readOnly = true}));
  auto m = findMount(mnt->dir());
  ASSERT_TRUE(m);
  // The kernel's own mount option is checked, because the commands below expect the error text of
  // a read-only file system.
  EXPECT_TRUE(hasMountOption(m->options, "ro")) << m->options;

  const auto treeBefore = remoteTree();
  // The counts are kept so that a change sent to the service shows even if it would have left the
  // tree as it is.
  const auto countsBefore = e2e.emu().callCounts();
  for (const std::string command : {
           "touch new.txt",
           "echo x > new.txt",
           "echo x >> f.txt",
           "echo x > f.txt",
           "truncate -s 1 f.txt",
           "printf ab | dd of=f.txt conv=notrunc status=none",
           "mkdir newdir",
           "rm f.txt",
           "rmdir empty",
           "mv f.txt moved.txt",
           "mv f.txt d/",
           "rm -r d",
       }) {
    auto r = sh(command, mnt->dir());
    EXPECT_NE(r.status, 0) << command << ": " << describe(r);
    // The commands have different reasons to touch the tree, but the same error text must reach
    // the user from each of them.
    EXPECT_NE(r.err.find("Read-only file system"), std::string::npos) << command << ": " << describe(r);
  }
  EXPECT_EQ(readFile(mnt->dir() / "f.txt"), "content");
  EXPECT_EQ(readFile(mnt->dir() / "d/g.txt"), "gee");
  EXPECT_EQ(remoteTree(), treeBefore);
  EXPECT_TRUE(stagingFiles().empty()) << "nothing was staged";
  auto countsAfter = e2e.emu().callCounts();
  // An endpoint that had not been called before may be absent from the first map, so its count is
  // taken as 0 there.
  for (const char* endpoint : {"precreate", "superfile2", "create", "filemanager"})
    EXPECT_EQ(countsAfter[endpoint], countsBefore.count(endpoint) ? countsBefore.at(endpoint) : 0) << endpoint;
  auto r = mnt->stop();
  EXPECT_EQ(r.status, 0) << describe(r);
}

// --- rsync ---

TEST_F(E2EMount, RsyncCopiesATreeInAndUpdatesIt) {
  // The check comes before anything is set up, so a machine without the tool skips the test at no
  // cost.
  if (!fs::exists("/usr/bin/rsync")) GTEST_SKIP() << "rsync is not installed";
  const fs::path src = e2e.home() / "tree";
  writeFile(src / "a.txt", "alpha");
  writeFile(src / "sub/b.bin", pattern(300000, 11));
  writeFile(src / "sub/deeper/c.txt", "gamma");
  writeFile(src / "gone.txt", "to be deleted");
  // A directory without files shows that the structure itself is copied, not just the paths that
  // files need.
  fs::create_directories(src / "emptydir");
  ASSERT_TRUE(startMount());
  const fs::path dst = mnt->dir() / "backup";

  // The slash after the source makes rsync copy what is inside the directory; without it, the
  // files would land in "backup/tree".
  auto first = sh("rsync -a " + shq(src.string() + "/") + " " + shq(dst.string() + "/"));
  ASSERT_EQ(first.status, 0) << describe(first);
  // localTree lists the source as if it lay under "/backup", so the paths and contents can be
  // compared directly with those on the service.
  EXPECT_EQ(remoteTree("/backup"), localTree(src, "/backup"));
  EXPECT_EQ(localTree(dst, "/backup"), localTree(src, "/backup"));

  // The new text is 21 bytes long instead of 5. rsync compares size and time by default, so the
  // change is noticed even if both versions carry the same second.
  writeFile(src / "a.txt", "alpha, second edition");
  writeFile(src / "sub/new.txt", "new");
  // The file is removed from the source only, so the second run has to delete its copy in the
  // mount, which --delete asks for.
  fs::remove(src / "gone.txt");
  auto second = sh("rsync -a --delete " + shq(src.string() + "/") + " " + shq(dst.string() + "/"));
  ASSERT_EQ(second.status, 0) << describe(second);
  EXPECT_EQ(remoteTree("/backup"), localTree(src, "/backup"));
  EXPECT_EQ(localTree(dst, "/backup"), localTree(src, "/backup"));
  EXPECT_TRUE(eventually([&] { return stagingFiles().empty(); }));
  EXPECT_TRUE(recoveryFiles().empty());
}
