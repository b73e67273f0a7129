// Download links and the byte host: what a client's ranged reads and its link-refresh logic
// depend on.
#include <thread>

#include "emulator_fixture.h"
#include "support/faults.h"

namespace netdrift::emulator {
namespace {

using DownloadTest = EmulatorTest;

// One link to a ten-byte file serves every case in turn, so the test also relies on a link staying
// good after use.
TEST_F(DownloadTest, RangesFollowHTTPSemantics) {
  const std::string content = "0123456789";
  auto e = emu->seedFile("/r.txt", content);
  ASSERT_TRUE(e);
  struct Case {
    std::string range;
    int status;
    std::string body;          // expected body for 200/206
    std::string contentRange;  // expected Content-Range, "" for none
    std::string why;
  };
  // Positions count from 0 and the end is inclusive. For ten bytes, bytes=-3 starts at 10 - 3 = 7
  // and gives 7-9/10. A range that cannot be met gets 416 with only the size, while one that is
  // malformed or unsupported falls back to 200 and the whole file.
  const std::vector<Case> cases = {
      {"", 200, content, "", "no Range: whole file"},
      {"bytes=0-4", 206, "01234", "bytes 0-4/10", "closed range"},
      {"bytes=5-", 206, "56789", "bytes 5-9/10", "open range to the end"},
      {"bytes=-3", 206, "789", "bytes 7-9/10", "suffix range"},
      {"bytes=-100", 206, content, "bytes 0-9/10", "suffix longer than the file is the whole file"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10", "end past the file is clipped"},
      {"bytes=9-9", 206, "9", "bytes 9-9/10", "last byte alone"},
      {"bytes=10-", 416, "", "bytes */10", "start at the size is unsatisfiable"},
      {"bytes=-0", 416, "", "bytes */10", "empty suffix is unsatisfiable"},
      {"bytes=0-1,4-5", 200, content, "", "several ranges are ignored, not half-served"},
      {"bytes=5-2", 200, content, "", "a reversed range is malformed and ignored"},
      {"items=0-1", 200, content, "", "another unit is ignored"},
  };
  std::string link = linkFor(e->fsID);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why + " [" + c.range + "]");
    Reply r = fetch(link, c.range);
    ASSERT_FALSE(r.failed) << r.error.message();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Range"), c.contentRange);
    // The empty body listed for the 416 cases is never compared; for them only the status and
    // Content-Range count.
    if (c.status != 416) {
      EXPECT_EQ(r.body, c.body);
      // The length is that of the part, 5 for bytes=0-4, while the MD5 covers all ten bytes, so a
      // reader cannot check a part against it.
      EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
      EXPECT_EQ(r.header("Content-MD5"), md5Of(content)) << "the whole file's MD5, also on a part";
      EXPECT_NE(r.header("ETag").find(md5Of(content)), std::string::npos);
    }
  }
}

TEST_F(DownloadTest, LinkRedirectsToTheByteHost) {
  auto e = emu->seedFile("/d/x.bin", "payload");
  ASSERT_TRUE(e);
  std::string link = linkFor(e->fsID);
  EXPECT_NE(link.find("/file/download?"), std::string::npos);
  Reply r = fetch(link);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "payload");
  EXPECT_NE(r.effectiveURL.find("/file/bytes?"), std::string::npos) << "the bytes come after a redirect";
  // Each hop is counted under its own endpoint, so one followed link adds one to both counters.
  EXPECT_EQ(emu->callCount("download"), 1);
  EXPECT_EQ(emu->callCount("bytes"), 1);
}

TEST_F(DownloadTest, EmptyStoredFileDownloadsAsEmpty) {
  auto e = emu->seedFile("/empty", "");
  ASSERT_TRUE(e);
  Reply r = fetch(linkFor(e->fsID));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("Content-Length"), "0");
}

