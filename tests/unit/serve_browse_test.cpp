// What browsers and caching clients get from the handler over the service's tree in memory:
// the listing page or the JSON by the Accept header, the page's escaping, links and orders,
// the file answers' types and names for saving, and the answers conditional headers decide.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "baidu/types.h"
#include "serve/access_log.h"
#include "serve/conditional.h"
#include "serve/content_type.h"
#include "serve/listing_page.h"
#include "serve/server.h"
#include "support/fake_remote.h"
#include "unit/httpd_test_client.h"

namespace netdrift::serve {
namespace {

using testing::FakeRemote;

// f.txt has this time, and the other two files are 100 and 50 seconds older, so a sort by date has
// exactly one right order. The conditional test spells the same instant out as an HTTP date, and
// one second either side of it. A change here therefore has to be carried into those strings.
constexpr std::int64_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
// Holds the five characters that HTML text or a quoted attribute must escape. The page test writes
// out both expected spellings by hand, entities for the text and percent codes for the link.
constexpr const char* kOddName = "<a&\"'>.txt";
// Multibyte UTF-8 plus a space, so its link needs percent codes for both while the visible text
// stays as it is.
constexpr const char* kCJKName = "电影 一.mkv";

// The handler behind a plain httpd server, over a small tree.
class Browse : public ::testing::Test {
 protected:
  // The tree is filled before anything listens. Only front_ is started: srv_ is never bound to its
  // own address here and is used through serveHTTP. A failed ASSERT in SetUp keeps the test body
  // from running against a server that is not there.
  void SetUp() override {
    remote_->addFile("/d/f.txt", "0123456789", kMtime);
    remote_->addFile(std::string("/d/") + kOddName, "odd", kMtime - 100);
    // 3000 bytes serve two tests: 3000 / 1024 is 2.93, shown as "2.9 KiB", and it is the largest
    // of the three sizes in the order by size.
    remote_->addFile(std::string("/d/") + kCJKName, std::string(3000, 'x'), kMtime - 50);
    remote_->addDir("/d/sub");
    srv_ = createServer(remote_, "127.0.0.1:0");
    // log_ is read on each request, not when the lambda is made, so a test can switch logging on
    // after SetUp. With a log, the handler writes to lw, the writer the log hands it, instead of
    // to w.
    front_ = std::make_unique<httpd::Server>([this](httpd::Request& r, httpd::ResponseWriter& w) {
      if (log_) return log_->serve(r, w, [&](httpd::ResponseWriter& lw) { srv_->serveHTTP(lw, r); });
      srv_->serveHTTP(w, r);
    });
    // Port 0 lets the system pick a free port, so tests running side by side do not collide; ask()
    // gets the chosen one from front_->port().
    ASSERT_TRUE(front_->start("127.0.0.1:0"));
  }

  // Sends one request on a connection of its own. extra is pasted in raw, so each header in it
  // must bring its own "\r\n"; the final "\r\n" here is the blank line that ends the headers.
  httpd::testclient::Response ask(const std::string& target, const std::string& extra = "",
                                  const std::string& method = "GET") {
    httpd::testclient::RawClient c(front_->port());
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
    // A HEAD answer has headers but no body, whatever length they state, so the client is told not
    // to expect one.
    auto r = c.roundTrip(req, method == "HEAD");
    EXPECT_TRUE(r) << "no answer for " << target;
    // ASSERT cannot be used in a function that returns a value. The failure is recorded above, and
    // an empty Response lets the caller's checks go on without reading an absent result.
    return r ? *r : httpd::testclient::Response{};
  }

