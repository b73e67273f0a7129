// The mount's reads with contents kept (Options::cacheSize) against the service's tree in
// memory: what each read asks of the service, and that a changed version is read anew.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mount/mount.h"
#include "mount/nodes.h"
#include "support/eventually.h"
#include "support/fake_remote.h"
#include "support/scoped.h"

namespace netdrift::mount {
namespace {

namespace fs = std::filesystem;
using testing::FakeRemote;
using testing::TempDir;
using namespace std::chrono_literals;

// Files are placed in an in-memory service, read through the mount's nodes, and the service's call
// log then shows which reads reached it. Tests seed the service, call `start` with a cache size,
// and look nodes up from there. The helper below makes content in which each piece carries its own
// offset, so bytes from a wrong position do not compare equal.
std::string bytesOf(const std::string& name, size_t size) {
  std::string s;
  while (s.size() < size) s += name + std::to_string(s.size()) + ",";
  // The last piece usually runs over and is cut: for "s" and 5 the loop builds "s0,s3,", which
  // becomes "s0,s3".
  s.resize(size);
  return s;
}

class MountContentCache : public ::testing::Test {
 protected:
  // Has to be called by each test before `file`, since `fsys_` is null until then. A `cacheSize`
  // of 0 turns the content cache off.
  void start(std::int64_t cacheSize) {
    fs::create_directories(tmp_.path / "tmp");
    Options options;
    // With 60 seconds of freshness a change at the service goes unnoticed during a test, so tests
    // hand the new record to the node themselves.
    options.freshness = {60s, 0ms};  // the listing kept, as the kernel keeps its entries
    options.directories.staging = (tmp_.path / "tmp").string();
    options.directories.recovery = (tmp_.path / "recovered").string();
    options.cacheSize = cacheSize;
    options.cacheDir = (tmp_.path / "contents").string();
    fsys_ = createFileSystem(remote_, options);
  }
  void TearDown() override {
    if (fsys_) fsys_->close();
  }

  // `dir` must name a directory in the root, as the cast's result is used unchecked. A missing
  // directory or file gives null.
  std::shared_ptr<FileNode> file(const std::string& dir, const std::string& name) {
    auto d = fsys_->root()->lookup(ctx_, dir);
    if (!d) return nullptr;
    auto f = std::dynamic_pointer_cast<DirNode>(*d)->lookup(ctx_, name);
    return f ? std::dynamic_pointer_cast<FileNode>(*f) : nullptr;
  }
  // What a read open of the file reads at `offset`.
  std::string read(const std::shared_ptr<FileNode>& f, std::int64_t offset, size_t size) {
    // A new handle for each call, so whatever a second read does not ask for was kept beyond the
    // first handle.
    auto h = f->open(ctx_, O_RDONLY);
    EXPECT_TRUE(h);
    if (!h) return "<no open>";
    std::string buf(size, '\0');
    auto n = (*h)->read(ctx_, offset, buf.data(), size);
    EXPECT_TRUE(n) << (n ? "" : n.error().message());
    // Cut to the count returned: asking for 100 bytes of a file of 13 gives those 13.
    buf.resize(n ? *n : 0);
    return buf;
  }

