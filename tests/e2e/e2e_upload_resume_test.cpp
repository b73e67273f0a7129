// The upload command killed in the middle of a large file and run again: the record it left in
// the cache lets the re-run send only the parts the service did not acknowledge, under the
// same upload id; a record of a file changed since is dropped with one line, and the file is
// sent afresh.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/json.h"
#include "e2e/harness.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using netdrift::testing::E2E;
using netdrift::testing::pattern;
using netdrift::testing::writeFile;

namespace {

constexpr std::int64_t kPart = 4 << 20;  // the part size for the emulator's default membership
constexpr std::int64_t kParts = 12;
constexpr int kWorkers = 3;  // the configuration's default upload_parts

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The one record in the cache's upload directory, read; empty while there is none.
std::string recordText(E2E& e2e) {
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(e2e.home() / ".cache" / "netdrift" / "uploads", ec))
    if (f.path().extension() == ".json") return slurp(f.path());
  return "";
}

std::int64_t partsDone(const std::string& record) {
  auto j = netdrift::base::parseJSON(record);
  if (!j || !j->contains("parts_done")) return 0;
  return static_cast<std::int64_t>((*j)["parts_done"].size());
}

// Starts the upload of `local` to `remote` with slow answers, and ends it with `sig` (SIGKILL,
// or SIGINT as Ctrl-C sends it) once its record holds at least `atLeast` parts. Returns the
// record as the ended run left it.
std::string killMidUpload(E2E& e2e, const fs::path& local, const std::string& remote, std::int64_t atLeast,
                          int sig = SIGKILL) {
  e2e.emu().setLatency(60ms);
  auto proc = e2e.start({"upload", local.string(), remote});
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (partsDone(recordText(e2e)) < atLeast && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  proc->signal(sig);
  auto r = proc->wait();
  EXPECT_EQ(r.status, sig == SIGKILL ? 128 + SIGKILL : 1) << r.err;
  e2e.emu().setLatency(0ms);
  // The parts the killed run had in flight reach the emulator's log only as they end: the
  // counts of the re-run start once they stop changing.
  for (auto seen = e2e.emu().callCount("superfile2");;) {
    std::this_thread::sleep_for(300ms);
    const auto now = e2e.emu().callCount("superfile2");
    if (now == seen || std::chrono::steady_clock::now() > deadline) break;
    seen = now;
  }
  return recordText(e2e);
}

}  // namespace

TEST(E2EUploadResume, AKilledOrInterruptedUploadContinuesWithTheMissingParts) {
  for (int sig : {SIGKILL, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    E2E e2e;
    const std::string content = pattern(kParts * kPart - 1000, static_cast<std::uint32_t>(sig));
    const fs::path local = e2e.home() / "big.bin";
    writeFile(local, content);

    const std::string record = killMidUpload(e2e, local, "/backup/big.bin", kParts / 2, sig);
    const std::int64_t done = partsDone(record);
    ASSERT_GE(done, kParts / 2) << record;
    ASSERT_LT(done, kParts) << "ended too late to show anything";
    EXPECT_FALSE(e2e.emu().stat("/backup/big.bin").has_value());
    EXPECT_EQ(record.find(e2e.tokens.accessToken), std::string::npos) << "no token in a record";
    EXPECT_EQ(record.find(e2e.tokens.refreshToken), std::string::npos);

    e2e.emu().clearLog();
    auto r = e2e.run({"upload", local.string(), "/backup/big.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("上传记录已失效"), std::string::npos) << r.err;
    EXPECT_EQ(e2e.emu().callCount("precreate"), 0);
    EXPECT_EQ(e2e.emu().callCount("superfile2"), kParts - done) << "exactly the parts the record lacked";
    EXPECT_LE(e2e.emu().callCount("superfile2"), kParts - kParts / 2 + kWorkers);
    auto stored = e2e.emu().readFile("/backup/big.bin");
    ASSERT_TRUE(stored);
    EXPECT_EQ(netdrift::base::md5Hex(*stored), netdrift::base::md5Hex(content));
    EXPECT_EQ(recordText(e2e), "") << "a finished upload leaves no record";
  }
}

TEST(E2EUploadResume, ARecordOfAChangedFileIsDroppedWithOneLine) {
  E2E e2e;
  std::string content = pattern(kParts * kPart, 6);
  const fs::path local = e2e.home() / "big.bin";
  writeFile(local, content);
  ASSERT_GE(partsDone(killMidUpload(e2e, local, "/big.bin", 2)), 2);

  // One byte changed in place: the size stays, the modification time moves.
  content[10] ^= 0x5a;
  writeFile(local, content);

  e2e.emu().clearLog();
  auto r = e2e.run({"upload", local.string(), "/big.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string line = "上传记录已失效，重新上传: " + local.string() + "\n";
  const auto at = r.err.find(line);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(line, at + 1), std::string::npos) << "one line: " << r.err;
  EXPECT_EQ(e2e.emu().callCount("precreate"), 1);
  auto stored = e2e.emu().readFile("/big.bin");
  ASSERT_TRUE(stored);
  EXPECT_EQ(netdrift::base::md5Hex(*stored), netdrift::base::md5Hex(content));
  EXPECT_EQ(recordText(e2e), "");
}
