// The mount with file contents kept on local disk (--cache-size): a small file read costs one
// request for its bytes and nothing the next time, also after a remount; a version another
// client stored is never answered with the bytes of the old one; the folder stays under its size.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/mount_fixture.h"
#include "support/eventually.h"

using netdrift::testing::describe;
using netdrift::testing::E2EMount;
using netdrift::testing::Fd;
using netdrift::testing::MountOptions;
using netdrift::testing::readFile;
using netdrift::testing::writeFile;
namespace fs = std::filesystem;

namespace {

class E2EMountCache : public E2EMount {
 protected:
  MountOptions cached(const std::string& size = "64M") const {
    MountOptions options;
    options.flags = {"--cache-size", size, "--cache-dir", cacheDir().string()};
    return options;
  }
  fs::path cacheDir() const { return e2e.home() / "contents"; }

  // A file's content, distinct per name.
  static std::string contentOf(const std::string& name, size_t size = 700) {
    std::string s;
    while (s.size() < size) s += name + ":" + std::to_string(s.size()) + ";";
    s.resize(size);
    return s;
  }

  // The service's calls that bring bytes: links asked, redirects followed, bytes sent.
  struct ByteCalls {
    std::int64_t links, redirects, bytes;
  };
  ByteCalls calls() const {
    auto& emu = const_cast<E2EMountCache*>(this)->e2e.emu();
    return {emu.callCount("filemetas"), emu.callCount("download"), emu.callCount("bytes")};
  }

  void otherUploads(const std::string& remote, const std::string& content) {
    const fs::path local = e2e.home() / "other-client.bin";
    writeFile(local, content);
    auto r = e2e.run({"upload", local.string(), remote});
    ASSERT_EQ(r.status, 0) << describe(r);
  }

  std::int64_t keptBytes() const {
    std::int64_t total = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cacheDir(), ec))
      if (e.path().extension() == ".data") total += static_cast<std::int64_t>(e.file_size());
    return total;
  }
};

}  // namespace

TEST_F(E2EMountCache, ASmallFileIsOneByteRequestColdNoneWarmAndNoneAfterARemount) {
  const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt"};
  for (const auto& n : names) ASSERT_TRUE(e2e.emu().seedFile("/dir/" + n, contentOf(n)));
  ASSERT_TRUE(e2e.emu().seedFile("/dir/big.bin", contentOf("big", (1 << 20) + 4096)));
  ASSERT_TRUE(startMount(cached()));
  auto listed = sh("ls dir >/dev/null", mnt->dir());
  ASSERT_EQ(listed.status, 0) << describe(listed);

  e2e.emu().clearLog();
  // The first open asks the links of the directory's files in one call and follows its own:
  // the host it leads to serves the others from their links' queries as they are.
  EXPECT_EQ(readFile(*mnt / "dir" / names[0]), contentOf(names[0]));
  const auto first = calls();
  EXPECT_EQ(first.links, 1) << "the directory's links in one call";
  EXPECT_EQ(first.redirects, 1) << "one link followed for the directory";
  EXPECT_EQ(first.bytes, 1);
  e2e.emu().clearLog();
  for (const auto& n : names) EXPECT_EQ(readFile(*mnt / "dir" / n), contentOf(n)) << n;
  const auto cold = calls();
  EXPECT_EQ(cold.bytes, static_cast<std::int64_t>(names.size() - 1)) << "one request for each file's bytes";
  EXPECT_EQ(cold.redirects, 0) << "no link followed on the way";
  EXPECT_EQ(cold.links, 0);

  for (const auto& n : names) EXPECT_EQ(readFile(*mnt / "dir" / n), contentOf(n)) << n;
  const auto warm = calls();
  EXPECT_EQ(warm.bytes, cold.bytes) << "read again without a request";
  EXPECT_EQ(warm.redirects, cold.redirects);
  EXPECT_EQ(warm.links, cold.links);

  // A large file: its ranges kept as they are read, and a shared mapping of it works.
  EXPECT_EQ(readFile(*mnt / "dir" / "big.bin"), contentOf("big", (1 << 20) + 4096));
  {
    Fd fd(::open((*mnt / "dir" / "a.txt").c_str(), O_RDONLY));
    ASSERT_GE(fd.get(), 0);
    void* at = ::mmap(nullptr, 700, PROT_READ, MAP_SHARED, fd.get(), 0);
    ASSERT_NE(at, MAP_FAILED) << std::strerror(errno);
    EXPECT_EQ(std::string(static_cast<const char*>(at), 700), contentOf("a.txt"));
    ::munmap(at, 700);
  }
  auto stopped = mnt->stop();
  ASSERT_EQ(stopped.status, 0) << describe(stopped);

  ASSERT_TRUE(startMount(cached()));
  e2e.emu().clearLog();
  for (const auto& n : names) EXPECT_EQ(readFile(*mnt / "dir" / n), contentOf(n)) << n;
  EXPECT_EQ(readFile(*mnt / "dir" / "big.bin"), contentOf("big", (1 << 20) + 4096));
  const auto remounted = calls();
  EXPECT_EQ(remounted.bytes, 0) << "every byte from the cache";
  EXPECT_EQ(remounted.redirects, 0);
}

