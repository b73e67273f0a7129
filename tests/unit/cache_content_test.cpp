// The content cache on local disk: ranges kept and reused by version, eviction by use, pins, and
// what a later run finds of it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cache/content_cache.h"
#include "support/files.h"
#include "support/scoped.h"

namespace netdrift::cache {
namespace {

using testing::TempDir;

std::string pattern(size_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 251) % 26);
  return s;
}

Version versionOf(std::int64_t fsID, std::int64_t size, const std::string& md5 = "m1", std::int64_t mtime = 100) {
  return Version{fsID, size, md5, mtime};
}

class ContentCacheTest : public ::testing::Test {
 protected:
  std::unique_ptr<ContentCache> openCache(std::int64_t size = 1 << 20) {
    auto c = ContentCache::open((dir_.path / "c").string(), size);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? std::move(*c) : nullptr;
  }
  // The bytes at [offset, offset + length) when the cache holds them, else "<miss>".
  static std::string get(ContentCache& c, const std::string& path, const Version& v, std::int64_t offset,
                         size_t length) {
    std::string buf(length, '\0');
    auto hit = c.read(path, v, offset, buf.data(), length);
    EXPECT_TRUE(hit);
    return hit && *hit ? buf : "<miss>";
  }
  TempDir dir_;
  const std::string content_ = pattern(10000);
};

TEST_F(ContentCacheTest, RangesKeptAreServedWhereTheyCoverTheReadAndMerged) {
  auto c = openCache();
  const auto v = versionOf(1, 10000);
  c->keep("/a", v, 0, std::string_view(content_).substr(0, 1000));
  c->keep("/a", v, 3000, std::string_view(content_).substr(3000, 1000));
  struct Case {
    std::int64_t offset;
    size_t length;
    bool hit;
  };
  const Case cases[] = {
      {0, 1000, true},   {100, 50, true},    {3000, 1000, true}, {999, 2, false},
      {1000, 10, false}, {2500, 600, false}, {3999, 1, true},    {3999, 2, false},
  };
  for (const auto& k : cases) {
    const std::string got = get(*c, "/a", v, k.offset, k.length);
    EXPECT_EQ(got, k.hit ? content_.substr(k.offset, k.length) : "<miss>") << k.offset << "+" << k.length;
  }
  // The gap filled: one range from 0 to 4000, read across the old boundaries.
  c->keep("/a", v, 1000, std::string_view(content_).substr(1000, 2000));
  EXPECT_EQ(get(*c, "/a", v, 500, 3000), content_.substr(500, 3000));
  EXPECT_EQ(c->usedBytes(), 4000);
  // Overlapping keeps count once.
  c->keep("/a", v, 3500, std::string_view(content_).substr(3500, 1000));
  EXPECT_EQ(c->usedBytes(), 4500);
}

TEST_F(ContentCacheTest, AnotherVersionIsNeverServedAndDropsTheOldEntry) {
  auto c = openCache();
  const auto v = versionOf(1, 10000);
  c->keep("/a", v, 0, content_);
  const Version others[] = {versionOf(2, 10000), versionOf(1, 9999), versionOf(1, 10000, "m2"),
                            versionOf(1, 10000, "m1", 101)};
  for (const auto& other : others) {
    c->keep("/a", v, 0, content_);
    EXPECT_EQ(get(*c, "/a", other, 0, 10), "<miss>");
    // The old bytes went with the lookup: the old version is not found again either.
    EXPECT_EQ(get(*c, "/a", v, 0, 10), "<miss>");
    EXPECT_EQ(c->usedBytes(), 0);
  }
  // Bytes kept under one path are not served for another.
  c->keep("/a", v, 0, content_);
  EXPECT_EQ(get(*c, "/b", v, 0, 10), "<miss>");
}

