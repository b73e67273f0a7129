// `download` killed outright (SIGKILL: no handler runs) and run again: it goes on from the part
// file that the killed run left when the remote file is still the same, and starts afresh with
// one line when it was replaced. --no-resume leaves nothing after an interrupt.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/harness.h"
#include "support/eventually.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using netdrift::testing::E2E;
using netdrift::testing::eventually;
using netdrift::testing::pattern;
using netdrift::testing::readFile;

namespace {

constexpr size_t kMiB = 1 << 20;

// The bytes the record names as done; 0 while there is none, or it is being replaced.
std::int64_t recordedBytes(const fs::path& record) {
  if (!fs::exists(record)) return 0;
  auto j = nlohmann::json::parse(readFile(record), nullptr, false);
  if (j.is_discarded() || !j.contains("done")) return 0;
  std::int64_t n = 0;
  for (const auto& r : j["done"]) n += r[1].get<std::int64_t>() - r[0].get<std::int64_t>();
  return n;
}

}  // namespace

TEST(E2EDownloadResume, AKilledDownloadGoesOnOrStartsAfreshForAReplacedFile) {
  struct Case {
    const char* why;
    bool replaced;
  } cases[] = {{"the same file", false}, {"the file replaced meanwhile", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    E2E e2e;
    const std::string content = pattern(24 * kMiB);
    ASSERT_TRUE(e2e.emu().seedFile("/big.bin", content));
    e2e.emu().setRateLimit(2 * kMiB);  // per connection: the run takes about three seconds
    const fs::path local = e2e.home() / "big.bin";
    const fs::path part = local.string() + ".netdrift-part";
    const fs::path record = local.string() + ".netdrift-part.json";
    auto p = e2e.start({"download", "--connections", "4", "/big.bin", local.string()});
    ASSERT_TRUE(eventually([&] { return recordedBytes(record) >= static_cast<std::int64_t>(4 * kMiB); }, 20s));
    p->signal(SIGKILL);
    (void)p->wait(10s);
    ASSERT_FALSE(fs::exists(local));
    ASSERT_TRUE(fs::exists(part));

    // What the record names is on disk, even after a kill.
    auto j = nlohmann::json::parse(readFile(record));
    const std::string held = readFile(part);
    for (const auto& r : j["done"]) {
      const auto from = r[0].get<size_t>(), to = r[1].get<size_t>();
      ASSERT_LE(to, held.size());
      EXPECT_TRUE(held.compare(from, to - from, content, from, to - from) == 0) << from << "-" << to;
    }

    e2e.emu().setRateLimit(0);
    std::string want = content;
    if (c.replaced) {
      want = pattern(24 * kMiB, 9);
      ASSERT_TRUE(e2e.emu().seedFile("/big.bin", want));
    }
    auto r = e2e.run({"download", "--connections", "4", "/big.bin", local.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readFile(local) == want) << "the bytes differ";
    EXPECT_EQ(r.err.find("重新开始下载") != std::string::npos, c.replaced) << r.err;
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(record));
  }
}

TEST(E2EDownloadResume, WithoutResumeAnInterruptLeavesNothing) {
  E2E e2e;
  ASSERT_TRUE(e2e.emu().seedFile("/big.bin", pattern(16 * kMiB)));
  e2e.emu().setRateLimit(2 * kMiB);
  const fs::path local = e2e.home() / "big.bin";
  auto p = e2e.start({"download", "--no-resume", "--connections", "4", "/big.bin", local.string()});
  // Bytes are on disk once the emulator has served a few slices to each connection.
  ASSERT_TRUE(eventually([&] { return !netdrift::testing::downloadLeftovers(e2e.home()).empty(); }, 20s));
  std::this_thread::sleep_for(500ms);
  p->signal(SIGINT);
  auto r = p->wait(10s);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(netdrift::testing::downloadLeftovers(e2e.home()).empty());
  EXPECT_FALSE(fs::exists(local.string() + ".netdrift-part"));
  EXPECT_FALSE(fs::exists(local.string() + ".netdrift-part.json"));
}

// The part of an interrupted download is no file of the user's: a tree upload of its directory
// passes over it and its record, as over any download's temporary file.
TEST(E2EDownloadResume, ATreeUploadNeverSendsAPart) {
  E2E e2e;
  const fs::path tree = e2e.home() / "tree";
  netdrift::testing::writeFile(tree / "a.txt", "a");
  netdrift::testing::writeFile(tree / "big.bin.netdrift-part", "partial");
  netdrift::testing::writeFile(tree / "big.bin.netdrift-part.json", "{}");
  auto r = e2e.run({"upload", tree.string(), "/backup"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(e2e.emu().stat("/backup/a.txt").has_value());
  EXPECT_FALSE(e2e.emu().stat("/backup/big.bin.netdrift-part").has_value());
  EXPECT_FALSE(e2e.emu().stat("/backup/big.bin.netdrift-part.json").has_value());
  EXPECT_EQ(r.err.find("netdrift-part"), std::string::npos) << r.err;
}

// In a tree, a part left for another version of a file is dropped with its one line among the
// run's lines, and the file comes whole.
TEST(E2EDownloadResume, ATreeDropsAPartOfAnotherVersionWithOneLine) {
  E2E e2e;
  const std::string content = pattern(1 * kMiB);
  ASSERT_TRUE(e2e.emu().seedFile("/r/f.bin", content));
  const fs::path out = e2e.home() / "out";
  netdrift::testing::writeFile(out / "f.bin.netdrift-part", std::string(1000, 'x'));
  netdrift::testing::writeFile(
      out / "f.bin.netdrift-part.json",
      R"({"fs_id":1,"size":1048576,"md5":"0123456789abcdef0123456789abcdef","done":[[0,1000]]})");
  auto r = e2e.run({"download", "-r", "/r", out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(readFile(out / "f.bin") == content) << "the bytes differ";
  const auto line = r.err.find("f.bin.netdrift-part: ");
  ASSERT_NE(line, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("重新开始下载", line), r.err.rfind("重新开始下载")) << "one line: " << r.err;
  EXPECT_FALSE(fs::exists(out / "f.bin.netdrift-part"));
  EXPECT_FALSE(fs::exists(out / "f.bin.netdrift-part.json"));
}