// What the mount stored is kept under the version the service gave it, from the bytes it sent:
// reading it back asks for no byte, in this mount or the next, with or without write-back; a
// version another client stores over it afterwards is read from the service.
TEST_F(E2EMountCache, FilesStoredThroughTheMountAreReadBackWithoutAByteRequestedAlsoAfterARemount) {
  struct Case {
    const char* why;
    std::vector<std::string> extra;
    bool timeSet;  // on the service's files once stored (not through an open), a new version of each
  };
  const Case cases[] = {{"uploaded at close", {}, false},
                        {"uploaded at close, its time set after", {}, true},
                        {"uploaded after the write-back's delay", {"--write-back", "1s"}, false}};
  int round = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    const std::string dir = "w" + std::to_string(round++);
    const std::vector<std::pair<std::string, std::string>> files = {{"small.txt", contentOf("small")},
                                                                    {"sub/two.txt", contentOf("two", 3000)},
                                                                    {"big.bin", contentOf("big", 700000)}};
    MountOptions options = cached();
    options.flags.insert(options.flags.end(), k.extra.begin(), k.extra.end());
    ASSERT_TRUE(startMount(options));
    fs::create_directories(*mnt / dir / "sub");
    for (const auto& [name, content] : files) writeFile(*mnt / dir / name, content);
    for (const auto& file : files)
      EXPECT_TRUE(netdrift::testing::eventually(
          [&] { return e2e.emu().readFile("/" + dir + "/" + file.first) == file.second; }, std::chrono::seconds(20)))
          << file.first << " stored";
    if (k.timeSet) {
      auto touched = sh("touch -c -m -d @1500000000 " + dir + "/small.txt " + dir + "/big.bin", mnt->dir());
      ASSERT_EQ(touched.status, 0) << describe(touched);
      EXPECT_EQ(e2e.emu().stat("/" + dir + "/small.txt")->localMtime, 1500000000);
    }
    e2e.emu().clearLog();
    for (const auto& [name, content] : files) EXPECT_EQ(readFile(*mnt / dir / name), content) << name;
    EXPECT_EQ(calls().bytes, 0) << "read back from what was sent";
    auto stopped = mnt->stop();
    ASSERT_EQ(stopped.status, 0) << describe(stopped);

    ASSERT_TRUE(startMount(options));
    e2e.emu().clearLog();
    for (const auto& [name, content] : files) EXPECT_EQ(readFile(*mnt / dir / name), content) << name;
    const auto remounted = calls();
    EXPECT_EQ(remounted.bytes, 0) << "read back after a remount from what was sent";
    EXPECT_EQ(remounted.links, 0);

    const std::string theirs = contentOf("theirs");
    otherUploads("/" + dir + "/small.txt", theirs);
    EXPECT_TRUE(netdrift::testing::eventually([&] { return readFile(*mnt / dir / "small.txt") == theirs; },
                                              std::chrono::seconds(10)));
    stopped = mnt->stop();
    ASSERT_EQ(stopped.status, 0) << describe(stopped);
  }
}

