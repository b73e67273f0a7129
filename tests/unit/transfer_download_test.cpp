// Downloads against the emulator: a file in one stream or in ranges lands whole at its offsets,
// an answer of another length is refused with its counts, a stream cut off goes on where it
// stopped, bytes unlike the service's digest fail, and a download to a local path replaces the
// file whole or leaves it as it was.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "base/digest.h"
#include "emulator/emulator.h"
#include "support/baidu_client.h"
#include "support/emulator_client.h"
#include "support/faults.h"
#include "support/files.h"
#include "support/scoped.h"
#include "support/scripted_server.h"
#include "transfer/download.h"
#include "transfer/range_policy.h"

namespace netdrift::transfer {
namespace {

namespace fs = std::filesystem;
using netdrift::testing::TempDir;
// Drives downloads by each route the code offers: a started Download written to a descriptor or a
// callback, a download to a local path, and a copy in order to a writer. Most tests queue faults
// on the emulator's byte endpoint, then compare the content, the bytes reported and the number of
// requests made. Faults and call counts live in the emulator across the cases of a test, so cases
// clear the former where they could linger and measure the latter as a difference. The checks on a
// resumed stream's headers use a scripted host instead, which can answer with chosen headers.
constexpr std::int64_t kMiB = 1 << 20;

// Bytes that differ along the file, so that a range put in the wrong place shows.
std::string pattern(std::int64_t size) {
  std::string s(static_cast<size_t>(size), '\0');
  // i * 31 alone repeats every 256 bytes, so ranges swapped at 4 MiB steps would look alike. The
  // second term grows by one every 65521 bytes: positions 4 MiB apart differ by 64 or 65.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 31 + i / 65521);
  return s;
}

using netdrift::testing::readFile;

class Downloads : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests use client_ without checking
  // it.
  void SetUp() override {
    client_ = netdrift::testing::startEmulatorClient(emu_);
    ASSERT_TRUE(client_);
  }

  // The entry as the client sees it; an empty one fails the test's later checks.
  baidu::File seed(const std::string& path, const std::string& content) {
    EXPECT_TRUE(emu_.seedFile(path, content)) << path;
    return client_->stat(ctx_, path).value_or(baidu::File{});
  }

