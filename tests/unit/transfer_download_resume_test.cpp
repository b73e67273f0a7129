// Downloads that go on where an interrupted one stopped: the part file's record names only the
// ranges on disk, a second run fetches exactly the rest, and a part of another remote version,
// or one asked not to be kept, starts nothing of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "support/emulator_client.h"
#include "support/faults.h"
#include "support/files.h"
#include "support/scoped.h"
#include "transfer/download.h"
#include "transfer/download_part.h"
#include "transfer/tree_download.h"

namespace netdrift::transfer {
namespace {

namespace fs = std::filesystem;
using netdrift::testing::readFile;
using netdrift::testing::TempDir;
// Shows that a download cut short can be finished from what is on disk. The range arithmetic, the
// record's encoding and the part file names are checked alone, then whole downloads run against an
// emulator. Those tests share one sequence: a first run is cut short, the record it left is read,
// and a second run must report the recorded bytes first and fetch the difference. The fixture
// carries that state between runs in existing_, which a test has to set before each run to what it
// expects to be reused.
constexpr std::int64_t kMiB = 1 << 20;

// The seed is added to each byte modulo 256, so pattern(n) and pattern(n, 7) have the same size
// and differ at every offset. A single old byte left in a new file would therefore show.
std::string pattern(std::int64_t size, int seed = 0) {
  std::string s(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 31 + i / 65521 + static_cast<size_t>(seed));
  return s;
}

// Done ranges are offset and length, in no set order. In the unsorted case they cover 0 to 7 and
// 12 to 16 of 20 bytes. The gap from 7 to 12 is cut into {7, 4} and {11, 1}, and the one from 16
// to 20 is a single chunk. Chunks are counted from the start of their gap, not from multiples of
// 4.
TEST(PartRanges, MissingRangesAreTheGapsCutToChunks) {
  struct Case {
    const char* why;
    std::int64_t size;
    std::vector<ByteRange> done;
    std::vector<ByteRange> want;
  } cases[] = {
      {"nothing done", 10, {}, {{0, 4}, {4, 4}, {8, 2}}},
      {"all done", 10, {{0, 10}}, {}},
      {"a hole in the middle", 10, {{0, 3}, {7, 3}}, {{3, 4}}},
      {"overlapping and unsorted", 20, {{12, 4}, {0, 5}, {3, 4}}, {{7, 4}, {11, 1}, {16, 4}}},
      {"a zero-length file", 0, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(missingRanges(c.size, c.done, 4), c.want) << c.why;
}

TEST(PartRecords, ReadBackAsWrittenAndRefuseWhatCannotBeTrusted) {
  const PartRecord r{42, 100, "0123456789abcdef0123456789abcdef", {{0, 10}, {20, 30}}};
  auto back = parsePartRecord(encodePartRecord(r));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, r);
  // Each of these must fail to parse, because a wrong range would leave a hole in the finished
  // file. [0,101] runs past the 100 bytes. [50,10] would fit as an offset and a length, so its
  // refusal points to pairs of start and end in the JSON.
  for (const char* bad : {
           "",
           "[]",
           R"({"fs_id":0,"size":100,"md5":"","done":[]})",
           R"({"fs_id":1,"size":100,"md5":""})",
           R"({"fs_id":1,"size":100,"md5":"","done":[[0,101]]})",
           R"({"fs_id":1,"size":100,"md5":"","done":[[50,10]]})",
           R"({"fs_id":1,"size":100,"md5":"","done":[[0,"9"]]})",
       })
    EXPECT_FALSE(parsePartRecord(bad)) << bad;
}

TEST(PartRecords, PartNamesAreKnownByTheirEnds) {
  for (const char* name : {"a.netdrift-part", "a.b.netdrift-part.json", "x.netdrift-part.json.new"})
    EXPECT_TRUE(isDownloadPartName(name)) << name;
  // The bare suffix is refused because no file name stands before it, and text after the suffix
  // makes it an ordinary name.
  for (const char* name : {".netdrift-part", "a.netdrift-part.old", "a.netdrift-partx", "netdrift-part", "a.json"})
    EXPECT_FALSE(isDownloadPartName(name)) << name;
}

class ResumedDownloads : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = netdrift::testing::startEmulatorClient(emu_);
    ASSERT_TRUE(client_);
  }