TEST_F(ContentCacheTest, LeastRecentlyUsedFilesGoFirstAndPinnedOnesNever) {
  auto c = openCache(3000);
  const std::string chunk = content_.substr(0, 1000);
  for (const char* p : {"/a", "/b", "/c"}) c->keep(p, versionOf(p[1], 1000), 0, chunk);
  EXPECT_EQ(get(*c, "/a", versionOf('a', 1000), 0, 1000), chunk);  // /b is now the least recent
  c->pin("/b");
  c->keep("/d", versionOf('d', 1000), 0, chunk);  // makes room: /c goes, the pinned /b stays
  EXPECT_EQ(get(*c, "/b", versionOf('b', 1000), 0, 10), chunk.substr(0, 10));
  EXPECT_EQ(get(*c, "/c", versionOf('c', 1000), 0, 10), "<miss>");
  EXPECT_EQ(get(*c, "/a", versionOf('a', 1000), 0, 10), chunk.substr(0, 10));
  EXPECT_LE(c->usedBytes(), 3000);

  // Pinned files filling the size: they stay, and nothing new is kept.
  for (const char* p : {"/a", "/d"}) c->pin(p);
  c->keep("/e", versionOf('e', 1000), 0, chunk);
  EXPECT_EQ(get(*c, "/e", versionOf('e', 1000), 0, 10), "<miss>");
  for (const char* p : {"/a", "/b", "/d"}) EXPECT_NE(get(*c, p, versionOf(p[1], 1000), 0, 10), "<miss>") << p;
  // Room comes back once one is closed.
  c->unpin("/d");
  c->keep("/e", versionOf('e', 1000), 0, chunk);
  EXPECT_EQ(get(*c, "/e", versionOf('e', 1000), 0, 10), chunk.substr(0, 10));
  EXPECT_EQ(get(*c, "/d", versionOf('d', 1000), 0, 10), "<miss>");
  // A range larger than the whole cache is not kept, and evicts nothing.
  c->keep("/big", versionOf(9, 5000), 0, content_.substr(0, 5000));
  EXPECT_EQ(get(*c, "/big", versionOf(9, 5000), 0, 10), "<miss>");
  EXPECT_EQ(get(*c, "/e", versionOf('e', 1000), 0, 10), chunk.substr(0, 10));
}

// The bytes a file was stored from are kept whole, over the version read before, within the
// size, and found again by the next run; a source shorter than the version keeps nothing.
TEST_F(ContentCacheTest, AFileStoredIsKeptWholeFromItsSourceAndFoundAgainAfterARestart) {
  const auto stored = versionOf(7, 10000, "m7");
  auto source = [&](const std::string& bytes) {
    const std::string file = (dir_.path / "source").string();
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    return file;
  };
  {
    auto c = openCache(12000);
    c->keep("/a", versionOf(6, 10000, "m6"), 0, std::string(10000, 'x'));  // what was there before
    c->keep("/other", versionOf(5, 1000), 0, content_.substr(0, 1000));
    c->pin("/other");
    testing::OpenFile fd(source(content_));
    c->keepWhole("/a", stored, fd.fd);
    EXPECT_EQ(get(*c, "/a", stored, 0, 10000), content_);
    EXPECT_EQ(c->usedBytes(), 11000) << "the version before is gone";

    struct Case {
      const char* why;
      std::string path;
      Version version;
      std::string bytes;
    };
    const Case notKept[] = {
        {"fewer bytes than the version", "/short", versionOf(8, 2000), content_.substr(0, 1500)},
        {"larger than the cache with the pinned file in it", "/big", versionOf(9, 11500), pattern(11500, 'b')},
    };
    for (const auto& k : notKept) {
      testing::OpenFile from(source(k.bytes));
      c->keepWhole(k.path, k.version, from.fd);
      EXPECT_EQ(get(*c, k.path, k.version, 0, 10), "<miss>") << k.why;
      EXPECT_EQ(get(*c, "/other", versionOf(5, 1000), 0, 10), content_.substr(0, 10)) << k.why << ": the pinned file";
      EXPECT_LE(c->usedBytes(), 12000) << k.why;
    }
    c->unpin("/other");
  }
  auto c = openCache(12000);
  EXPECT_EQ(get(*c, "/a", stored, 0, 10000), content_);
}