  // Declared before the client, so it is destroyed after it.
  emulator::Emulator emu_;
  std::shared_ptr<baidu::Client> client_;
  base::Context ctx_ = base::Context::background();
  TempDir tmp_{"netdrift-download-"};
};

TEST_F(Downloads, OneStreamOrRangesLandWholeAtTheirOffsets) {
  struct Case {
    std::int64_t size;
    int connections;
    std::int64_t requests;
    const char* why;
  } cases[] = {
      {100, 4, 1, "a small file: one stream"},
      {9 * kMiB, 1, 1, "one connection: one stream"},
      {9 * kMiB, 4, 3, "ranges of 4 MiB, the last one shorter"},
  };
  for (const auto& c : cases) {
    const std::string content = pattern(c.size);
    const auto file = seed("/f.bin", content);
    const fs::path local = tmp_.path / "f.bin";
    // Every case writes to the same path, and truncating keeps the bytes of the last one from
    // passing for new ones.
    const int fd = ::open(local.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const auto before = emu_.callCount("bytes");
    std::int64_t counted = 0;
    {
      // 9 MiB over four connections becomes ranges of 4, 4 and 1 MiB, hence three requests and not
      // four. The inner scope ends the Download before its descriptor is closed.
      auto d = Download::start(ctx_, *client_, file, downloadRanges(c.size, c.connections), c.connections);
      ASSERT_TRUE(d) << d.error().message();
      std::mutex mu;
      auto st = d->writeTo(fd, local.string(), [&](std::int64_t n) {
        // Several connections may report at once, so the sum is guarded.
        std::lock_guard lk(mu);
        counted += n;
      });
      ASSERT_TRUE(st) << c.why << ": " << st.error().message();
    }
    ::close(fd);
    EXPECT_TRUE(readFile(local) == content) << c.why;
    EXPECT_EQ(counted, c.size) << c.why;
    EXPECT_EQ(emu_.callCount("bytes") - before, c.requests) << c.why;
  }
}

TEST_F(Downloads, AnAnswerOfAnotherLengthCarriesItsCounts) {
  const auto file = seed("/f.bin", std::string(1000, 'a'));
  struct Case {
    std::int64_t recordSize;
    bool emptyAnswer;
    std::string want;
    SizeMismatch counts;
  } cases[] = {
      {1000, true, "download /f.bin: the answer announces 0 bytes, expected 1000", {0, 1000, false}},
      {600, false, "download /f.bin: the answer announces 1000 bytes, expected 600", {1000, 600, false}},
  };
  for (const auto& c : cases) {
    if (c.emptyAnswer) {
      emulator::Fault empty;
      empty.endpoint = "bytes";
      empty.kind = emulator::FaultKind::EmptyBody;
      emu_.addFault(empty);
    }
    auto record = file;
    // Only the client's copy of the entry changes. With 600 here the service still sends its 1000
    // bytes, which gives the second mismatch.
    record.size = c.recordSize;
    auto d = Download::start(ctx_, *client_, record, {}, 1);
    // Starting succeeds even with a wrong size; the mismatch comes out of writeTo.
    ASSERT_TRUE(d) << d.error().message();
    const fs::path local = tmp_.path / "out";
    const int fd = ::open(local.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto st = d->writeTo(fd, local.string());
    ::close(fd);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    // The counts travel inside the error as a typed value, so a caller can read them without
    // parsing the message.
    const auto* counts = base::as<SizeMismatch>(st.error());
    ASSERT_NE(counts, nullptr) << c.want;
    EXPECT_EQ(counts->got, c.counts.got) << c.want;
    EXPECT_EQ(counts->want, c.counts.want) << c.want;
    EXPECT_EQ(counts->beyond, c.counts.beyond) << c.want;
    EXPECT_EQ(readFile(local), "") << "nothing past the check is written";
  }
}

TEST_F(Downloads, AStreamCutOffGoesOnFromItsFirstMissingByte) {
  using emulator::FaultKind;
  struct Case {
    const char* why;
    std::vector<emulator::Fault> faults;
    bool whole;             // the download succeeds
    std::int64_t requests;  // to the byte host
  };
  // `after` is the number of body bytes sent before the drop, and a count of 0 repeats the fault
  // for every answer.
  auto drop = [](std::uint64_t after, int count) {
    auto f = netdrift::testing::fault("bytes", FaultKind::DropDuringBody, count);
    f.bytes = after;
    return f;
  };
  // In the second case the requests start at 0, 300000 and 500000, and the last one brings the
  // remaining 548576 bytes. A refusal costs a request just as a drop does. Two answers without a
  // byte are survived; a third one ends the download.
  const Case cases[] = {
      {"one connection dropped midway", {drop(300000, 1)}, true, 2},
      {"dropped again in the rest", {drop(300000, 1), drop(200000, 1)}, true, 3},
      {"two drops before any byte, then bytes", {drop(0, 2)}, true, 3},
      {"the rest refused once", {drop(300000, 1), netdrift::testing::statusFault("bytes", 503)}, true, 3},
      {"every answer dropped before a byte: three attempts", {drop(0, 0)}, false, 3},
  };
  const std::string content = pattern(kMiB);
  const auto file = seed("/f.bin", content);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A fault without a limit, or one not used up, would otherwise reach into the next case.
    emu_.clearFaults();
    for (const auto& f : c.faults) emu_.addFault(f);
    const auto before = emu_.callCount("bytes");
    std::string got;
    std::int64_t counted = 0;
    base::Status st;
    {
      auto d = Download::start(ctx_, *client_, file, {}, 1);
      ASSERT_TRUE(d) << d.error().message();
      d->setRetryPause(std::chrono::milliseconds(1));
      st = d->copyTo(
          [&](const char* data, size_t size) {
            got.append(data, size);
            return base::Status{};
          },
          [&](std::int64_t n) { counted += n; });
    }
    EXPECT_EQ(emu_.callCount("bytes") - before, c.requests);
    if (!c.whole) {
      EXPECT_FALSE(st);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(got == content) << "the bytes differ";
    // Progress has to go on from the cut as the data does; counting again from 0 after a drop
    // would exceed 1 MiB.
    EXPECT_EQ(counted, kMiB) << "no byte twice";
  }
  emu_.clearFaults();
}

namespace {

// How a byte host answers a request for the rest of a file.
struct RestAnswer {
  // 206 sends the content from `first` to the end, any other status sends all of it.
  int status = 206;
  std::int64_t first = 0;  // of the range sent
  std::string etag = "\"v1\"";
  std::string md5;
};

// A byte host whose first answer, the whole file, breaks off after `cutAt` bytes; `lie` shapes
// its answers to the requests for the rest.
class CuttingHost {
 public:
  // The lookup answer carries a link back to this same server, so the client finds /bytes as it
  // would find a real byte host. One handler serves every request there and tells the first from
  // the rest by a counter.
  CuttingHost(std::string content, size_t cutAt, std::function<void(RestAnswer&)> lie)
      : content_(std::move(content)), cutAt_(cutAt), lie_(std::move(lie)) {
    server.json("GET", "/rest/2.0/xpan/multimedia",
                R"({"errno":0,"list":[{"fs_id":7,"dlink":")" + server.baseURL() + R"(/bytes"}]})");
    server.script(
        "GET", "/bytes",
        {netdrift::testing::handled([this](httpd::Request& req, httpd::ResponseWriter& w) { answer(req, w); })});
    client = netdrift::testing::clientFor(server.baseURL());
    file.fsID = 7;
    file.path = "/f";
    file.size = static_cast<std::int64_t>(content_.size());
  }

  netdrift::testing::ScriptedServer server;
  std::shared_ptr<baidu::Client> client;
  baidu::File file;

 private:
  void answer(httpd::Request& req, httpd::ResponseWriter& w) {
    const bool first = served_++ == 0;
    RestAnswer a;
    a.md5 = base::md5Hex(content_);
    // When no start can be read from the Range header, the answer turns into a 200 with the whole
    // content.
    if (std::sscanf(req.header("Range").c_str(), "bytes=%ld-", &a.first) != 1) a.status = 200;
    // Called after the honest values are filled in and before the body is cut, so a changed start
    // moves body and Content-Range together. Asked for byte 1000, the shifted host sends 1001 to
    // 3999 and says so.
    if (!first) lie_(a);
    const auto total = content_.size();
    const std::string body = a.status == 206 ? content_.substr(static_cast<size_t>(a.first)) : content_;
    w.setHeader("ETag", a.etag);
    if (!a.md5.empty()) w.setHeader("Content-MD5", a.md5);
    if (a.status == 206) w.setHeader("Content-Range", fmt::format("bytes {}-{}/{}", a.first, total - 1, total));
    // The first answer also announces its full length, then stops after cutAt_ bytes and aborts.
    // The client thus sees a broken stream and not a shorter file.
    w.setHeader("Content-Length", std::to_string(body.size()));
    w.writeHeader(a.status);
    (void)w.write(first ? body.substr(0, cutAt_) : body);
    if (first) w.abort();
  }

  std::string content_;
  size_t cutAt_;
  std::function<void(RestAnswer&)> lie_;
  std::atomic<int> served_{0};
};

}  // namespace

TEST(StreamResume, TheRestIsAskedForAndCheckedAsARangeIs) {
  const std::string content = pattern(4000);
  struct Case {
    const char* why;
    std::function<void(RestAnswer&)> lie;
    // Points at the error kind to match, so a case accepts any message of that kind.
    const base::Error* want;  // null: the download succeeds
  } cases[] = {
      {"honest host", [](RestAnswer&) {}, nullptr},
      {"no Content-MD5 on the rest", [](RestAnswer& a) { a.md5.clear(); }, nullptr},
      {"start shifted", [](RestAnswer& a) { ++a.first; }, &baidu::errWrongRange()},
      {"ETag changed", [](RestAnswer& a) { a.etag = "\"v2\""; }, &baidu::errContentChanged()},
      {"Content-MD5 changed", [](RestAnswer& a) { a.md5 = base::md5Hex("other"); }, &baidu::errContentChanged()},
      {"whole file of another version",
       [](RestAnswer& a) {
         // This is how HTTP answers If-Range when the tag no longer matches: the full new content
         // with a 200. Its bytes must not be appended to the 1000 of the old version.
         a.status = 200;
         a.etag = "\"v2\"";
       },
       &baidu::errContentChanged()},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    CuttingHost host(content, 1000, tc.lie);
    const auto ctx = base::Context::background();
    auto d = Download::start(ctx, *host.client, host.file, {}, 1);
    ASSERT_TRUE(d) << d.error().message();
    std::string got;
    auto st = d->copyTo([&](const char* data, size_t size) {
      got.append(data, size);
      return base::Status{};
    });
    const auto requests = host.server.requestsTo("/bytes");
    ASSERT_EQ(requests.size(), 2u) << "one request for the rest, none after a mismatch";
    // Exactly 1000 bytes came before the cut, so the first missing one is at offset 1000. If-Range
    // carries the ETag of the first answer and ties the rest to that version.
    EXPECT_EQ(requests[1].header("Range"), "bytes=1000-");
    EXPECT_EQ(requests[1].header("If-Range"), "\"v1\"");
    if (!tc.want) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_TRUE(got == content);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::is(st.error(), *tc.want)) << st.error().message();
    // The headers are checked before any of the body is handed on, so the writer holds just the
    // bytes from before the cut.
    EXPECT_TRUE(got == content.substr(0, 1000)) << "bytes of a mismatched answer were written";
  }
}

TEST_F(Downloads, BytesUnlikeTheirContentMD5FailAndKeepTheOldFile) {
  const std::string content = pattern(9 * kMiB);
  seed("/f.bin", content);
  const fs::path local = tmp_.path / "f.bin";
  struct Case {
    const char* why;
    int connections;
    // The offset counts within that answer, so the case with ranges needs a small one: a 4 MiB
    // range has no byte at 5 MiB.
    std::uint64_t at;  // the byte changed, in the first answer
  } cases[] = {
      {"one stream", 1, 5 * kMiB},
      {"ranges over four connections", 4, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::ofstream(local) << "old";
    auto corrupt = netdrift::testing::fault("bytes", emulator::FaultKind::CorruptBody);
    corrupt.bytes = c.at;
    emu_.addFault(corrupt);
    DownloadOptions options;
    options.connections = c.connections;
    auto st = downloadFile(ctx_, *client_, "/f.bin", local.string(), options);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::is(st.error(), baidu::errCorruptTransfer())) << st.error().message();
    // rfind from position 0 matches only at the start, which makes this a prefix check that leaves
    // the two digests open.
    EXPECT_EQ(st.error().message().rfind("download /f.bin: corrupted transfer: the bytes have MD5 ", 0), 0u)
        << st.error().message();
    EXPECT_EQ(readFile(local), "old");
    // The options are left at their defaults, under which an interrupted download keeps its part.
    // Corrupted bytes must go all the same, or a later run would build on them.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path), fs::directory_iterator()), 1)
        << "no temporary file left";
  }

  // In order to a writer, as cat does over several connections.
  const auto file = client_->stat(ctx_, "/f.bin");
  ASSERT_TRUE(file);
  auto corrupt = netdrift::testing::fault("bytes", emulator::FaultKind::CorruptBody);
  corrupt.bytes = 1000;
  emu_.addFault(corrupt);
  // The writer drops what it gets, so the returned status is the only sign of the corruption.
  auto st = copyInOrder(ctx_, *client_, *file, catRanges(file->size, 4), 4,
                        [](const char*, size_t) { return base::Status{}; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::is(st.error(), baidu::errCorruptTransfer())) << st.error().message();
}

TEST_F(Downloads, ToALocalPathReplacesWholeOrNotAtAll) {
  seed("/f.bin", pattern(9 * kMiB));
  const fs::path local = tmp_.path / "sub" / "f.bin";
  fs::create_directories(local.parent_path());
  std::ofstream(local) << "old";

  // Cut off after the temporary file is there, and the rest refused: the old file stays, the
  // temporary one goes.
  emulator::Fault cut;
  cut.endpoint = "bytes";
  cut.kind = emulator::FaultKind::DropDuringBody;
  cut.bytes = 1000;
  emu_.addFault(cut);
  // Refuses each later request, so no retry can complete the file and the failure is certain.
  emu_.addFault(netdrift::testing::statusFault("bytes", 500, "", 0));
  DownloadOptions quick;
  quick.retryPause = std::chrono::milliseconds(1);
  quick.resume = false;  // a kept part is shown elsewhere
  auto st = downloadFile(ctx_, *client_, "/f.bin", local.string(), quick);
  EXPECT_FALSE(st);
  emu_.clearFaults();
  EXPECT_EQ(readFile(local), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(local.parent_path()), fs::directory_iterator()), 1)
      << "no temporary file left";

  std::vector<std::string> events;
  std::mutex mu;
  DownloadOptions options;
  options.connections = 4;
  options.onStart = [&](const baidu::File& f) { events.push_back("start " + std::to_string(f.size)); };
  options.onBytes = [&](std::int64_t) {
    std::lock_guard lk(mu);
    // Runs of batches fold into one entry, since their number is not fixed. Reading back() relies
    // on onStart having added an entry before the first bytes arrive.
    if (events.back() != "bytes") events.push_back("bytes");
  };
  options.onCopied = [&] { events.push_back("copied"); };
  st = downloadFile(ctx_, *client_, "/f.bin", (tmp_.path / "new" / "f.bin").string(), options);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(readFile(tmp_.path / "new" / "f.bin") == pattern(9 * kMiB)) << "missing directories are made";
  // The whole order is compared: the size is known before any byte, and the copied event comes
  // once, after the last batch.
  EXPECT_EQ(events, (std::vector<std::string>{"start " + std::to_string(9 * kMiB), "bytes", "copied"}));
}

}  // namespace
}  // namespace netdrift::transfer
