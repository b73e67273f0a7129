/*
 * Checks how a local file is uploaded in parts: hashing it into a plan, choosing the part size,
 * then pre-creating, sending the parts and creating the file. Planning runs on local files alone,
 * the request forms and error paths run against scripted answers, and whole transfers run against
 * the emulator, whose stored bytes are compared with the source. The clients come from Clients,
 * which records each retry pause by its attempt number and shortens it, so tests can count pauses
 * without waiting for them. Scripted answers are used up in order, with the last one repeated, so
 * their order has to match the order of the calls.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "baidu/upload.h"
#include "base/digest.h"
#include "emulator/emulator.h"
#include "support/baidu_client.h"
#include "support/faults.h"
#include "support/pattern.h"
#include "support/scoped.h"
#include "support/scripted_server.h"

using namespace std::chrono_literals;
using netdrift::base::Context;
using netdrift::testing::answer;
using netdrift::testing::ScriptedAnswer;
using netdrift::testing::ScriptedServer;
namespace baidu = netdrift::baidu;
namespace base = netdrift::base;
namespace emulator = netdrift::emulator;
namespace fs = std::filesystem;

namespace {

using netdrift::testing::OpenFile;
using netdrift::testing::pattern;
using netdrift::testing::TempDir;

// Typed as 64 bits so that sizes built from it, such as 9 * kMiB + 7, are computed and passed on
// as 64-bit values.
constexpr std::int64_t kMiB = 1 << 20;

using netdrift::base::md5Hex;

// A client of the scripted server or the emulator, with part retry pauses that are recorded
// instead of waited out.
struct Clients {
  // Guards delays, because the pause callback can run on upload workers while a test thread reads
  // the list, as CancelEndsAPausePromptly does.
  std::mutex mu;
  // The attempt numbers the callback was asked about, counted from 0. Clients made by the same
  // object share the list, so tests that loop over cases clear it before each upload.
  std::vector<int> delays;
  // The length returned for each pause. CancelEndsAPausePromptly raises it to an hour to show that
  // a pause can be broken off.
  std::chrono::milliseconds delay{1};

  // Builds a client whose retry callback points back to this object, so the object must outlive
  // the client. A partSize of 0 leaves the choice to the account's membership, which costs a
  // request; any other value here is used as the configured size.
  std::shared_ptr<baidu::Client> make(const std::string& base, const std::string& access, const std::string& refresh,
                                      int parts = 3, std::int64_t partSize = 0, const std::string& secret = "s",
                                      const std::string& root = "/") {
    auto recorded = [this](int attempt) {
      std::lock_guard lk(mu);
      delays.push_back(attempt);
      return delay;
    };
    return netdrift::testing::clientFor(base, [&](netdrift::testing::ClientSetup& s) {
      s.clientID = "demo-app";
      s.secret = secret;
      s.access = access;
      s.refresh = refresh;
      s.root = root;
      s.uploadParts = parts;
      s.partSize = partSize;
      s.options = {baidu::withUploadRetryDelay(recorded)};
    });
  }
};

// The file field's content of a multipart body with one part.
std::string multipartContent(const std::string& body, const std::string& contentType) {
  auto b = contentType.find("boundary=");
  if (b == std::string::npos) return "<no boundary>";
  // Takes everything after "boundary=", which is 9 characters long, so the boundary must be the
  // last parameter and stand without quotes.
  std::string boundary = contentType.substr(b + 9);
  // The first blank line ends the part's headers and the last closing delimiter ends the content,
  // so blank lines inside the file's own bytes do no harm.
  auto start = body.find("\r\n\r\n");
  auto end = body.rfind("\r\n--" + boundary + "--\r\n");
  // An empty file field gives end == start + 4 and returns an empty string. A smaller end means
  // the delimiter overlaps the blank line, and the subtraction below would wrap around.
  if (start == std::string::npos || end == std::string::npos || end < start + 4) return "<malformed>";
  return body.substr(start + 4, end - start - 4);
}

}  // namespace

// ---- planning ----

TEST(UploadPlan, DigestsAndParts) {
  struct Case {
    const char* why;
    std::int64_t size;
    std::int64_t partSize;
    // The size divided by the part size, rounded up: 9 MiB + 7 bytes in parts of 4 MiB gives 4, 4
    // and 1 MiB + 7, so 3 parts.
    size_t wantParts;
  } cases[] = {
      {"one byte: one part of one byte", 1, 4 * kMiB, 1},
      {"100 bytes: part, whole and slice digests all equal", 100, 4 * kMiB, 1},
      {"256 KiB + 1: the slice leaves out the last byte", 256 * 1024 + 1, 4 * kMiB, 1},
      {"exactly one part", 4 * kMiB, 4 * kMiB, 1},
      {"one part and one byte", 4 * kMiB + 1, 4 * kMiB, 2},
      {"several parts, last one short", 9 * kMiB + 7, 4 * kMiB, 3},
      {"a part larger than the read buffer", 5 * kMiB, 5 * kMiB, 1},
  };
  TempDir dir;
  for (const auto& tc : cases) {
    std::string data = pattern(tc.size);
    // A longer file: bytes past the declared size must never be read into the plan.
    OpenFile f(dir.file("f", data + "trailing bytes past the size"));
    auto plan = baidu::buildUploadPlan(Context::background(), f.fd, tc.size, tc.partSize);
    ASSERT_TRUE(plan) << tc.why << ": " << plan.error().message();
    EXPECT_EQ(plan->size, tc.size) << tc.why;
    EXPECT_EQ(plan->partSize, tc.partSize) << tc.why;
    ASSERT_EQ(plan->partMD5.size(), tc.wantParts) << tc.why;
    for (size_t i = 0; i < tc.wantParts; ++i) {
      // substr stops at the end of the data, which gives the short last part: for 9 MiB + 7, part
      // 2 starts at 8 MiB and holds the remaining 1 MiB + 7 bytes.
      std::string_view part = std::string_view(data).substr(i * tc.partSize, tc.partSize);
      EXPECT_EQ(plan->partMD5[i], md5Hex(part)) << tc.why << " part " << i;
    }
    EXPECT_EQ(plan->contentMD5, md5Hex(data)) << tc.why;
    // The slice is the first 256 KiB, or the whole content when that is shorter. At 100 bytes it
    // equals the content digest; at 256 KiB + 1 the two must differ.
    EXPECT_EQ(plan->sliceMD5, md5Hex(std::string_view(data).substr(0, 256 * 1024))) << tc.why;
    EXPECT_EQ(plan->contentMD5.find_first_not_of("0123456789abcdef"), std::string::npos) << tc.why;
  }
}

TEST(UploadPlan, KnownDigests) {
  // RFC 1321's test suite: the digest is the standard one, in lower case.
  EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // The test above compares plans with md5Hex itself, so a fixed published value is needed here to
  // pin both down.
  TempDir dir;
  OpenFile f(dir.file("abc", "abc"));
  auto plan = baidu::buildUploadPlan(Context::background(), f.fd, 3, 4 * kMiB);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->partMD5, std::vector<std::string>{"900150983cd24fb0d6963f7d28e17f72"});
  EXPECT_EQ(plan->sliceMD5, "900150983cd24fb0d6963f7d28e17f72");
}

TEST(UploadPlan, Failures) {
  TempDir dir;
  std::string path = dir.file("f", pattern(5 * kMiB));

  {
    OpenFile f(path);
    // One byte under the smallest part size allowed, although the file itself is fine.
    auto plan = baidu::buildUploadPlan(Context::background(), f.fd, 5 * kMiB, 4 * kMiB - 1);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message(), "part size must be at least 4 MiB");
  }
  {
    // The file shrank after its size was taken.
    OpenFile f(path);
    // The caller claims 6 MiB but the file holds 5, so the second part runs out after 1 MiB of the
    // 2 it should have. This must be an error and not a plan for a shorter file.
    auto plan = baidu::buildUploadPlan(Context::background(), f.fd, 6 * kMiB, 4 * kMiB);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message(), "hash upload source: 文件比读取开始时短");
  }
  {
    // The write end stays open and empty during the call, so code that read before trying to seek
    // would block here instead of failing.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto plan = baidu::buildUploadPlan(Context::background(), fds[0], 10, 4 * kMiB);
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message(), "seek upload source: 不能在管道或套接字上定位");
  }
  {
    OpenFile f(path);
    // Cancelled before hashing starts. The error is the plain cancellation, without the "hash
    // upload source" prefix that a read failure gets.
    Context ctx = Context::background().withCancel();
    ctx.cancel();
    auto plan = baidu::buildUploadPlan(ctx, f.fd, 5 * kMiB, 4 * kMiB);
    ASSERT_FALSE(plan);
    EXPECT_TRUE(base::is(plan.error(), base::errCanceled()));
    EXPECT_EQ(plan.error().message(), "已取消");
  }
}

TEST(ChoosePartSize, ConfiguredOrByMembership) {
  struct Case {
    const char* why;
    // 0 means not configured, and only then is the account asked.
    std::int64_t configured;
    std::string uinfo;  // "" when no call may be made
    std::int64_t want;
  } cases[] = {
      {"configured 8 MiB: no call", 8 * kMiB, "", 8 * kMiB},
      {"ordinary member", 0, R"({"errno":0,"vip_type":0})", 4 * kMiB},
      {"member", 0, R"({"errno":0,"vip_type":1})", 16 * kMiB},
      {"super member", 0, R"({"errno":0,"vip_type":2})", 32 * kMiB},
      {"no level in the answer", 0, R"({"errno":0,"baidu_name":"x"})", 4 * kMiB},
      {"a level the table does not know", 0, R"({"errno":0,"vip_type":7})", 4 * kMiB},
  };
  for (const auto& tc : cases) {
    ScriptedServer server;
    // Without a configured size the account is asked exactly once; with one, no answer is scripted
    // and the request count below must stay at 0.
    if (!tc.uinfo.empty()) server.json("GET", "/rest/2.0/xpan/nas", tc.uinfo);
    Clients clients;
    auto c = clients.make(server.baseURL(), "tok", "ref", 3, tc.configured);
    auto size = c->uploadPartSize(Context::background());
    ASSERT_TRUE(size) << tc.why << ": " << size.error().message();
    EXPECT_EQ(*size, tc.want) << tc.why;
    auto reqs = server.requestsTo("/rest/2.0/xpan/nas");
    EXPECT_EQ(reqs.size(), tc.uinfo.empty() ? 0u : 1u) << tc.why;
    if (!reqs.empty()) {
      EXPECT_EQ(reqs[0].query["method"], std::vector<std::string>{"uinfo"});
    }
  }

  // The membership call is refused with -6, the number for an invalid token, and the renewal that
  // follows is refused as well. The failure has to reach the caller with its prefix and must not
  // fall back to 4 MiB.
  ScriptedServer server;
  server.json("GET", "/rest/2.0/xpan/nas", R"({"errno":-6})");
  server.json("GET", "/oauth/2.0/token", R"({"error":"invalid_grant","error_description":"spent"})", 400);
  Clients clients;
  auto c = clients.make(server.baseURL(), "tok", "ref");
  auto size = c->uploadPartSize(Context::background());
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().message().rfind("query Baidu membership for upload part size: ", 0), 0u)
      << size.error().message();
}

// Asked before each upload unless kept; kept, it answers until its age is up, and a failed
// call keeps nothing.
TEST(ChoosePartSize, KeptForAnAgeWhenAsked) {
  using namespace std::chrono_literals;
  struct Case {
    const char* why;
    // No value means keepUploadPartSize is not called at all, which is a separate case from
    // keeping for 0 seconds.
    std::optional<std::chrono::steady_clock::duration> keep;
    // Kept: the first call fails and keeps nothing, the second asks again and is kept, the third
    // is answered from memory, so 2 requests. Not kept: each of the three sizes asked costs one
    // request.
    size_t wantCalls;  // for three sizes asked in a row, the first call failing
  } cases[] = {
      {"not kept: every size is asked", std::nullopt, 3},
      {"kept: asked again only after the failure", std::chrono::steady_clock::duration::max(), 2},
      {"kept for no time at all: as not kept", 0s, 3},
  };
  for (const auto& tc : cases) {
    ScriptedServer server;
    // Only the first answer is an error. The second is repeated for later requests, which the
    // cases with three calls depend on.
    server.script("GET", "/rest/2.0/xpan/nas",
                  {netdrift::testing::answer(200, R"({"errno":2})"),
                   netdrift::testing::answer(200, R"({"errno":0,"vip_type":1})")});
    Clients clients;
    auto c = clients.make(server.baseURL(), "tok", "ref");
    if (tc.keep) c->keepUploadPartSize(*tc.keep);
    EXPECT_FALSE(c->uploadPartSize(Context::background())) << tc.why;
    for (int i = 0; i < 2; ++i) {
      auto size = c->uploadPartSize(Context::background());
      ASSERT_TRUE(size) << tc.why << ": " << size.error().message();
      EXPECT_EQ(*size, 16 * kMiB) << tc.why;
    }
    EXPECT_EQ(server.requestsTo("/rest/2.0/xpan/nas").size(), tc.wantCalls) << tc.why;
  }
}

// ---- the transfer, against scripted answers ----

struct ScriptedUpload : ::testing::Test {
  ScriptedServer server;
  Clients clients;
  TempDir dir;
  // Declared after clients so that it is destroyed first: its retry callback points into clients.
  std::shared_ptr<baidu::Client> client;

  // The configured part size keeps the client from asking for the membership, a request these
  // scripts have no answer for.
  void SetUp() override { client = clients.make(server.baseURL(), "tok-1", "ref-1", 3, 4 * kMiB); }

  // Pre-creation and creation post to the same path and differ only in the "method" query value,
  // so the two answers must be listed in the order the upload makes the calls.
  void precreateThen(const std::string& precreate, const std::string& create = R"({"errno":0,"fs_id":9})") {
    server.script("POST", "/rest/2.0/xpan/file", {answer(200, precreate), answer(200, create)});
  }
  std::vector<netdrift::testing::RecordedRequest> parts() const {
    return server.requestsTo("/rest/2.0/pcs/superfile2");
  }
};

TEST_F(ScriptedUpload, FormsQueryAndBody) {
  // Replaces the client from SetUp with one rooted at "/r", so the remote path "/docs/a.txt" has
  // to appear as "/r/docs/a.txt" in each request.
  client = clients.make(server.baseURL(), "tok-1", "ref-1", 3, 4 * kMiB, "s", "/r");
  std::string data = pattern(4 * kMiB + 10);
  std::string path = dir.file("a.txt", data);
  ::utimensat(AT_FDCWD, path.c_str(),
              std::array<timespec, 2>{timespec{1700000000, 5}, timespec{1700000123, 999}}.data(), 0);
  precreateThen(R"({"errno":0,"return_type":1,"uploadid":"U1","block_list":[0,1]})",
                R"({"errno":0,"fs_id":77,"path":"/r/docs/a.txt","size":4194314,"name":"/r/docs/a.txt","isdir":0})");
  // Both parts get this answer. It carries no md5, so there is nothing to compare with the bytes
  // sent.
  server.json("POST", "/rest/2.0/pcs/superfile2", R"({"partseq":"0","request_id":1})");

  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  auto f = client->uploadFile(Context::background(), path, "/docs/a.txt",
                              [&](std::int64_t s, std::int64_t t) { progress.emplace_back(s, t); });
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->fsID, 77);
  // The service answered with the full path as the name; name() still has to give the last
  // component alone.
  EXPECT_EQ(f->name(), "a.txt");

  auto file = server.requestsTo("/rest/2.0/xpan/file");
  ASSERT_EQ(file.size(), 2u);
  // The bodies are forms, decoded here into maps and compared whole below, so an extra or missing
  // field fails the test just as a wrong value does.
  base::Values pre = base::parseQuery(file[0].body), cre = base::parseQuery(file[1].body);
  EXPECT_EQ(file[0].query["method"], std::vector<std::string>{"precreate"});
  EXPECT_EQ(file[1].query["method"], std::vector<std::string>{"create"});
  // The digests of 4 MiB and of the 10 bytes left over, written as a JSON array without spaces
  // because the field is compared as text.
  std::string blocks = "[\"" + md5Hex(data.substr(0, 4 * kMiB)) + "\",\"" + md5Hex(data.substr(4 * kMiB)) + "\"]";
  // Both times are the file's modification time in whole seconds: 1700000123 is the second
  // timespec set above, with its 999 nanoseconds dropped. The size is 4 * 1048576 + 10 = 4194314.
  base::Values wantPre{{"path", {"/r/docs/a.txt"}},
                       {"size", {"4194314"}},
                       {"isdir", {"0"}},
                       {"autoinit", {"1"}},
                       {"rtype", {"3"}},
                       {"block_list", {blocks}},
                       {"local_ctime", {"1700000123"}},
                       {"local_mtime", {"1700000123"}},
                       {"content-md5", {md5Hex(data)}},
                       {"slice-md5", {md5Hex(data.substr(0, 256 * 1024))}}};
  EXPECT_EQ(pre, wantPre);
  // Creation repeats the block list and the times and adds the upload id, but leaves out autoinit
  // and the content and slice digests that only pre-creation sends.
  base::Values wantCreate{{"path", {"/r/docs/a.txt"}},
                          {"size", {"4194314"}},
                          {"isdir", {"0"}},
                          {"rtype", {"3"}},
                          {"uploadid", {"U1"}},
                          {"block_list", {blocks}},
                          {"local_ctime", {"1700000123"}},
                          {"local_mtime", {"1700000123"}}};
  EXPECT_EQ(cre, wantCreate);

  auto sent = parts();
  ASSERT_EQ(sent.size(), 2u);
  // Three workers send the parts, so they may arrive in either order; keying by part number makes
  // the comparison independent of it.
  std::map<std::string, std::string> byPart;
  for (auto r : sent) {
    EXPECT_EQ(r.query["method"], std::vector<std::string>{"upload"});
    EXPECT_EQ(r.query["type"], std::vector<std::string>{"tmpfile"});
    EXPECT_EQ(r.query["path"], std::vector<std::string>{"/r/docs/a.txt"});
    EXPECT_EQ(r.query["uploadid"], std::vector<std::string>{"U1"});
    EXPECT_EQ(r.query["access_token"], std::vector<std::string>{"tok-1"});
    EXPECT_EQ(r.header("User-Agent"), "pan.baidu.com");
    // The length is declared up front and matches the whole multipart body, not just the file's
    // bytes.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_NE(r.body.find("name=\"file\"; filename=\"a.txt\""), std::string::npos);
    EXPECT_NE(r.body.find("Content-Type: application/octet-stream"), std::string::npos);
    byPart[r.query["partseq"][0]] = multipartContent(r.body, r.header("Content-Type"));
  }
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of content.
  EXPECT_TRUE(byPart["0"] == data.substr(0, 4 * kMiB));
  EXPECT_TRUE(byPart["1"] == data.substr(4 * kMiB));
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress.back(), (std::pair<std::int64_t, std::int64_t>{4 * kMiB + 10, 4 * kMiB + 10}));
}

TEST_F(ScriptedUpload, WantedPartsInTheOrderGiven) {
  // A single worker, so the order in which the server sees the parts is the order in which they
  // were handed out.
  client = clients.make(server.baseURL(), "tok-1", "ref-1", 1, 4 * kMiB);
  std::string path = dir.file("f", pattern(10 * kMiB));
  precreateThen(R"({"errno":0,"return_type":1,"uploadid":"U","block_list":[2,0]})");
  server.json("POST", "/rest/2.0/pcs/superfile2", R"({"request_id":1})");
  std::vector<std::int64_t> sentCounts;
  auto f = client->uploadFile(Context::background(), path, "/f", [&](std::int64_t s, std::int64_t t) {
    sentCounts.push_back(s);
    EXPECT_EQ(t, 10 * kMiB);
  });
  ASSERT_TRUE(f) << f.error().message();
  auto sent = parts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].query["partseq"][0], "2");
  EXPECT_EQ(sent[1].query["partseq"][0], "0");
  // Only what this upload sent is counted: the last report is below the size.
  EXPECT_EQ(sentCounts, (std::vector<std::int64_t>{2 * kMiB, 6 * kMiB}));
}

TEST_F(ScriptedUpload, PrecreateOutcomesAndRefusals) {
  struct Case {
    const char* why;
    std::int64_t size;
    std::string precreate;  // "" when no call may be made
    std::string wantError;  // "" for success
    // Also the number of progress reports expected, since each part sent makes one. It is 0 when
    // pre-creation completes the file or the request is refused.
    size_t wantParts;
    bool wantCreate;
  } cases[] = {
      {"the service completes the file from the checksums", 100,
       R"({"errno":0,"return_type":2,"info":{"fs_id":5,"path":"/f","size":100,"name":"/f"}})", "", 0, false},
      {"no upload id", 100, R"({"errno":0,"return_type":1,"uploadid":""})",
       "Baidu precreate response contains no uploadid", 0, false},
      {"a wanted part beyond the file", 100, R"({"errno":0,"return_type":1,"uploadid":"U","block_list":[1]})",
       "Baidu requested invalid part 1", 0, false},
      {"empty file: no call at all", 0, "", "Baidu Netdisk API does not allow empty files", 0, false},
      {"a part asked for twice", 9 * kMiB, R"({"errno":0,"return_type":1,"uploadid":"U","block_list":[0,1,0]})",
       "Baidu requested part 0 twice", 0, false},
      {"more parts than the file has", 100, R"({"errno":0,"return_type":1,"uploadid":"U","block_list":[0,0,0,0]})",
       "Baidu requested part 0 twice", 0, false},
      {"a completed file of another size", 100,
       R"({"errno":0,"return_type":2,"info":{"fs_id":5,"path":"/f","size":99}})",
       "Baidu created /f with 99 bytes instead of 100", 0, false},
      {"an empty block list means every part", 9 * kMiB,
       R"({"errno":0,"return_type":1,"uploadid":"U","block_list":[]})", "", 3, true},
  };
  for (const auto& tc : cases) {
    // A new server for each case, hiding the fixture's, so request counts start from zero.
    ScriptedServer s;
    auto c = clients.make(s.baseURL(), "tok", "ref", 3, 4 * kMiB);
    if (!tc.precreate.empty())
      s.script("POST", "/rest/2.0/xpan/file",
               {answer(200, tc.precreate), answer(200, R"({"errno":0,"fs_id":6,"path":"/f"})")});
    s.json("POST", "/rest/2.0/pcs/superfile2", R"({"request_id":1})");
    std::string path = dir.file("f", pattern(tc.size));
    int calls = 0;
    auto f = c->uploadFile(Context::background(), path, "/f", [&](std::int64_t, std::int64_t) { ++calls; });
    if (tc.wantError.empty()) {
      ASSERT_TRUE(f) << tc.why << ": " << f.error().message();
    } else {
      ASSERT_FALSE(f) << tc.why;
      EXPECT_EQ(f.error().message(), tc.wantError) << tc.why;
    }
    EXPECT_EQ(s.requestsTo("/rest/2.0/pcs/superfile2").size(), tc.wantParts) << tc.why;
    EXPECT_EQ(calls, static_cast<int>(tc.wantParts)) << tc.why;
    size_t fileCalls = s.requestsTo("/rest/2.0/xpan/file").size();
    // No call for the empty file, pre-creation alone when the upload ends there, and two calls
    // when the file goes on to be created.
    EXPECT_EQ(fileCalls, tc.precreate.empty() ? 0u : tc.wantCreate ? 2u : 1u) << tc.why;
  }
}

// The record that creation answers with must be the file sent; the mount would take its size.
TEST_F(ScriptedUpload, ACreatedRecordOfAnotherFileFails) {
  struct Case {
    const char* why;
    // Size and path are compared only when the answer holds them, so a record with just an fs_id
    // passes, while 3 bytes instead of 4 or "/g" instead of "/f" fails.
    std::string create;
    std::string wantError;  // "" for success
  } cases[] = {
      {"the file as sent", R"({"errno":0,"fs_id":6,"path":"/f","size":4})", ""},
      {"values left out are not compared", R"({"errno":0,"fs_id":6})", ""},
      {"another size", R"({"errno":0,"fs_id":6,"path":"/f","size":3})", "Baidu created /f with 3 bytes instead of 4"},
      {"another path", R"({"errno":0,"fs_id":6,"path":"/g","size":4})", "Baidu created \"/g\" instead of /f"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    ScriptedServer s;
    auto c = clients.make(s.baseURL(), "tok", "ref", 3, 4 * kMiB);
    s.script("POST", "/rest/2.0/xpan/file",
             {answer(200, R"({"errno":0,"return_type":1,"uploadid":"U"})"), answer(200, tc.create)});
    // This is the digest of the four bytes "data", so the part is accepted and the outcome depends
    // on the creation answer alone.
    s.json("POST", "/rest/2.0/pcs/superfile2", R"({"md5":"8d777f385d3dfec8815d20f7496026dc"})");
    auto f = c->uploadFile(Context::background(), dir.file("f", "data"), "/f", nullptr);
    if (tc.wantError.empty()) {
      EXPECT_TRUE(f) << f.error().message();
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().message(), tc.wantError);
    }
  }
}

// An answer that names no file (an empty body, no fs_id) says nothing of what the service
// holds: the upload is made again, and fails when no try brings the file's record.
TEST_F(ScriptedUpload, ACreationAnsweredWithoutTheRecordIsUploadedAgain) {
  const std::string begun = R"({"errno":0,"return_type":1,"uploadid":"U"})";
  const std::string noRecord =
      "upload failed after 3 attempts: create /f: Baidu answered without the created file's record";
  struct Case {
    const char* why;
    std::vector<std::string> answers;  // of the file endpoint, in order
    // The listed answers cover one try, so {begun, ""} is queued three times to serve all 3 tries.
    // The cases that recover list both tries themselves.
    bool everyTry;                     // the answers repeat for each try
    std::string wantError;             // "" for success
    std::int64_t wantFsid;
    size_t wantPrecreates;
  };
  const std::vector<Case> cases = {
      {"an empty 200 answer every time", {begun, ""}, true, noRecord, 0, 3},
      {"no record beside the error number", {begun, R"({"errno":0,"request_id":7})"}, true, noRecord, 0, 3},
      {"a record without an identity", {begun, R"({"errno":0,"fs_id":0,"path":"/f","size":4})"}, true, noRecord, 0, 3},
      {"a completion at pre-creation without its record",
       {R"({"errno":0,"return_type":2,"path":"/f"})"},
       true,
       noRecord,
       0,
       3},
      {"the second try completes the file from what the service holds",
       {begun, "", R"({"errno":0,"return_type":2,"info":{"fs_id":8,"path":"/f","size":4}})"},
       false,
       "",
       8,
       2},
      {"the second try creates it anew",
       {begun, "", begun, R"({"errno":0,"fs_id":9,"path":"/f","size":4})"},
       false,
       "",
       9,
       2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    ScriptedServer s;
    auto c = clients.make(s.baseURL(), "tok", "ref", 3, 4 * kMiB);
    // The list is shared by the clients of all cases, and the count at the end must cover this
    // upload only.
    clients.delays.clear();
    std::vector<ScriptedAnswer> answers;
    for (int i = 0; i < (tc.everyTry ? 3 : 1); ++i)
      for (const auto& a : tc.answers) answers.push_back(answer(200, a));
    s.script("POST", "/rest/2.0/xpan/file", answers);
    s.json("POST", "/rest/2.0/pcs/superfile2", R"({"md5":"8d777f385d3dfec8815d20f7496026dc"})");
    auto f = c->uploadFile(Context::background(), dir.file("f", "data"), "/f", nullptr);
    if (tc.wantError.empty()) {
      ASSERT_TRUE(f) << f.error().message();
      EXPECT_EQ(f->fsID, tc.wantFsid);
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().message(), tc.wantError);
    }
    size_t precreates = 0;
    // Each comparison adds 0 or 1, which counts the pre-creations and so the tries: a new try
    // starts over with pre-creation instead of repeating the creation.
    for (auto r : s.requestsTo("/rest/2.0/xpan/file")) precreates += r.query["method"][0] == "precreate";
    EXPECT_EQ(precreates, tc.wantPrecreates);
    // The parts succeed at once here, so the recorded pauses are those between whole tries: 3
    // tries give 2 pauses.
    EXPECT_EQ(clients.delays.size(), tc.wantPrecreates - 1) << "a pause before each new try";
  }
}

TEST_F(ScriptedUpload, TooManyPartsRefusedBeforeReading) {
  // A sparse file of 8 GiB and one byte needs 2049 parts of 4 MiB.
  std::string path = dir.path.string() + "/sparse";
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Setting the length without writing data takes next to no disk space. The 8 is widened first
    // because 8 << 30 does not fit in an int; 8 GiB fills exactly 2048 parts and the extra byte
    // needs one more.
    ASSERT_EQ(::ftruncate(fd, (std::int64_t{8} << 30) + 1), 0);
    ::close(fd);
  }
  auto f = client->uploadFile(Context::background(), path, "/big", nullptr);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "file needs 2049 parts; Baidu allows at most 2048 with the selected 4 MiB part size");
  // The count follows from the size alone, so the refusal comes before any request.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ScriptedUpload, PartFailuresAreRetriedSixTimes) {
  struct Case {
    const char* why;
    ScriptedAnswer part;
    std::string wantError;
  } cases[] = {
      {"an error number in a 200 answer", answer(200, R"({"error_code":31023,"error_msg":"busy","request_id":3})"),
       "upload failed after 6 attempts: upload part 0: "},
      {"an answer naming other bytes than were sent", answer(200, R"({"md5":"00000000000000000000000000000000"})"),
       "upload failed after 6 attempts: upload part 0: Baidu received other bytes than were sent (MD5 "
       "\"00000000000000000000000000000000\", sent 8d777f385d3dfec8815d20f7496026dc)"},
      {"a 500 whose body is not JSON", answer(500, "<html>oops</html>\n"),
       "upload failed after 6 attempts: upload part 0: HTTP 500 Internal Server Error: <html>oops</html>"},
  };
  for (const auto& tc : cases) {
    ScriptedServer s;
    auto c = clients.make(s.baseURL(), "tok", "ref", 3, 4 * kMiB);
    clients.delays.clear();
    s.script("POST", "/rest/2.0/xpan/file", {answer(200, R"({"errno":0,"return_type":1,"uploadid":"U"})")});
    // One answer is enough because it is repeated for all six attempts.
    s.script("POST", "/rest/2.0/pcs/superfile2", {tc.part});
    auto f = c->uploadFile(Context::background(), dir.file("f", "data"), "/f", nullptr);
    ASSERT_FALSE(f) << tc.why;
    // Only the start is compared, so what follows the shared prefix can differ by case.
    EXPECT_EQ(f.error().message().rfind(tc.wantError, 0), 0u) << tc.why << ": " << f.error().message();
    EXPECT_EQ(s.requestsTo("/rest/2.0/pcs/superfile2").size(), 6u) << tc.why;
    // Six attempts have five pauses between them, numbered from 0; there is no pause after the
    // last failure.
    EXPECT_EQ(clients.delays, (std::vector<int>{0, 1, 2, 3, 4})) << tc.why;
    EXPECT_EQ(s.requestsTo("/rest/2.0/xpan/file").size(), 1u) << tc.why << ": no creation call";
  }
  // The real pauses double from one second: 1, 2, 4, 8, 16. The next would be 32 and is held at
  // 30, as are all later ones.
  EXPECT_EQ(baidu::defaultUploadRetryDelay(0), 1s);
  EXPECT_EQ(baidu::defaultUploadRetryDelay(4), 16s);
  EXPECT_EQ(baidu::defaultUploadRetryDelay(5), 30s);
  EXPECT_EQ(baidu::defaultUploadRetryDelay(9), 30s);
}

TEST_F(ScriptedUpload, ARefusedTokenIsRenewedOnceWithinAnAttempt) {
  // A part whose token is refused is sent again at once with a renewed one; refused again, the
  // attempt fails without a second renewal, and the attempts' own retries take over.
  const std::string refused = R"({"error_code":-6,"error_msg":"invalid token"})";
  struct Case {
    const char* why;
    std::vector<ScriptedAnswer> parts;
    bool wantOK;
    // In the second case each of the 6 attempts sends the part twice, once before and once after
    // its renewal: 12 parts and 6 renewals. In the first, the resend belongs to the same attempt,
    // so no pause is recorded.
    size_t wantParts, wantRenewals;
    std::vector<int> wantDelays;
  } cases[] = {
      {"refused once, then taken", {answer(200, refused), answer(200, R"({"request_id":1})")}, true, 2, 1, {}},
      {"refused with the renewed token too", {answer(200, refused)}, false, 12, 6, {0, 1, 2, 3, 4}},
  };
  for (const auto& tc : cases) {
    ScriptedServer s;
    auto c = clients.make(s.baseURL(), "tok", "ref", 1, 4 * kMiB);
    clients.delays.clear();
    s.script("POST", "/rest/2.0/xpan/file",
             {answer(200, R"({"errno":0,"return_type":1,"uploadid":"U"})"), answer(200, R"({"errno":0,"fs_id":9})")});
    s.script("POST", "/rest/2.0/pcs/superfile2", tc.parts);
    s.json("GET", "/oauth/2.0/token", R"({"access_token":"tok-2","refresh_token":"ref-2","expires_in":3600})");
    auto f = c->uploadFile(Context::background(), dir.file("f", "data"), "/f", nullptr);
    EXPECT_EQ(bool(f), tc.wantOK) << tc.why << ": " << (f ? "" : f.error().message());
    if (!f) {
      EXPECT_EQ(f.error().message().rfind("upload failed after 6 attempts: upload part 0: ", 0), 0u)
          << tc.why << ": " << f.error().message();
      // The API error must still be found beneath the "upload failed after" text, so callers can
      // act on its number.
      const baidu::APIError* api = base::as<baidu::APIError>(f.error());
      ASSERT_NE(api, nullptr) << tc.why;
      EXPECT_EQ(api->effectiveErrno(), -6) << tc.why;
    }
    auto parts = s.requestsTo("/rest/2.0/pcs/superfile2");
    // Stops the test on a wrong count, because parts[1] is read below.
    ASSERT_EQ(parts.size(), tc.wantParts) << tc.why;
    EXPECT_EQ(parts[0].query["access_token"], std::vector<std::string>{"tok"}) << tc.why;
    EXPECT_EQ(parts[1].query["access_token"], std::vector<std::string>{"tok-2"}) << tc.why;
    EXPECT_EQ(s.requestsTo("/oauth/2.0/token").size(), tc.wantRenewals) << tc.why;
    EXPECT_EQ(clients.delays, tc.wantDelays) << tc.why;
  }
}

TEST_F(ScriptedUpload, APIErrorOfAPartIsRecognisable) {
  precreateThen(R"({"errno":0,"return_type":1,"uploadid":"U"})");
  server.json("POST", "/rest/2.0/pcs/superfile2", R"({"error_code":31364,"error_msg":"too big"})");
  auto f = client->uploadFile(Context::background(), dir.file("f", "data"), "/f", nullptr);
  ASSERT_FALSE(f);
  // The number arrived in a 200 answer and was then wrapped by the retry and part messages; as()
  // has to find the original error through both.
  const baidu::APIError* api = base::as<baidu::APIError>(f.error());
  ASSERT_NE(api, nullptr) << f.error().message();
  EXPECT_EQ(api->effectiveErrno(), 31364);
}

TEST_F(ScriptedUpload, CancelEndsAPausePromptly) {
  // Set before the upload starts its workers, which read it.
  clients.delay = 1h;
  precreateThen(R"({"errno":0,"return_type":1,"uploadid":"U"})");
  server.json("POST", "/rest/2.0/pcs/superfile2", "", 503);
  Context ctx = Context::background().withCancel();
  // Watches for the first recorded pause for about 10 seconds at most, 2000 rounds of 5 ms, and
  // then cancels in any case, so the test cannot hang on the hour-long pause.
  std::thread canceller([&] {
    // Cancel once the first attempt has failed and the pause has begun.
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lk(clients.mu);
        if (!clients.delays.empty()) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto f = client->uploadFile(ctx, dir.file("f", "data"), "/f", nullptr);
  canceller.join();
  ASSERT_FALSE(f);
  EXPECT_TRUE(base::is(f.error(), base::errCanceled())) << f.error().message();
  EXPECT_EQ(f.error().message(), "已取消");
  // The limit leaves room for the 10 seconds the canceller may take and is still far below the
  // one-hour pause.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the pause was waited out";
}

TEST_F(ScriptedUpload, FirstFailureStopsTheOtherWorkers) {
  // Part 1 is refused for good; parts in flight on other workers end with the cancellation,
  // which is not the error reported, and no further part is handed out.
  client = clients.make(server.baseURL(), "tok", "ref", 2, 4 * kMiB);
  // No block list is given, so all ten parts of the 40 MiB file are wanted. Two workers take parts
  // 0 and 1: part 0 hangs while part 1 uses up its six attempts.
  precreateThen(R"({"errno":0,"return_type":1,"uploadid":"U"})");
  ScriptedAnswer part;
  part.handler = [](netdrift::httpd::Request& req, netdrift::httpd::ResponseWriter& w) {
    if (req.query["partseq"][0] == "1") {
      netdrift::httpd::sendText(w, 200, "application/json", R"({"error_code":31364,"error_msg":"too big"})");
      return;
    }
    // Waits on the request's own context, so it ends early when the client drops the connection.
    req.ctx.waitFor(10s);  // the other parts hang until their client gives up
    netdrift::httpd::sendText(w, 200, "application/json", R"({"request_id":1})");
  };
  server.script("POST", "/rest/2.0/pcs/superfile2", {part});
  auto start = std::chrono::steady_clock::now();
  auto f = client->uploadFile(Context::background(), dir.file("f", pattern(40 * kMiB)), "/f", nullptr);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message().rfind("upload failed after 6 attempts: upload part 1: ", 0), 0u) << f.error().message();
  // Below the 10 seconds a hanging part would take, so the test fails if the upload waits for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s) << "a hanging part was waited for";
  // Parts 3 to 9 must never reach the server.
  for (auto r : parts()) EXPECT_LE(std::stoi(r.query["partseq"][0]), 2) << "handed out after the failure";
  EXPECT_EQ(server.requestsTo("/rest/2.0/xpan/file").size(), 1u);
}

// ---- the transfer, against the emulator ----

struct EmulatorUpload : ::testing::Test {
  emulator::Emulator emu;
  std::string base;
  emulator::TokenPair tok;
  Clients clients;
  TempDir dir;

  // The emulator has to be running before its address is known, and a failed assertion here keeps
  // the test body from running.
  void SetUp() override {
    auto url = emu.start();
    ASSERT_TRUE(url) << url.error().message();
    base = *url;
    tok = emu.issueTokens();
  }
  // With partSize 0 the size follows the emulator's membership level, which RoundTripsByteForByte
  // changes between uploads. The secret has to be one the emulator accepts, or the renewal in
  // TokenExpiringMidUploadIsRefreshedOnce would fail.
  std::shared_ptr<baidu::Client> client(int parts = 3, std::int64_t partSize = 0) {
    return clients.make(base, tok.accessToken, tok.refreshToken, parts, partSize, "demo-secret");
  }
};

TEST_F(EmulatorUpload, RoundTripsByteForByte) {
  struct Case {
    const char* why;
    std::int64_t size;
    int vipType;
  } cases[] = {
      {"one byte", 1, 0},
      {"exactly one 4 MiB part", 4 * kMiB, 0},
      {"one part and one byte", 4 * kMiB + 1, 0},
      {"several 4 MiB parts over three workers", 13 * kMiB + 5, 0},
      {"a member's 16 MiB parts", 17 * kMiB, 1},
  };
  unsigned seed = 1;
  for (const auto& tc : cases) {
    emu.setVipType(tc.vipType);
    auto c = client();
    // A new seed for each case makes the contents differ, so nothing is completed from bytes
    // already stored. The seed is raised before the name is built, so the files are f2 to f6.
    std::string data = pattern(tc.size, seed++);
    std::string remote = "/dir/f" + std::to_string(seed);
    std::int64_t last = 0;
    auto f = c->uploadFile(Context::background(), dir.file("f", data), remote,
                           [&](std::int64_t s, std::int64_t) { last = s; });
    ASSERT_TRUE(f) << tc.why << ": " << f.error().message();
    EXPECT_EQ(f->size, tc.size) << tc.why;
    // The last report equals the size only if every part was really sent.
    EXPECT_EQ(last, tc.size) << tc.why;
    auto stored = emu.readFile(remote);
    ASSERT_TRUE(stored) << tc.why;
    EXPECT_TRUE(*stored == data) << tc.why << ": content differs";
  }
}

TEST_F(EmulatorUpload, StoredContentCompletesAtOnceAndReplaces) {
  auto c = client();
  std::string data = pattern(5 * kMiB);
  ASSERT_TRUE(c->uploadFile(Context::background(), dir.file("a", data), "/a", nullptr));
  // Forgets the first upload's requests, so the counts below belong to the second one alone.
  emu.clearLog();
  int calls = 0;
  auto f =
      c->uploadFile(Context::background(), dir.file("b", data), "/b", [&](std::int64_t, std::int64_t) { ++calls; });
  ASSERT_TRUE(f) << f.error().message();
  // The service already holds these bytes under /a, so pre-creation completes /b: no part, no
  // creation call and no progress report.
  EXPECT_EQ(emu.callCount("superfile2"), 0);
  EXPECT_EQ(emu.callCount("create"), 0);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(f->path, "/b");
  EXPECT_TRUE(*emu.readFile("/b") == data);

  // Uploading other bytes to an existing path replaces the file.
  std::string other = pattern(100, 99);
  // Taken before the upload, because the replaced file gets a new identity and the old one could
  // not be asked for afterwards.
  auto old = emu.stat("/a");
  auto g = c->uploadFile(Context::background(), dir.file("c", other), "/a", nullptr);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_TRUE(*emu.readFile("/a") == other);
  EXPECT_NE(emu.stat("/a")->fsID, old->fsID);
}

TEST_F(EmulatorUpload, PartAboveTheMembershipLimitIsRefused) {
  // 16 MiB parts configured on an ordinary account, whose limit is 4 MiB.
  auto c = client(3, 16 * kMiB);
  auto f = c->uploadFile(Context::background(), dir.file("f", pattern(5 * kMiB)), "/f", nullptr);
  ASSERT_FALSE(f);
  const baidu::APIError* api = base::as<baidu::APIError>(f.error());
  ASSERT_NE(api, nullptr) << f.error().message();
  // The file fits into a single part of 5 MiB, which is over the account's limit of 4 MiB, so the
  // service refuses it and stores nothing.
  EXPECT_EQ(api->effectiveErrno(), 31364);
  EXPECT_FALSE(emu.stat("/f"));
}

TEST_F(EmulatorUpload, TokenExpiringMidUploadIsRefreshedOnce) {
  auto c = client(3);
  // Progress may be reported from several workers at once. exchange returns the old value, so only
  // the first report expires the tokens.
  std::atomic<bool> expired{false};
  std::string data = pattern(40 * kMiB);
  auto f = c->uploadFile(Context::background(), dir.file("f", data), "/long", [&](std::int64_t, std::int64_t) {
    // After the first part every access token stops working, as one that outlived its
    // lifetime does; the parts still in flight or to come must get through.
    if (!expired.exchange(true)) emu.expireAccessTokens();
  });
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_TRUE(*emu.readFile("/long") == data);
  // Several workers can be refused together, yet they have to share one renewal.
  EXPECT_EQ(emu.callCount("token"), 1) << "each refused worker refreshed on its own";
  EXPECT_NE(c->token(), tok.accessToken);
}

TEST_F(EmulatorUpload, ConcurrentUploadsOnOneClient) {
  auto c = client(2);
  std::vector<std::string> datas;
  // Both size and seed differ, so no upload can be completed from another's content, and each file
  // has two parts.
  for (unsigned i = 0; i < 4; ++i) datas.push_back(pattern(6 * kMiB + i, 100 + i));
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes only its own element and needs no lock; the
  // elements are read after the joins.
  std::vector<std::string> errors(datas.size());
  for (size_t i = 0; i < datas.size(); ++i) {
    std::string local = dir.file("c" + std::to_string(i), datas[i]);
    // i and local are copied because both change or go away while the thread runs; the other
    // captures outlive the joins.
    threads.emplace_back([&, i, local] {
      auto f = c->uploadFile(Context::background(), local, "/c/" + std::to_string(i), nullptr);
      if (!f) errors[i] = f.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < datas.size(); ++i) {
    EXPECT_EQ(errors[i], "");
    auto stored = emu.readFile("/c/" + std::to_string(i));
    ASSERT_TRUE(stored);
    EXPECT_TRUE(*stored == datas[i]) << i;
  }
}

TEST_F(EmulatorUpload, LocalFileErrors) {
  auto c = client();
  auto f = c->uploadFile(Context::background(), dir.path.string() + "/missing", "/x", nullptr);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "open local file: open " + dir.path.string() + "/missing: 文件或目录不存在");
  // The file is opened before anything is sent, so even the membership is not asked for.
  EXPECT_TRUE(emu.requestLog().empty());
}

TEST_F(EmulatorUpload, AnInterruptedUploadResumesWithTheMissingParts) {
  auto c = client(1);
  std::string data = pattern(5 * 4 * kMiB + 3);  // six parts
  std::string local = dir.file("f", data);
  Context ctx = Context::background().withCancel();
  int sent = 0;
  auto first = c->uploadFile(ctx, local, "/resume", [&](std::int64_t, std::int64_t) {
    // With one worker, two parts are stored when this cancels; the upload fails before the file is
    // created.
    if (++sent == 2) ctx.cancel();
  });
  ASSERT_FALSE(first);
  EXPECT_TRUE(base::is(first.error(), base::errCanceled())) << first.error().message();
  EXPECT_FALSE(emu.stat("/resume"));

  emu.clearLog();
  std::vector<std::int64_t> reports;
  auto second = c->uploadFile(Context::background(), local, "/resume",
                              [&](std::int64_t s, std::int64_t) { reports.push_back(s); });
  ASSERT_TRUE(second) << second.error().message();
  // Pre-creation for the same path and content asks only for the missing parts 2 to 5: three of 4
  // MiB and the last of 3 bytes, which is the 3 * 4 MiB + 3 reported below.
  EXPECT_EQ(emu.callCount("superfile2"), 4) << "the two parts the service holds were sent again";
  EXPECT_EQ(reports.back(), 3 * 4 * kMiB + 3) << "only this run's parts are counted";
  EXPECT_TRUE(*emu.readFile("/resume") == data);
}

// The service does what it was asked but its answer names no file: the upload is made again and
// brings the record of the file stored, or fails; never a success without a file to act on.
TEST_F(EmulatorUpload, ACreationWithoutItsRecordEndsWithTheStoredFileOrFails) {
  struct Case {
    const char* why;
    emulator::Fault fault;
    // False only for the fault that covers every answer: with no record ever returned, the upload
    // must fail even though the service may have stored the file.
    bool wantStored;
  } cases[] = {
      {"one empty answer to the creation", netdrift::testing::fault("create", emulator::FaultKind::EmptyBody), true},
      {"one answer without the record", netdrift::testing::fault("create", emulator::FaultKind::NoRecord), true},
      {"no answer ever names the file", netdrift::testing::fault("*", emulator::FaultKind::NoRecord, 0), false},
  };
  auto c = client();
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    // Removes what the case before left armed, so each case runs under its own fault.
    emu.clearFaults();
    emu.addFault(tc.fault);
    const std::string remote = "/norecord/" + std::to_string(++n);
    // New content for each case, so its first pre-creation cannot complete from an earlier upload
    // and the creation is really reached.
    std::string data = pattern(5 * kMiB, 40 + n);
    auto f = c->uploadFile(Context::background(), dir.file("f", data), remote, nullptr);
    if (!tc.wantStored) {
      ASSERT_FALSE(f) << "fs_id " << f->fsID;
      EXPECT_NE(f.error().message().find("without the created file's record"), std::string::npos)
          << f.error().message();
      continue;
    }
    ASSERT_TRUE(f) << f.error().message();
    auto stored = emu.stat(remote);
    ASSERT_TRUE(stored);
    // The record returned must be that of the file now stored, not of an earlier try that was
    // replaced.
    EXPECT_EQ(f->fsID, stored->fsID);
    EXPECT_EQ(f->size, 5 * kMiB);
    EXPECT_TRUE(*emu.readFile(remote) == data);
  }
  emu.clearFaults();
}

// A file written while it is sent: what was sent is not the file. The upload stops at once,
// without retries that would only race the writer again, and without creating anything.
TEST_F(EmulatorUpload, AFileChangedWhileItIsSentFailsAtOnce) {
  const std::int64_t size = 4 * kMiB + 100;  // two parts, sent one after the other
  struct Case {
    const char* why;
    std::function<void(const std::string& path)> change;  // after the first part
  } cases[] = {
      {"bytes appended",
       [](const std::string& path) { std::ofstream(path, std::ios::app | std::ios::binary) << "more"; }},
      {"cut short", [](const std::string& path) { fs::resize_file(path, 4 * kMiB + 10); }},
      {"the second part rewritten in place, its time put back",
       [](const std::string& path) {
         // The times are read before the write so they can be put back afterwards; length and
         // modification time then look as they did.
         struct stat st {};
         ::stat(path.c_str(), &st);
         std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
         // One byte into the second part, which has not been sent yet.
         f.seekp(4 * kMiB + 1);
         f << "XYZ";
         // Closed before the times are set, because flushing the written bytes later would move
         // the modification time again.
         f.close();
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, path.c_str(), times, 0);
       }},
      {"the first part rewritten in place after it was sent",
       [](const std::string& path) {
         std::this_thread::sleep_for(20ms);  // past the clock's tick, so the time shows the write
         std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
         // Inside the first part, which has already been sent, so reading the rest of the file
         // would not reveal the change.
         f.seekp(10);
         f << "XYZ";
       }},
  };
  // One worker sends the parts in turn, so the change made in the first progress report falls
  // between the first part and the second.
  auto c = client(1, 4 * kMiB);
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    clients.delays.clear();
    emu.clearLog();
    ++n;
    // Each case needs a fresh file, since the one before was altered, and content the service does
    // not hold yet.
    const std::string local = dir.file("changing" + std::to_string(n), pattern(size, 60 + n));
    const std::string remote = "/changing/" + std::to_string(n);
    bool changed = false;
    auto f = c->uploadFile(Context::background(), local, remote, [&](std::int64_t, std::int64_t) {
      // exchange gives true from the second report on, so the file is changed only once.
      if (!std::exchange(changed, true)) tc.change(local);
    });
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), local + " changed while it was uploaded");
    EXPECT_TRUE(base::is(f.error(), baidu::errChangedWhileUploaded()));
    EXPECT_TRUE(clients.delays.empty()) << "no retries";
    // The second part may or may not have gone out before the change is noticed, so only an upper
    // bound holds; the creation call must never follow.
    EXPECT_LE(emu.callCount("superfile2"), 2);
    EXPECT_EQ(emu.callCount("create"), 0);
    EXPECT_FALSE(emu.stat(remote));
  }
}