  // Members are destroyed from the last to the first, so front_ goes before srv_ and log_, which
  // its lambda uses. Keep front_ declared last.
  std::shared_ptr<FakeRemote> remote_ = std::make_shared<FakeRemote>();
  std::shared_ptr<AccessLog> log_;
  std::unique_ptr<Server> srv_;
  std::unique_ptr<httpd::Server> front_;
};

TEST(PrefersHTML, BrowsersGetThePageAnythingElseTheJSON) {
  struct Case {
    const char* accept;
    bool html;
  } cases[] = {
      {"", false},
      {"*/*", false},  // curl, wget and most scripts
      {"application/json", false},
      {"text/html", true},
      {"TEXT/HTML", true},
      {"text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8", true},  // Chromium
      {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", true},                        // Firefox
      {"application/xhtml+xml", true},
      {"text/*", true},
      {"text/html;q=0.5, application/json", false},
      {"text/html, application/json", false},  // a tie is no preference
      {"text/html;q=0.9, */*;q=0.1", true},
      {"text/html;q=0", false},
      {"text/html;q=0.5, */*", false},                      // anything at 1 includes the JSON
      {"text/html;q=2", false},                             // no valid quality: the range is left out
      {"text/*;q=0.9, text/html;q=0.1, */*;q=0.5", false},  // the most specific range decides
  };
  for (const auto& tc : cases) EXPECT_EQ(prefersHTML(tc.accept), tc.html) << tc.accept;
}

TEST_F(Browse, DirectoriesAnswerThePageOrTheJSONAndVaryByAccept) {
  // Taken straight from the remote, so that the JSON answers can be compared in full with the
  // encoding of the same listing.
  auto json = remote_->list(base::Context::background(), "/d");
  ASSERT_TRUE(json);
  struct Case {
    const char* target;
    const char* accept;
    const char* method;
    bool html;
  } cases[] = {
      {"/d", "", "GET", false},
      {"/d", "*/*", "GET", false},
      {"/d?sort=size", "*/*", "GET", false},  // the query changes only the page
      {"/d", "text/html", "GET", true},
      {"/d/", "text/html,*/*;q=0.8", "GET", true},
      {"/d", "text/html", "HEAD", true},
      {"/d", "", "HEAD", false},
  };
  for (const auto& tc : cases) {
    std::string why = std::string(tc.method) + " " + tc.target + " Accept: " + tc.accept;
    // An empty accept sends no Accept header at all, which is a different request from one with an
    // empty value.
    auto r = ask(tc.target, *tc.accept ? std::string("Accept: ") + tc.accept + "\r\n" : "", tc.method);
    EXPECT_EQ(r.status, 200) << why;
    // Expected on the page and the JSON alike, and for HEAD too: a shared cache that stored either
    // one must know that another Accept may get the other.
    EXPECT_EQ(r.header("Vary"), "Accept") << why;
    EXPECT_EQ(r.header("Content-Type"), tc.html ? "text/html; charset=utf-8" : "application/json; charset=utf-8")
        << why;
    if (std::string(tc.method) == "HEAD") {
      EXPECT_EQ(r.body, "") << why;
    } else if (tc.html) {
      // rfind with position 0 can match only at the very start, so this is a prefix test.
      EXPECT_EQ(r.body.rfind("<!DOCTYPE html>", 0), 0u) << why;
    } else {
      EXPECT_EQ(r.body, baidu::encodeFiles(*json, -1) + "\n") << why;
    }
  }
  // Files and errors do not vary.
  EXPECT_FALSE(ask("/d/f.txt", "Accept: text/html\r\n").hasHeader("Vary"));
  EXPECT_EQ(ask("/nothing", "Accept: text/html\r\n").status, 404);
}

TEST_F(Browse, ThePageEscapesNamesAndEncodesLinks) {
  auto r = ask("/d", "Accept: text/html\r\n");
  ASSERT_EQ(r.status, 200);
  const std::string& page = r.body;
  struct Case {
    const char* want;
    const char* why;
  } cases[] = {
      {"<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">", "a phone's width"},
      {"<a href=\"/d/%3Ca%26%22%27%3E.txt\">&lt;a&amp;&#34;&#39;&gt;.txt</a>", "markup in a name is text"},
      {"<a href=\"/d/%E7%94%B5%E5%BD%B1%20%E4%B8%80.mkv\">电影 一.mkv</a>", "a CJK name as UTF-8, its link encoded"},
      {"<a href=\"/d/sub/\">sub/</a>", "a directory's link ends in a slash"},
      {"<a href=\"/\">/</a><a href=\"/d/\">d</a>/", "the path links to each parent"},
      {"<a href=\"/\">../</a>", "the parent"},
      {"<td>10 B</td>", "a size"},
      {"<td>2.9 KiB</td>", "a size in binary units"},
  };
  for (const auto& tc : cases) EXPECT_NE(page.find(tc.want), std::string::npos) << tc.why << "\n" << page;
  // The page works without scripts: sorting is done by links that the server answers.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find(kOddName), std::string::npos) << "the raw name never reaches the markup";

  // A deeper path with characters to encode links each parent.
  remote_->addFile("/a b/c#d/x.txt", "x", kMtime);
  // A raw '#' in a link would start the fragment and cut the path to "/a b/c", so it must become
  // %23 in the links while the text keeps "c#d".
  auto deep = ask("/a%20b/c%23d", "Accept: text/html\r\n");
  EXPECT_NE(deep.body.find("<a href=\"/a%20b/\">a b</a>/<a href=\"/a%20b/c%23d/\">c#d</a>/"), std::string::npos)
      << deep.body;
  EXPECT_NE(deep.body.find("<a href=\"/a%20b/c%23d/x.txt\">"), std::string::npos) << deep.body;
}

// The directory stays on top even when the order is descending; only files are turned round. By
// name, '<' sorts before 'f', and 'f' before the first byte of the CJK name. An unknown sort key
// gives the order by name.
TEST_F(Browse, RowsFollowTheOrderAskedDirectoriesFirst) {
  // Names and sizes: f.txt 10, <a&"'>.txt 3, 电影 一.mkv 3000; dates: odd, CJK, f.txt.
  const std::string odd = "&lt;a&amp;", cjk = "电影", f = ">f.txt<", sub = ">sub/<";
  struct Case {
    const char* query;
    std::vector<std::string> order;
  } cases[] = {
      {"", {sub, odd, f, cjk}},
      {"?sort=name", {sub, odd, f, cjk}},
      {"?sort=name&order=desc", {sub, cjk, f, odd}},
      {"?sort=size", {sub, odd, f, cjk}},
      {"?sort=size&order=desc", {sub, cjk, f, odd}},
      {"?sort=date", {sub, odd, cjk, f}},
      {"?sort=date&order=desc", {sub, f, cjk, odd}},
      {"?sort=bogus", {sub, odd, f, cjk}},
  };
  for (const auto& tc : cases) {
    auto r = ask(std::string("/d") + tc.query, "Accept: text/html\r\n");
    // The search starts after the head row, so that nothing in the path or the column heads is
    // taken for a row.
    std::size_t from = r.body.find("</th></tr>");
    ASSERT_NE(from, std::string::npos) << tc.query;
    for (const auto& want : tc.order) {
      // Each name is looked for from where the previous one was found. A row that comes too early
      // is behind that point and counts as missing.
      auto at = r.body.find(want, from);
      EXPECT_NE(at, std::string::npos) << tc.query << ": " << want << " missing or out of order";
      // After a miss the position stays put, so the remaining names are still checked against the
      // last one found.
      if (at != std::string::npos) from = at;
    }
  }
  // The current column's head links to the other direction.
  auto r = ask("/d?sort=size", "Accept: text/html\r\n");
  // The '&' between the parameters is escaped because it stands inside an attribute; the browser
  // reads it back as a plain '&'. The other column's link carries no order.
  EXPECT_NE(r.body.find("href=\"?sort=size&amp;order=desc\""), std::string::npos);
  EXPECT_NE(r.body.find("href=\"?sort=name\""), std::string::npos);
}

// Below ten units one decimal is shown, from ten on none, and plain bytes never have one. One byte
// short of 1 MiB is 1023.999 KiB, which would round to 1024 KiB, so it moves up to "1.0 MiB". 1500
// GiB is 1.46 TiB, shown as 1.5. The ll suffix keeps the shifts from overflowing an int.
TEST(HumanSize, BinaryUnits) {
  struct Case {
    std::int64_t bytes;
    const char* text;
  } cases[] = {{0, "0 B"},
               {1023, "1023 B"},
               {1024, "1.0 KiB"},
               {1536, "1.5 KiB"},
               {10 * 1024, "10 KiB"},
               {1024 * 1024 - 1, "1.0 MiB"},
               {5ll << 30, "5.0 GiB"},
               {1500ll << 30, "1.5 TiB"}};
  for (const auto& tc : cases) EXPECT_EQ(humanSize(tc.bytes), tc.text) << tc.bytes;
}

// The last extension decides, in any case: "a.tar.gz" is gzip. A name with no extension, an
// unknown one or nothing after the dot gets the generic binary type. JSON, XML and SubRip are
// given the charset as well as the text/ types.
TEST(ContentType, ByExtensionTextInUTF8) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"a.txt", "text/plain; charset=utf-8"},
      {"A.TXT", "text/plain; charset=utf-8"},
      {"page.html", "text/html; charset=utf-8"},
      {"s.css", "text/css; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"d.json", "application/json; charset=utf-8"},
      {"d.xml", "application/xml; charset=utf-8"},
      {"sub.srt", "application/x-subrip; charset=utf-8"},
      {"sub.vtt", "text/vtt; charset=utf-8"},
      {"doc.pdf", "application/pdf"},
      {"p.JPG", "image/jpeg"},
      {"p.png", "image/png"},
      {"m.mp3", "audio/mpeg"},
      {"v.mp4", "video/mp4"},
      {"v.mkv", "video/x-matroska"},
      {"v.webm", "video/webm"},
      {"v.mov", "video/quicktime"},
      {"v.avi", "video/x-msvideo"},
      {"v.ts", "video/mp2t"},
      {"v.m4v", "video/mp4"},
      {"a.zip", "application/zip"},
      {"a.tar.gz", "application/gzip"},
      {"blob.bin", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {".bashrc", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
  };
  for (const auto& tc : cases) EXPECT_EQ(contentTypeFor(tc.name), tc.type) << tc.name;
}

// The fallback has one underscore per character, not per byte: 你好 is six bytes but gives "__".
// Quotes and backslashes get a backslash there, while ';' and ',' can stand inside the quotes. The
// second form percent-encodes all of these.
TEST(AttachmentDisposition, AnASCIIFallbackAndTheUTF8Name) {
  struct Case {
    const char* name;
    const char* header;
  } cases[] = {
      {"report.pdf", "attachment; filename=\"report.pdf\"; filename*=UTF-8''report.pdf"},
      {"my \"best\" \\ take.txt",
       "attachment; filename=\"my \\\"best\\\" \\\\ take.txt\"; filename*=UTF-8''my%20%22best%22%20%5C%20take.txt"},
      {"你好.txt", "attachment; filename=\"__.txt\"; filename*=UTF-8''%E4%BD%A0%E5%A5%BD.txt"},
      {"a;b,c%.txt", "attachment; filename=\"a;b,c%.txt\"; filename*=UTF-8''a%3Bb%2Cc%25.txt"},
  };
  for (const auto& tc : cases) EXPECT_EQ(attachmentDisposition(tc.name), tc.header) << tc.name;
}

// The download parameter counts by its presence, with or without a value and beside other
// parameters. It adds the name for saving and leaves the type unchanged.
TEST_F(Browse, FileAnswersCarryTheirTypeAndOnRequestTheirName) {
  remote_->addFile("/d/你好.txt", "你好", kMtime);
  struct Case {
    const char* target;
    const char* type;
    const char* disposition;  // "" for none
  } cases[] = {
      {"/d/%E4%BD%A0%E5%A5%BD.txt", "text/plain; charset=utf-8", ""},
      {"/d/%E4%BD%A0%E5%A5%BD.txt?download", "text/plain; charset=utf-8",
       "attachment; filename=\"__.txt\"; filename*=UTF-8''%E4%BD%A0%E5%A5%BD.txt"},
      {"/d/%E4%BD%A0%E5%A5%BD.txt?download=1&x=y", "text/plain; charset=utf-8",
       "attachment; filename=\"__.txt\"; filename*=UTF-8''%E4%BD%A0%E5%A5%BD.txt"},
      {"/d/%E7%94%B5%E5%BD%B1%20%E4%B8%80.mkv", "video/x-matroska", ""},
  };
  for (const auto& tc : cases) {
    auto r = ask(tc.target);
    EXPECT_EQ(r.status, 200) << tc.target;
    EXPECT_EQ(r.header("Content-Type"), tc.type) << tc.target;
    // Tells browsers to keep to the declared type instead of guessing one from the bytes.
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << tc.target;
    EXPECT_EQ(r.header("Content-Disposition"), tc.disposition) << tc.target;
  }
  EXPECT_EQ(ask("/d/%E4%BD%A0%E5%A5%BD.txt").body, "你好");
}

// The tag is the quoted id, size and digest, with both numbers in hex: 255 gives ff and 16 gives
// 10.
TEST(EntityTag, NamesTheVersion) {
  baidu::File f;
  f.fsID = 255;
  f.size = 16;
  f.md5 = "0123abcd";
  EXPECT_EQ(entityTag(f), "\"ff-10-0123abcd\"");
  baidu::File noDigest = f;
  noDigest.md5.clear();
  // With no digest the server's modification time takes its place, in hex after a 't', so 0x10
  // becomes t10. The letter keeps a time from being read as a digest.
  noDigest.serverMtime = 0x10;
  EXPECT_EQ(entityTag(noDigest), "\"ff-10-t10\"");
  // The unary plus turns each lambda into a plain function pointer. Without it the three have
  // different types, and the list's element type cannot be deduced.
  for (auto change : {+[](baidu::File& g) { g.fsID = 1; }, +[](baidu::File& g) { g.size = 17; },
                      +[](baidu::File& g) { g.md5 = "ffff"; }}) {
    baidu::File g = f;
    change(g);
    EXPECT_NE(entityTag(g), entityTag(f));
  }
}

// The accepted texts all name one instant, so the two-digit year 94 must be read as 1994 and the
// day padded with a space as the 6th. The whole text has to match: a missing GMT or anything after
// it makes the date invalid.
TEST(HTTPDate, TheThreeFormsAndNothingElse) {
  const std::int64_t when = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true},
      {"Sun Nov  6 08:49:37 1994", true},
      {"Sun, 06 Nov 1994 08:49:37", false},
      {"Sun, 06 Nov 1994 08:49:37 GMT junk", false},
      {"yesterday", false},
      {"", false},
  };
  for (const auto& tc : cases) {
    auto t = parseHTTPDate(tc.text);
    EXPECT_EQ(t.has_value(), tc.ok) << tc.text;
    // Checked only where a date was expected, so a wrongly accepted text is reported once.
    if (t && tc.ok) EXPECT_EQ(t->unix(), when) << tc.text;
  }
}

// Every combination that matters of the validators a client sends, against the file's own.
TEST_F(Browse, ConditionalHeadersDecide304Or200Or206) {
  auto file = remote_->stat(base::Context::background(), "/d/f.txt");
  ASSERT_TRUE(file);
  // Computed with the function under test elsewhere rather than written out, so this test does not
  // depend on the id or digest the fake remote assigns.
  const std::string tag = entityTag(*file);
  const std::string weak = "W/" + tag;
  // kMtime as text. HTTP dates count whole seconds, so the neighbours one second away are the
  // closest values that can differ.
  const std::string date = "Tue, 14 Nov 2023 22:13:20 GMT";
  const std::string later = "Tue, 14 Nov 2023 22:13:21 GMT";
  const std::string earlier = "Tue, 14 Nov 2023 22:13:19 GMT";
  const std::string future = "Fri, 01 Jan 2100 00:00:00 GMT";
  struct Case {
    std::string headers;
    int status;
    const char* why;
  } cases[] = {
      {"If-None-Match: " + tag + "\r\n", 304, "the tag sent"},
      {"If-None-Match: " + weak + "\r\n", 304, "the weak comparison ignores W/"},
      {"If-None-Match: \"x\", " + tag + "\r\n", 304, "one of a list"},
      {"If-None-Match: \"x\"\r\nIf-None-Match: " + tag + "\r\n", 304, "a list over two headers"},
      {"If-None-Match: *\r\n", 304, "any version"},
      {"If-None-Match: \"x\"\r\n", 200, "another version"},
      {"If-None-Match: \"x\"\r\nIf-Modified-Since: " + date + "\r\n", 200, "If-None-Match wins over the date"},
      {"If-None-Match: " + tag + "\r\nIf-Modified-Since: " + earlier + "\r\n", 304, "either way"},
      {"If-Modified-Since: " + date + "\r\n", 304, "the date sent"},
      {"If-Modified-Since: " + later + "\r\n", 304, "a later date"},
      {"If-Modified-Since: " + earlier + "\r\n", 200, "an earlier date"},
      {"If-Modified-Since: " + future + "\r\n", 200, "a date ahead of the clock is no date this server sent"},
      {"If-Modified-Since: nonsense\r\n", 200, "not a date"},
      {"If-None-Match: " + tag + "\r\nRange: bytes=50-\r\n", 304, "a current copy needs no range, even a bad one"},
      {"Range: bytes=2-4\r\nIf-Range: " + tag + "\r\n", 206, "If-Range with the strong tag"},
      {"Range: bytes=2-4\r\nIf-Range: " + weak + "\r\n", 200, "If-Range with a weak tag"},
      {"Range: bytes=2-4\r\nIf-Range: \"x\"\r\n", 200, "If-Range with another tag"},
      {"Range: bytes=2-4\r\nIf-Range: " + date + "\r\n", 206, "If-Range with the exact date"},
      {"Range: bytes=2-4\r\nIf-Range: " + later + "\r\n", 200, "If-Range with another date"},
      {"Range: bytes=2-4\r\nIf-None-Match: \"x\"\r\n", 206, "a stale copy's range"},
  };
  for (const auto& tc : cases) {
    // HEAD must decide as GET does, down to the 206 for a range, though it sends no body.
    for (const char* method : {"GET", "HEAD"}) {
      std::string why = std::string(method) + ": " + tc.why;
      auto r = ask("/d/f.txt", tc.headers, method);
      EXPECT_EQ(r.status, tc.status) << why;
      // Both validators are expected on every outcome, 304 included, so that a client can go on
      // using them for its stored copy.
      EXPECT_EQ(r.header("ETag"), tag) << why;
      EXPECT_EQ(r.header("Last-Modified"), date) << why;
      if (tc.status == 304) {
        EXPECT_EQ(r.body, "") << why;
        EXPECT_FALSE(r.hasHeader("Content-Range")) << why;
      } else if (std::string(method) == "GET") {
        // Both ends of a byte range are included: 2-4 of "0123456789" is the three bytes "234".
        EXPECT_EQ(r.body, tc.status == 206 ? "234" : "0123456789") << why;
      }
    }
  }
  // A replaced file has another tag: the old one neither answers 304 nor keeps a range.
  remote_->addFile("/d/f.txt", "abcdefghij", kMtime);
  EXPECT_EQ(ask("/d/f.txt", "If-None-Match: " + tag + "\r\n").status, 200);
  auto resumed = ask("/d/f.txt", "Range: bytes=2-4\r\nIf-Range: " + tag + "\r\n");
  // The range is dropped and the whole file sent, so a client resuming a download cannot join old
  // bytes to new ones.
  EXPECT_EQ(resumed.status, 200);
  EXPECT_EQ(resumed.body, "abcdefghij");
  // Directories have no tag and ignore validators.
  auto dir = ask("/d", "If-None-Match: *\r\n");
  EXPECT_EQ(dir.status, 200);
  EXPECT_FALSE(dir.hasHeader("ETag"));
}

TEST(AccessLine, CommonLogFormatWithTheDuration) {
  AccessRecord rec;
  rec.remoteAddr = "192.0.2.7:51234";
  rec.method = "GET";
  rec.target = "/a%20b?x=1";
  rec.status = 206;
  rec.bytes = 1234;
  rec.when = base::Time::fromUnix(1700000000, 0, 0);
  rec.duration = std::chrono::milliseconds(42);
  // The day, hour and zone are left open because they depend on the machine's time zone: this
  // instant is 14 November in UTC but already the 15th further east. The client's port is not
  // logged, and the last field is the duration in milliseconds.
  std::regex form(
      R"(192\.0\.2\.7 - - \[\d\d/Nov/2023:\d\d:\d\d:\d\d [+-]\d{4}\] "GET /a%20b\?x=1 HTTP/1\.1" 206 1234 42\n)");
  EXPECT_TRUE(std::regex_match(accessLine(rec), form)) << accessLine(rec);

  // Each change is made to a fresh copy of rec, so cases do not add up. For the cut target the
  // leading slash counts towards the limit, which is why kLoggedTargetMax - 1 letters are expected
  // before the dots.
  struct Case {
    std::function<void(AccessRecord&)> change;
    std::string want;
    const char* why;
  } cases[] = {
      {[](AccessRecord& r) { r.bytes = 0; }, "\" 206 - 42\n", "no body is a dash"},
      {[](AccessRecord& r) { r.user = "ann"; }, "192.0.2.7 - ann [", "the user's field"},
      {[](AccessRecord& r) { r.target = "/x\"y\\z\r\n\x01"; }, "\"GET /x\\\"y\\\\z\\x0d\\x0a\\x01 HTTP/1.1\"",
       "quotes, backslashes and controls escaped"},
      {[](AccessRecord& r) { r.target = "/你"; }, "/\\xe4\\xbd\\xa0 ", "bytes outside ASCII escaped"},
      {[](AccessRecord& r) { r.version = 10; }, " HTTP/1.0\" ", "the request's version"},
      {[](AccessRecord& r) { r.target = "/" + std::string(5000, 'q'); },
       std::string(kLoggedTargetMax - 1, 'q') + "... HTTP/1.1", "a long target cut"},
  };
  for (const auto& tc : cases) {
    AccessRecord r = rec;
    tc.change(r);
    std::string line = accessLine(r);
    EXPECT_NE(line.find(tc.want), std::string::npos) << tc.why << ": " << line;
    // The first newline must also be the last character, so a line break inside a target cannot
    // split a record in two.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << tc.why << ": one line";
  }
  AccessRecord v6 = rec;
  // The brackets of an IPv6 address go along with the port.
  v6.remoteAddr = "[::1]:8080";
  EXPECT_EQ(accessLine(v6).rfind("::1 - - [", 0), 0u);
}

// The scheme matches in any case, and the name is what stands before the colon. Decoded text
// without a colon gives no name at all rather than the whole text, which might be the password.
TEST(BasicUser, TheNameNeverThePassword) {
  struct Case {
    const char* header;
    const char* user;
  } cases[] = {
      {"Basic YW5uOnMzY3JldA==", "ann"},  // ann:s3cret
      {"basic YW5uOnMzY3JldA==", "ann"},
      {"Basic OnMzY3JldA==", ""},  // :s3cret
      {"Basic YW5u", ""},          // no colon
      {"Bearer YW5uOnMzY3JldA==", ""},
      {"Basic !!!", ""},
      {"", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(basicUser(tc.header), tc.user) << tc.header;
}

TEST_F(Browse, TheAccessLogHasALinePerRequestWholeAndWithoutThePassword) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("serve-access-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "access.log").string();
  auto opened = AccessLog::open(path);
  ASSERT_TRUE(opened);
  // From here on front_ passes requests through the log.
  log_ = *opened;

  EXPECT_EQ(ask("/d/f.txt", "Range: bytes=2-4\r\n").status, 206);
  EXPECT_EQ(ask("/d/f.txt", "", "HEAD").status, 200);
  EXPECT_EQ(ask("/nothing?q=1", "Authorization: Basic YW5uOnMzY3JldA==\r\n").status, 404);
  std::vector<std::thread> many;
  for (int i = 0; i < 8; ++i)
    many.emplace_back([&, i] {
      // The 300 extra letters make long lines, so that writes from different threads running into
      // each other would break the pattern below. Each thread has its own copy of i, since the
      // loop goes on changing it.
      for (int j = 0; j < 10; ++j) (void)ask("/d/f.txt?n=" + std::to_string(i) + std::string(300, 'z'));
    });
  for (auto& t : many) t.join();
  log_.reset();

  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Three single requests and 8 threads with 10 each make 83. A fatal check, because the lines are
  // indexed below.
  ASSERT_EQ(lines.size(), 83u);
  std::regex form(R"(127\.0\.0\.1 - (-|ann) \[[^\]]+\] "(GET|HEAD) [^"]+ HTTP/1\.1" \d{3} (\d+|-) \d+)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, form)) << l;
  // The byte count is that of the body sent, 3 for the range 2-4, not the file's 10.
  EXPECT_NE(lines[0].find("\"GET /d/f.txt HTTP/1.1\" 206 3 "), std::string::npos) << lines[0];
  // HEAD sends no body, so the count is a dash although the status is 200.
  EXPECT_NE(lines[1].find("\"HEAD /d/f.txt HTTP/1.1\" 200 - "), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" - ann ["), std::string::npos) << lines[2];
  // 19 is the length of the 404 answer's body, so rewording that text changes this number. The
  // query stays in the logged target.
  EXPECT_NE(lines[2].find("\"GET /nothing?q=1 HTTP/1.1\" 404 19 "), std::string::npos) << lines[2];
  for (const auto& l : lines) EXPECT_EQ(l.find("s3cret"), std::string::npos);
  // Targets and user names are in the log, so other users of the machine must not be able to read
  // it.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace netdrift::serve