  TempDir tmp_{"netdrift-mount-cache-"};
  base::Context ctx_ = base::Context::background();
  std::shared_ptr<FakeRemote> remote_ = std::make_shared<FakeRemote>();
  std::shared_ptr<FileSystem> fsys_;
};

TEST_F(MountContentCache, ASmallFileIsFetchedWholeOnceAndALargeOneByTheRangesRead) {
  // The large file is 1 MiB and 10 bytes long, so a read at 1 << 20 gets exactly its last 10
  // bytes.
  const std::string small = bytesOf("s", 5000), large = bytesOf("l", (1 << 20) + 10);
  remote_->addFile("/d/small.txt", small);
  remote_->addFile("/d/large.bin", large);
  start(64 << 20);
  auto s = file("d", "small.txt");
  ASSERT_TRUE(s);
  EXPECT_EQ(read(s, 100, 10), small.substr(100, 10));
  EXPECT_EQ(remote_->count("open"), 1);
  // Ten bytes were wanted at 100, yet the request covers offset 0 and all 5000 bytes.
  EXPECT_EQ(remote_->calls().back().find("/d/small.txt 0+5000") != std::string::npos, true) << remote_->calls().back();
  for (std::int64_t at : {0, 4990, 2000}) EXPECT_EQ(read(s, at, 10), small.substr(at, 10));
  EXPECT_EQ(remote_->count("open"), 1) << "the rest from the cache";

  auto l = file("d", "large.bin");
  ASSERT_TRUE(l);
  EXPECT_EQ(read(l, 1 << 20, 10), large.substr(1 << 20, 10));
  // Kept as a baseline, since how many requests one range takes is not what is tested here.
  const int afterFirst = remote_->count("open");
  EXPECT_EQ(read(l, 1 << 20, 10), large.substr(1 << 20, 10));
  EXPECT_EQ(remote_->count("open"), afterFirst) << "the range read is kept";
  EXPECT_EQ(read(l, 0, 10), large.substr(0, 10));
  EXPECT_GT(remote_->count("open"), afterFirst) << "another range is asked for";
}

TEST_F(MountContentCache, AChangedVersionIsReadFromTheServiceAgain) {
  remote_->addFile("/d/f.txt", "first version");
  start(64 << 20);
  auto f = file("d", "f.txt");
  ASSERT_TRUE(f);
  EXPECT_EQ(read(f, 0, 100), "first version");
  // Both contents are 13 bytes long, so the size cannot reveal the change and the cache has to
  // tell the versions apart by something else.
  remote_->addFile("/d/f.txt", "other content");  // the same size, a new fs_id
  auto again = remote_->record("/d/f.txt");
  ASSERT_TRUE(again);
  f->setInfo(*again);  // as a newer listing tells the node
  EXPECT_EQ(read(f, 0, 100), "other content");
  EXPECT_EQ(read(f, 0, 100), "other content");
  // One open for each version: the second read of the new content came from the cache.
  EXPECT_EQ(remote_->count("open"), 2);
}

TEST_F(MountContentCache, LinksAreAskedAHundredAtATimeAtOpensNotWithTheListing) {
  // The names run from 1000 to 1249, all four digits, so sorting by name and by number agree.
  for (int i = 0; i < 250; ++i) remote_->addFile("/big/" + std::to_string(1000 + i), "x");
  start(64 << 20);
  auto d = fsys_->root()->lookup(ctx_, "big");
  ASSERT_TRUE(d);
  ASSERT_TRUE(std::dynamic_pointer_cast<DirNode>(*d)->readDirAll(ctx_));
  EXPECT_EQ(remote_->count("prefetch"), 0) << "a listing alone asks no link";
  struct Step {
    int opened;
    int prefetches;  // after that open
  };
  // Opening 1000 asks for 1000 to 1099, which covers 1001 and 1099. 1100 starts the second batch,
  // 1050 is still covered by the first, and 1249 starts a third that holds only itself, being the
  // last file.
  for (const Step& step : {Step{1000, 1}, Step{1001, 1}, Step{1099, 1}, Step{1100, 2}, Step{1050, 2}, Step{1249, 3}}) {
    // Joined by commas, a hundred entries have 99 of them.
    auto f = file("big", std::to_string(step.opened));
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->open(ctx_, O_RDONLY));
    EXPECT_EQ(remote_->count("prefetch"), step.prefetches) << "after opening " << step.opened;
  }
  // Each batch of a hundred: the files from the one opened on.
  for (const auto& call : remote_->calls())
    if (call.rfind("prefetch ", 0) == 0) EXPECT_LE(std::count(call.begin(), call.end(), ','), 99) << call;
  // The opened file's link is followed at its open, the batch's other small files' ahead in the
  // background (this service's byte host takes no address made from another link).
  EXPECT_TRUE(testing::eventually([&] { return remote_->count("resolve") == 100 + 100 + 1; }, 10s))
      << remote_->count("resolve");
}

TEST_F(MountContentCache, AWriteOpenOfAFileReadBeforeStagesItFromTheCache) {
  const std::string content = bytesOf("w", 3000);
  remote_->addFile("/d/w.txt", content);
  start(64 << 20);
  auto f = file("d", "w.txt");
  ASSERT_TRUE(f);
  // Ten bytes are enough to bring in the whole file, as it is small.
  EXPECT_EQ(read(f, 0, 10), content.substr(0, 10));
  const int fetched = remote_->count("open");
  // A writable open needs the complete content at hand, which the earlier read has already put
  // into the cache.
  auto w = f->open(ctx_, O_RDWR);
  ASSERT_TRUE(w);
  std::string buf(3000, '\0');
  auto n = (*w)->read(ctx_, 0, buf.data(), buf.size());
  ASSERT_TRUE(n);
  EXPECT_EQ(buf.substr(0, *n), content);
  EXPECT_EQ(remote_->count("open"), fetched) << "no byte asked for again";
  ASSERT_TRUE((*w)->release(ctx_));
  EXPECT_EQ(remote_->count("upload"), 0) << "nothing written, nothing sent";

  // Another version at the path: the kept bytes are not the ones staged.
  remote_->addFile("/d/w.txt", bytesOf("v", 3000));
  // Same path and same size, but a new record: staging from the cache now would put the old bytes
  // under the new version.
  f->setInfo(*remote_->record("/d/w.txt"));
  auto w2 = f->open(ctx_, O_RDWR);
  ASSERT_TRUE(w2);
  n = (*w2)->read(ctx_, 0, buf.data(), buf.size());
  ASSERT_TRUE(n);
  EXPECT_EQ(buf.substr(0, *n), bytesOf("v", 3000));
  // The new content had to come from the service.
  EXPECT_GT(remote_->count("open"), fetched);
  ASSERT_TRUE((*w2)->release(ctx_));
}

TEST_F(MountContentCache, WithoutACacheAnOpenAsksNothingAndEveryReadAsksTheService) {
  remote_->addFile("/d/f.txt", "0123456789");
  start(0);
  auto f = file("d", "f.txt");
  ASSERT_TRUE(f);
  EXPECT_EQ(read(f, 2, 3), "234");
  EXPECT_EQ(read(f, 2, 3), "234");
  // One for each read, even though both ask for the same range.
  EXPECT_EQ(remote_->count("open"), 2);
  EXPECT_EQ(remote_->count("prefetch"), 0);
  EXPECT_FALSE(f->pageCacheable()) << "reads stay direct, as without the cache they always were";
  // The cache directory named in the options is not even created.
  EXPECT_FALSE(fs::exists(tmp_.path / "contents"));
}

}  // namespace
}  // namespace netdrift::mount