// A new version of the same bytes takes what was kept of the old one, also for the next run;
// an entry of another version than the one named keeps its own.
TEST_F(ContentCacheTest, ANewVersionOfTheSameBytesTakesWhatWasKept) {
  const auto before = versionOf(1, 10000, "m1", 100), after = versionOf(2, 10000, "m1", 200);
  {
    auto c = openCache();
    c->keep("/a", before, 0, content_);
    c->keep("/b", versionOf(3, 1000), 0, content_.substr(0, 1000));
    c->carryOver("/a", before, after);
    c->carryOver("/b", versionOf(4, 1000), versionOf(5, 1000));  // not the version kept
    EXPECT_EQ(get(*c, "/a", after, 0, 10000), content_);
  }
  auto c = openCache();
  EXPECT_EQ(get(*c, "/a", after, 0, 10000), content_);
  EXPECT_EQ(get(*c, "/b", versionOf(3, 1000), 0, 1000), content_.substr(0, 1000));
  EXPECT_EQ(get(*c, "/a", before, 0, 10), "<miss>");
}

TEST_F(ContentCacheTest, WhatWasKeptIsFoundAgainAfterARestart) {
  const auto v = versionOf(1, 10000);
  {
    auto c = openCache();
    c->keep("/whole", versionOf(2, 100), 0, content_.substr(0, 100));
    c->pin("/a");
    c->keep("/a", v, 0, std::string_view(content_).substr(0, 4000));
    c->keep("/a", v, 6000, std::string_view(content_).substr(6000, 1000));
    c->unpin("/a");  // closed: its ranges are recorded
  }
  auto c = openCache();
  EXPECT_EQ(get(*c, "/a", v, 0, 4000), content_.substr(0, 4000));
  EXPECT_EQ(get(*c, "/a", v, 6000, 1000), content_.substr(6000, 1000));
  EXPECT_EQ(get(*c, "/a", v, 3000, 2000), "<miss>");
  EXPECT_EQ(get(*c, "/whole", versionOf(2, 100), 0, 100), content_.substr(0, 100));
  EXPECT_EQ(c->usedBytes(), 5100);
  // A restart with a smaller size keeps only what fits.
  c.reset();
  c = openCache(4500);
  EXPECT_LE(c->usedBytes(), 4500);
}