TEST_F(DownloadTest, RefusedLinks) {
  struct Case {
    std::string why;
    // Prepares the situation from a fresh file and its link; returns the URL to fetch.
    std::function<std::string(EmulatorTest&, const Entry&, const std::string& link)> setup;
    std::string agent;
    // The status alone does not tell the cases apart: four share 403 and three share 404, so the
    // error number is checked as well.
    int status;
    int errnum;
  };
  const std::vector<Case> cases = {
      {"another User-Agent", [](auto&, auto&, auto& link) { return link; }, "curl/8", 403, 31326},
      {"deleted file",
       [](EmulatorTest& t, const Entry& e, const std::string& link) {
         EXPECT_TRUE(t.emu->remove(e.path));
         return link;
       },
       "pan.baidu.com", 404, 31066},
      {"replaced file (new fs_id)",
       [](EmulatorTest& t, const Entry& e, const std::string& link) {
         EXPECT_TRUE(t.emu->seedFile(e.path, "new content"));
         return link;
       },
       "pan.baidu.com", 404, 31066},
      {"expired link",
       [](EmulatorTest& t, const Entry&, const std::string& link) {
         // This moves the emulator's clock, so nothing waits. The expected 31360, not 111,
         // separates an expired link from an expired token.
         t.emu->advanceClock(std::chrono::hours(8) + std::chrono::seconds(1));
         return link;
       },
       "pan.baidu.com", 404, 31360},
      {"tampered signature",
       [](EmulatorTest&, const Entry&, const std::string& link) {
         std::string l = link;
         size_t at = l.find("sign=") + 5;
         // Picks a letter that differs from the present one, so the signature changes but keeps
         // its length.
         l[at] = l[at] == 'a' ? 'b' : 'a';
         return l;
       },
       "pan.baidu.com", 403, 31362},
      {"no access token",
       [](EmulatorTest&, const Entry&, const std::string& link) { return link.substr(0, link.find("&access_token=")); },
       "pan.baidu.com", 403, -6},
      {"expired access token",
       [](EmulatorTest& t, const Entry&, const std::string& link) {
         t.emu->expireAccessTokens();
         return link;
       },
       "pan.baidu.com", 403, 111},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The setups delete files, move the clock and expire tokens; a restart keeps one case from
    // deciding the next.
    restart({});
    auto e = emu->seedFile("/f.txt", "content");
    ASSERT_TRUE(e);
    // The link is made before the setup body runs, so it is valid when issued and what follows
    // makes it refused.
    std::string url = c.setup(*this, *e, linkFor(e->fsID));
    Reply r = fetch(url, "", c.agent);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.errnum(), c.errnum) << r.body;
  }
}

TEST_F(DownloadTest, MovedFileKeepsItsLink) {
  auto e = emu->seedFile("/a.txt", "abc");
  ASSERT_TRUE(e);
  std::string link = linkFor(e->fsID);
  Reply mv = api(
      "POST", "/rest/2.0/xpan/file", {{"method", {"filemanager"}}, {"opera", {"move"}}},
      {{"async", {"0"}}, {"ondup", {"fail"}}, {"filelist", {R"([{"dest":"/b","newname":"c.txt","path":"/a.txt"}])"}}});
  // Without this stop a failed move would leave the file in place, and the old link would pass the
  // last check for the wrong reason.
  ASSERT_EQ(mv.errnum(), 0) << mv.body;
  EXPECT_EQ(fetch(link).body, "abc");
}

TEST_F(DownloadTest, LinkLifetimeIsConfigurable) {
  Options o;
  o.linkTTL = std::chrono::seconds(60);
  restart(o);
  auto e = emu->seedFile("/a.txt", "abc");
  ASSERT_TRUE(e);
  std::string link = linkFor(e->fsID);
  EXPECT_EQ(fetch(link).status, 200);
  // One second past the 60 set above; the fetch before it shows that the link worked until then.
  emu->advanceClock(std::chrono::seconds(61));
  EXPECT_EQ(fetch(link).status, 404);
}

}  // namespace
}  // namespace netdrift::emulator

namespace netdrift::emulator {
namespace {

TEST_F(DownloadTest, SixtyFourConcurrentDownloads) {
  std::string content(300000, '\0');
  // i * 7 alone repeats every 256 bytes. Adding i / 251 breaks that: byte 0 is 0 but byte 256 is
  // 1792 + 1, which is 1 modulo 256, so data from a wrong offset shows up.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  auto e = emu->seedFile("/shared.bin", content);
  ASSERT_TRUE(e);
  std::string link = linkFor(e->fsID);
  // Every answer is held back a while, so that all 64 connections are open at once.
  Fault hold = testing::fault("bytes", FaultKind::Delay, 64);
  hold.delay = std::chrono::milliseconds(300);
  // Has to be in place before the first thread starts, and its count of 64 covers one byte request
  // per thread.
  emu->addFault(hold);
  // Sized up front so that each thread writes only its own element, with no lock and no
  // reallocation; the replies are read only after the joins.
  std::vector<Reply> replies(64);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < replies.size(); ++i)
    threads.emplace_back([&, i] { replies[i] = fetch(link, i % 2 ? "bytes=1000-" : ""); });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(replies[i].failed) << replies[i].error.message();
    // Compared inside EXPECT_TRUE so that a mismatch does not print some 300000 bytes. Odd threads
    // asked from offset 1000 and expect 299000.
    EXPECT_TRUE(replies[i].body == (i % 2 ? content.substr(1000) : content));
  }
  EXPECT_EQ(emu->callCount("bytes"), 64);
}

}  // namespace
}  // namespace netdrift::emulator