// A removal right after a listing showed the file as the mount knows it is the delete alone; one
// on an older record looks at the service's file first and leaves a version another client
// stored since, as the kernel still shows the old entry.
TEST_F(E2EMountCache, ARemovalRightAfterAListingIsTheDeleteAloneAndOneLaterChecksTheVersion) {
  for (const char* n : {"a.txt", "b.txt"}) ASSERT_TRUE(e2e.emu().seedFile(std::string("/r/") + n, contentOf(n)));
  for (const char* d : {"/r/empty", "/r/filled"}) ASSERT_TRUE(e2e.emu().mkdir(d));
  MountOptions options = cached();
  options.flags.insert(options.flags.end(), {"--attr-timeout", "10s"});
  ASSERT_TRUE(startMount(options));
  auto& emu = e2e.emu();

  auto first = sh("ls r >/dev/null && ls r/empty r/filled >/dev/null", mnt->dir());
  ASSERT_EQ(first.status, 0) << describe(first);
  emu.clearLog();
  auto removed = sh("ls r >/dev/null && rm r/a.txt && rmdir r/empty", mnt->dir());
  ASSERT_EQ(removed.status, 0) << describe(removed);
  EXPECT_EQ(emu.callCount("filemetas"), 0) << "no look by fs_id";
  EXPECT_EQ(emu.callCount("filemanager"), 2);
  EXPECT_FALSE(emu.readFile("/r/a.txt"));
  EXPECT_FALSE(emu.stat("/r/empty"));
  // A directory is still listed before it goes: what another client put in it meanwhile stays.
  ASSERT_TRUE(emu.seedFile("/r/filled/theirs.txt", "theirs"));
  auto kept = sh("ls r >/dev/null && rmdir r/filled", mnt->dir());
  EXPECT_NE(kept.status, 0) << describe(kept);
  EXPECT_EQ(emu.readFile("/r/filled/theirs.txt"), "theirs");

  // The kernel keeps the entry for longer than the listing is trusted for a removal.
  auto listed = sh("ls -l r >/dev/null", mnt->dir());
  ASSERT_EQ(listed.status, 0) << describe(listed);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const std::string theirs = contentOf("theirs");
  otherUploads("/r/b.txt", theirs);
  emu.clearLog();
  auto refused = sh("rm r/b.txt", mnt->dir());
  EXPECT_NE(refused.status, 0) << describe(refused);
  EXPECT_EQ(emu.callCount("filemanager"), 0) << "nothing deleted";
  EXPECT_EQ(emu.readFile("/r/b.txt"), theirs);
}