  // Downloads /f.bin to `local_`, cancelled once `cancelAfter` bytes arrived (0: never). Returns
  // the bytes that arrived over the network, not counting what an earlier run had on disk.
  std::int64_t run(const DownloadOptions& base, std::int64_t cancelAfter, base::Status& st) {
    // The cancel comes from inside the progress callback, so the run stops at a point set by bytes
    // and not by time.
    const base::Context ctx = base::Context::background().withCancel();
    std::atomic<std::int64_t> arrived{0};
    bool started = false;
    std::int64_t resumed = 0;
    DownloadOptions options = base;
    options.retryPause = std::chrono::milliseconds(1);
    options.onStart = [&](const baidu::File&) { started = true; };
    options.onBytes = [&](std::int64_t n) {
      // The first batch after the start is what the part held already.
      if (started && resumed == 0 && arrived == 0 && existing_ > 0) {
        // Kept apart from `arrived`, so that the return value is network traffic alone. With
        // existing_ at 0 this branch is never taken and the first batch counts as fetched.
        resumed = n;
        return;
      }
      // Adding and comparing in one atomic step lets several connections report at once. The test
      // for a positive limit is needed because any count is at least 0, which would cancel an
      // unlimited run at its first batch.
      if ((arrived += n) >= cancelAfter && cancelAfter > 0) ctx.cancel();
    };
    st = downloadFile(ctx, *client_, "/f.bin", local_.string(), options);
    // Holds for every run, also one that fails: a caller that leaves existing_ at 0 asserts that
    // nothing was reused.
    EXPECT_EQ(resumed, existing_) << "the part's bytes count as arrived";
    return arrived;
  }

  // The ranges the record names, in bytes; -1 when there is no record.
  std::int64_t recorded() const {
    const fs::path record = local_.string() + std::string(kPartRecordSuffix);
    // -1 keeps a missing record apart from one that names no ranges, which gives 0.
    if (!fs::exists(record)) return -1;
    auto r = parsePartRecord(readFile(record));
    EXPECT_TRUE(r);
    std::int64_t n = 0;
    for (const auto& d : r->done) n += d.length;
    return n;
  }

  // Counts direct children only, so 1 after a run means the target file stands alone, with no part
  // or record beside it.
  size_t entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(tmp_.path), fs::directory_iterator()));
  }

  emulator::Emulator emu_;
  std::shared_ptr<baidu::Client> client_;
  TempDir tmp_{"netdrift-resume-"};
  // Initialized from tmp_, so it has to stay declared after it.
  fs::path local_ = tmp_.path / "f.bin";
  std::int64_t existing_ = 0;  // bytes the part holds before a run, as its record says
};