TEST_F(ContentCacheTest, TheFolderIsTheOwnersOnlyAndOneProcessesAtATime) {
  auto c = openCache();
  struct stat st {};
  ASSERT_EQ(::stat(c->directory().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  auto second = ContentCache::open(c->directory(), 1 << 20);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("in use by another netdrift mount"), std::string::npos)
      << second.error().message();
  c.reset();
  EXPECT_TRUE(ContentCache::open((dir_.path / "c").string(), 1 << 20));
}

// What a crash can leave: a record cut short, one changed in part, a data file shorter than its
// record says, a record without data, data without a record, a half-written temporary record.
TEST_F(ContentCacheTest, ATornOrInconsistentRecordIsIgnoredAfterACrash) {
  const auto v = versionOf(1, 10000);
  namespace fs = std::filesystem;
  enum Damage { CutShort, OneByteChanged, DataShort, DataMissing };
  for (Damage damage : {CutShort, OneByteChanged, DataShort, DataMissing}) {
    SCOPED_TRACE(damage);
    {
      auto c = openCache();
      c->keep("/a", v, 0, content_);  // the whole file: recorded at once
      c->keep("/b", versionOf(2, 100), 0, content_.substr(0, 100));
    }
    const fs::path folder = dir_.path / "c";
    fs::path record, data;
    for (const auto& ent : fs::directory_iterator(folder)) {
      const std::string text = testing::readFile(ent.path());
      if (ent.path().extension() == ".rec" && text.find("\"/a\"") != std::string::npos) record = ent.path();
    }
    ASSERT_FALSE(record.empty());
    for (const auto& ent : fs::directory_iterator(folder))
      if (ent.path().filename().string().rfind(record.stem().string() + "-", 0) == 0) data = ent.path();
    ASSERT_FALSE(data.empty());
    std::string text = testing::readFile(record);
    switch (damage) {
      case CutShort:
        text.resize(text.size() / 2);
        break;
      case OneByteChanged:
        text[text.find("10000")] = '9';
        break;
      case DataShort:
        fs::resize_file(data, 5000);
        break;
      case DataMissing:
        fs::remove(data);
        break;
    }
    if (damage == CutShort || damage == OneByteChanged) dir_.file("c/" + record.filename().string(), text);
    dir_.file("c/" + record.filename().string() + ".tmp", "{\"path\":");
    dir_.file("c/0123.data", "stray");
    auto c = openCache();
    EXPECT_EQ(get(*c, "/a", v, 0, 10), "<miss>");
    EXPECT_EQ(get(*c, "/b", versionOf(2, 100), 0, 100), content_.substr(0, 100));
    EXPECT_EQ(c->usedBytes(), 100);
    EXPECT_FALSE(fs::exists(folder / "0123.data"));
    EXPECT_FALSE(fs::exists(record.string() + ".tmp"));
    c.reset();
    fs::remove_all(folder);
  }
}

// A crash can leave the record of an entry that a newer version replaced, its removal not yet on
// disk: it names the old data file, never the bytes of the new version.
TEST_F(ContentCacheTest, ARecordThatOutlivedItsEntryServesNothing) {
  namespace fs = std::filesystem;
  const std::string older = content_.substr(0, 100), newer = content_.substr(100, 100);
  const fs::path folder = dir_.path / "c";
  std::string oldRecord;
  fs::path recordPath;
  {
    auto c = openCache();
    c->keep("/a", versionOf(1, 100), 0, older);
    for (const auto& ent : fs::directory_iterator(folder))
      if (ent.path().extension() == ".rec") recordPath = ent.path();
    oldRecord = testing::readFile(recordPath);
    c->keep("/a", versionOf(2, 100), 0, newer);
  }
  dir_.file("c/" + recordPath.filename().string(), oldRecord);
  auto c = openCache();
  EXPECT_EQ(get(*c, "/a", versionOf(1, 100), 0, 100), "<miss>");
  EXPECT_EQ(get(*c, "/a", versionOf(2, 100), 0, 100), "<miss>");
  EXPECT_EQ(c->usedBytes(), 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 0) << "nothing left over";
}

TEST(CacheDirectory, OnePerConfigurationAndRootUnderTheUsersCache) {
  auto a = defaultDirectory("/x/cache", "/home/u", "/etc/n.json", "/apps/n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->rfind("/x/cache/netdrift/", 0), 0U) << *a;
  auto fromHome = defaultDirectory(nullptr, "/home/u", "/etc/n.json", "/apps/n");
  ASSERT_TRUE(fromHome);
  EXPECT_EQ(fromHome->rfind("/home/u/.cache/netdrift/", 0), 0U) << *fromHome;
  EXPECT_EQ(*defaultDirectory("/x/cache", "/home/u", "/etc/n.json", "/apps/n"), *a);
  EXPECT_NE(*defaultDirectory("/x/cache", "/home/u", "/etc/other.json", "/apps/n"), *a);
  EXPECT_NE(*defaultDirectory("/x/cache", "/home/u", "/etc/n.json", "/apps/m"), *a);
  EXPECT_FALSE(defaultDirectory(nullptr, nullptr, "/etc/n.json", "/apps/n"));
}

TEST(CacheSize, BytesOrAPowerOf1024ByItsLetter) {
  struct Case {
    const char* text;
    std::int64_t bytes;  // -1: refused
  };
  const Case cases[] = {
      {"0", 0},
      {"4096", 4096},
      {"64K", 64 << 10},
      {"512M", std::int64_t{512} << 20},
      {"1G", std::int64_t{1} << 30},
      {"1g", std::int64_t{1} << 30},
      {"2GiB", std::int64_t{2} << 30},
      {"3MB", std::int64_t{3} << 20},
      {"1T", std::int64_t{1} << 40},
      {"100B", 100},
      {"", -1},
      {"G", -1},
      {"-1G", -1},
      {"1.5G", -1},
      {"1X", -1},
      {"1 G", -1},
      {"99999999999999999999", -1},
      {"9000000T", -1},
  };
  for (const auto& k : cases) {
    auto got = parseSize(k.text);
    if (k.bytes < 0)
      EXPECT_FALSE(got) << k.text;
    else
      EXPECT_EQ(got.value_or(-1), k.bytes) << k.text;
  }
}

}  // namespace
}  // namespace netdrift::cache