// Names a listing of a moment ago lacks are answered "not there" from it, without listing the
// directory again; a file another client made meanwhile under such a name is kept when one is
// created through the mount, which saves its own beside it, at close or after the write-back.
TEST_F(E2EMountCache, NamesAListingOfAMomentAgoLacksAreNotThereAndACreateOverOneMadeMeanwhileSavesBeside) {
  struct Case {
    const char* why;
    std::vector<std::string> extra;
  };
  const Case cases[] = {{"uploaded at close", {}}, {"uploaded after the write-back's delay", {"--write-back", "1s"}}};
  int round = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    const std::string dir = "n" + std::to_string(round++);
    ASSERT_TRUE(e2e.emu().seedFile("/" + dir + "/old.txt", contentOf("old")));
    MountOptions options = cached();
    options.flags.insert(options.flags.end(), k.extra.begin(), k.extra.end());
    ASSERT_TRUE(startMount(options));
    auto& emu = e2e.emu();
    auto first = sh("ls " + dir + " >/dev/null", mnt->dir());
    ASSERT_EQ(first.status, 0) << describe(first);
    emu.clearLog();
    auto looked = sh("for n in a b c d e; do test ! -e " + dir + "/$n.txt; done", mnt->dir());
    ASSERT_EQ(looked.status, 0) << describe(looked);
    EXPECT_EQ(emu.callCount("list"), 0) << "the names looked up answered from the listing";

    auto listedAt = std::chrono::steady_clock::now();
    auto listed = sh("ls " + dir + " >/dev/null", mnt->dir());
    ASSERT_EQ(listed.status, 0) << describe(listed);
    const std::string theirs = contentOf("theirs");
    ASSERT_TRUE(emu.seedFile("/" + dir + "/made.txt", theirs));  // another client, meanwhile
    auto wrote = sh("printf mine > " + dir + "/made.txt", mnt->dir());
    ASSERT_EQ(wrote.status, 0) << describe(wrote);
    if (std::chrono::steady_clock::now() - listedAt > std::chrono::milliseconds(800)) {
      GTEST_SKIP() << "the machine was too slow to create the file within the listing's moment";
    }
    std::string beside;
    EXPECT_TRUE(netdrift::testing::eventually(
        [&] {
          auto entries = emu.list("/" + dir);
          if (!entries) return false;
          for (const auto& e : *entries)
            if (e.name.find("conflict") != std::string::npos) beside = e.name;
          return !beside.empty();
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(emu.readFile("/" + dir + "/made.txt"), theirs) << "the other client's file kept";
    EXPECT_EQ(emu.readFile("/" + dir + "/" + beside), "mine") << beside;
    auto stopped = mnt->stop();
    ASSERT_EQ(stopped.status, 0) << describe(stopped);
  }
}

// A directory made through the mount is known empty for a moment: the names made in it next are
// looked up without a listing.
TEST_F(E2EMountCache, NamesInADirectoryJustMadeAreNotThereWithoutAListing) {
  ASSERT_TRUE(startMount(cached()));
  auto listed = sh("ls >/dev/null", mnt->dir());
  ASSERT_EQ(listed.status, 0) << describe(listed);
  e2e.emu().clearLog();
  auto made = sh("mkdir fresh && test ! -e fresh/a && printf one > fresh/b && cat fresh/b", mnt->dir());
  ASSERT_EQ(made.status, 0) << describe(made);
  EXPECT_EQ(made.out, "one");
  EXPECT_EQ(e2e.emu().callCount("list"), 0);
  EXPECT_EQ(e2e.emu().readFile("/fresh/b"), "one");
}

TEST_F(E2EMountCache, AVersionAnotherClientStoredIsNeverAnsweredFromTheCache) {
  // Of the same size, so that only the version tells them apart.
  const std::string old = contentOf("old"), theirs = contentOf("new");
  ASSERT_TRUE(e2e.emu().seedFile("/v/f.txt", old));
  ASSERT_TRUE(e2e.emu().seedFile("/v/g.txt", old));
  ASSERT_TRUE(startMount(cached()));
  EXPECT_EQ(readFile(*mnt / "v" / "f.txt"), old);
  EXPECT_EQ(readFile(*mnt / "v" / "g.txt"), old);

  // While mounted: once the listing shows the new version, no read gives the old bytes.
  otherUploads("/v/f.txt", theirs);
  std::string seen;
  EXPECT_TRUE(netdrift::testing::eventually(
      [&] {
        seen = readFile(*mnt / "v" / "f.txt");
        return seen != old;
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(seen, theirs);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(readFile(*mnt / "v" / "f.txt"), theirs);
  auto stopped = mnt->stop();
  ASSERT_EQ(stopped.status, 0) << describe(stopped);

  // While unmounted: the next mount finds the old bytes kept, and a listing of another version.
  otherUploads("/v/g.txt", theirs);
  ASSERT_TRUE(startMount(cached()));
  e2e.emu().clearLog();
  EXPECT_EQ(readFile(*mnt / "v" / "g.txt"), theirs);
  EXPECT_EQ(calls().bytes, 1) << "the new version's bytes asked for";
  EXPECT_EQ(readFile(*mnt / "v" / "f.txt"), theirs);
  EXPECT_EQ(calls().bytes, 1) << "the version read before the remount came from the cache";
}

TEST_F(E2EMountCache, TheLeastRecentlyReadFilesGoToStayUnderTheSize) {
  constexpr size_t kFile = 30 << 10;
  const std::vector<std::string> names = {"1.bin", "2.bin", "3.bin", "4.bin"};
  for (const auto& n : names) ASSERT_TRUE(e2e.emu().seedFile("/e/" + n, contentOf(n, kFile)));
  ASSERT_TRUE(startMount(cached("64K")));
  for (const auto& n : names) EXPECT_EQ(readFile(*mnt / "e" / n), contentOf(n, kFile)) << n;
  EXPECT_LE(keptBytes(), 64 << 10);
  auto stopped = mnt->stop();
  ASSERT_EQ(stopped.status, 0) << describe(stopped);

  ASSERT_TRUE(startMount(cached("64K")));
  e2e.emu().clearLog();
  // The two read last are kept, the two before them are asked for again.
  for (const char* n : {"4.bin", "3.bin"}) EXPECT_EQ(readFile(*mnt / "e" / n), contentOf(n, kFile)) << n;
  EXPECT_EQ(calls().bytes, 0);
  for (const char* n : {"1.bin", "2.bin"}) EXPECT_EQ(readFile(*mnt / "e" / n), contentOf(n, kFile)) << n;
  EXPECT_EQ(calls().bytes, 2);
  EXPECT_LE(keptBytes(), 64 << 10);
}

// The WAL's index is a shared writable mapping, which a direct-I/O open refuses.
TEST_F(E2EMountCache, Sqlite3InWALModeWritesReadsAndFindsItsRowsAfterARemount) {
  MountOptions inDefaultFolder;
  inDefaultFolder.flags = {"--cache-size", "64M"};
  ASSERT_TRUE(startMount(inDefaultFolder));
  std::string script = "PRAGMA journal_mode=WAL; CREATE TABLE t(x);";
  for (int tx = 0; tx < 10; ++tx) {
    script += " BEGIN;";
    for (int i = 0; i < 10; ++i) script += " INSERT INTO t VALUES (" + std::to_string(tx * 10 + i) + ");";
    script += " COMMIT;";
  }
  auto wrote = sh("sqlite3 db.sqlite " + netdrift::testing::shq(script), mnt->dir());
  EXPECT_EQ(wrote.status, 0) << describe(wrote);
  EXPECT_EQ(wrote.out, "wal\n") << describe(wrote);
  const std::string query = "sqlite3 db.sqlite 'SELECT count(*), sum(x) FROM t; PRAGMA journal_mode;'";
  auto read = sh(query, mnt->dir());
  EXPECT_EQ(read.status, 0) << describe(read);
  EXPECT_EQ(read.out, "100|4950\nwal\n") << describe(read);
  auto stopped = mnt->stop();
  ASSERT_EQ(stopped.status, 0) << describe(stopped);

  // The folder of this configuration and root, the owner's only.
  std::vector<fs::path> folders = filesIn(e2e.home() / ".cache" / "netdrift", "mount-");
  ASSERT_EQ(folders.size(), 1U);
  EXPECT_EQ(fs::status(folders[0]).permissions() & fs::perms::all, fs::perms::owner_all);

  ASSERT_TRUE(startMount(inDefaultFolder));
  auto again = sh(query, mnt->dir());
  EXPECT_EQ(again.status, 0) << describe(again);
  EXPECT_EQ(again.out, "100|4950\nwal\n") << describe(again);
}