TEST_F(ResumedDownloads, AnInterruptedDownloadGoesOnWithOnlyTheMissingBytes) {
  // The odd 123 bytes keep the size off any MiB boundary, so the last range is a short one.
  const std::int64_t size = 9 * kMiB + 123;
  const std::string content = pattern(size);
  struct Case {
    const char* why;
    int connections;
    bool lostLink;  // else cancelled, as by Ctrl-C
  } cases[] = {
      {"one stream, cancelled", 1, false},
      {"four connections, cancelled", 4, false},
      {"one stream, the link lost for good", 1, true},
      {"four connections, the link lost for good", 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case begins in an empty directory, or the finished file of the case before would still
    // be there.
    fs::remove_all(tmp_.path);
    fs::create_directories(tmp_.path);
    existing_ = 0;
    ASSERT_TRUE(emu_.seedFile("/f.bin", content));
    DownloadOptions options;
    options.connections = c.connections;
    if (c.lostLink) {
      auto cut = netdrift::testing::fault("bytes", emulator::FaultKind::DropDuringBody);
      // The first answer breaks off after 3 MiB and the requests after it get a 500, so the
      // retries run out with part of the file on disk.
      cut.bytes = 3 * kMiB;
      emu_.addFault(cut);
      emu_.addFault(netdrift::testing::statusFault("bytes", 500, "", 0));
    }
    base::Status st;
    run(options, c.lostLink ? 0 : 3 * kMiB, st);
    emu_.clearFaults();
    ASSERT_FALSE(st) << "the download was to be cut short";
    const fs::path part = local_.string() + std::string(kPartSuffix);
    ASSERT_TRUE(fs::exists(part));
    EXPECT_FALSE(fs::exists(local_));
    struct stat meta {};
    ASSERT_EQ(::stat((local_.string() + std::string(kPartRecordSuffix)).c_str(), &meta), 0);
    EXPECT_EQ(meta.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(part.c_str(), &meta), 0);
    EXPECT_EQ(meta.st_mode & 0777, 0600u);
    // How much was recorded at the cut depends on timing, so the test takes the record's own
    // figure instead of assuming 3 MiB. It must lie strictly between nothing and everything, or
    // the second run would not show a resume.
    existing_ = recorded();
    ASSERT_GT(existing_, 0);
    ASSERT_LT(existing_, size);
    // The record names only bytes that are there, and as they came.
    auto record = parsePartRecord(readFile(local_.string() + std::string(kPartRecordSuffix)));
    ASSERT_TRUE(record);
    const std::string held = readFile(part);
    for (const auto& r : record->done)
      EXPECT_TRUE(held.substr(static_cast<size_t>(r.offset), static_cast<size_t>(r.length)) ==
                  content.substr(static_cast<size_t>(r.offset), static_cast<size_t>(r.length)));

    const std::int64_t fetched = run(options, 0, st);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(fetched, size - existing_);
    EXPECT_TRUE(readFile(local_) == content);
    EXPECT_EQ(entries(), 1u) << "the part and its record are gone";
  }
}

TEST_F(ResumedDownloads, APartOfAnotherVersionIsDroppedWithOneLine) {
  const std::int64_t size = 9 * kMiB;
  struct Case {
    const char* why;
    bool replaced;  // a new fs_id and MD5, the same size; else the record is lost
    const char* said;
  } cases[] = {
      {"the remote file replaced", true, "属于远端文件的另一个版本"},
      {"the record gone", false, "无法继续"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(tmp_.path);
    fs::create_directories(tmp_.path);
    existing_ = 0;
    ASSERT_TRUE(emu_.seedFile("/f.bin", pattern(size)));
    DownloadOptions options;
    options.connections = 4;
    std::vector<std::string> lines;
    options.notice = [&](const std::string& line) { lines.push_back(line); };
    base::Status st;
    run(options, 3 * kMiB, st);
    ASSERT_FALSE(st);
    ASSERT_GT(recorded(), 0);

    std::string want = pattern(size);
    if (c.replaced) {
      want = pattern(size, 7);
      ASSERT_TRUE(emu_.seedFile("/f.bin", want));
    } else {
      fs::remove(local_.string() + std::string(kPartRecordSuffix));
    }
    // existing_ is still 0 here although a part lies on disk, so run() also checks that none of
    // its bytes are reported as held.
    const std::int64_t fetched = run(options, 0, st);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(fetched, size) << "nothing of the old part is used";
    EXPECT_TRUE(readFile(local_) == want);
    // The same options serve both runs, so one line in total means the first run gave no notice.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("f.bin.netdrift-part: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.said), std::string::npos) << lines[0];
    EXPECT_EQ(entries(), 1u);
  }
}

TEST_F(ResumedDownloads, WithoutResumeAnInterruptedDownloadLeavesNothing) {
  ASSERT_TRUE(emu_.seedFile("/f.bin", pattern(9 * kMiB)));
  std::ofstream(local_) << "old";
  // The old file has to survive the first pass, as the second one relies on it without writing it
  // again.
  for (int connections : {1, 4}) {
    DownloadOptions options;
    options.connections = connections;
    options.resume = false;
    base::Status st;
    run(options, 3 * kMiB, st);
    ASSERT_FALSE(st);
    EXPECT_EQ(readFile(local_), "old");
    EXPECT_EQ(entries(), 1u) << connections << " connections: nothing but the old file";
  }
}

// Each file of a tree download keeps its part in the same way, and the next run of the tree
// goes on with it.
TEST_F(ResumedDownloads, AFileOfATreeGoesOnWhereItStopped) {
  const std::string big = pattern(9 * kMiB);
  ASSERT_TRUE(emu_.seedFile("/r/big", big));
  ASSERT_TRUE(emu_.seedFile("/r/small", "small"));
  const fs::path out = tmp_.path / "out";
  std::mutex mu;
  std::vector<std::int64_t> batches;  // of /r/big
  DownloadTreeOptions options;
  options.arrived = [&](const std::string& rel, std::int64_t bytes, std::int64_t) {
    std::lock_guard lk(mu);
    if (rel == "big") batches.push_back(bytes);
  };

  const base::Context cut = base::Context::background().withCancel();
  std::int64_t total = 0;
  // The copy gets its own callback, so `batches` holds only what the second run reports.
  auto first = options;
  first.arrived = [&](const std::string& rel, std::int64_t bytes, std::int64_t) {
    if (rel == "big" && (total += bytes) >= 3 * kMiB) cut.cancel();
  };
  auto result = downloadTree(cut, *client_, "/r", out.string(), first);
  ASSERT_FALSE(result.status);
  // Points recorded() at the record that the tree download keeps beside its own file.
  local_ = out / "big";
  existing_ = recorded();
  ASSERT_GT(existing_, 0);

  result = downloadTree(base::Context::background(), *client_, "/r", out.string(), options);
  ASSERT_TRUE(result.status) << result.status.error().message();
  EXPECT_TRUE(readFile(out / "big") == big);
  EXPECT_EQ(readFile(out / "small"), "small");
  ASSERT_FALSE(batches.empty());
  EXPECT_EQ(batches[0], existing_) << "the part's bytes come first, at once";
  std::int64_t sum = 0;
  for (auto b : batches) sum += b;
  // The held bytes plus the fetched ones give the size exactly, so no byte is reported twice or
  // left out.
  EXPECT_EQ(sum, 9 * kMiB);
  EXPECT_FALSE(fs::exists(out / "big.netdrift-part"));
  EXPECT_FALSE(fs::exists(out / "big.netdrift-part.json"));
}

}  // namespace
}  // namespace netdrift::transfer
