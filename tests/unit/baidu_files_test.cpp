/*
 * Runs the file client against a local scripted HTTP server and checks both what the client
 * returns and which requests reached the server. A typical test scripts answers per method and
 * path, builds a client with `clientFor(server.baseURL(), ...)`, makes the call, then reads
 * `server.requests()`. Scripted answers are handed out in order and the last one keeps answering,
 * so request counts, not exhausted scripts, show whether a client asked too often. The helpers at
 * the top build JSON answers for listings, while `DownloadFixture` adds a metadata answer whose
 * link leads back to the same server. A few tests need no server and check counting, decoding,
 * encoding and derived record values directly.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "baidu/client.h"
#include "baidu/content_check.h"
#include "baidu/listing.h"
#include "support/baidu_client.h"
#include "support/eventually.h"
#include "support/scripted_server.h"

using netdrift::base::Context;
using netdrift::base::JSON;
using netdrift::testing::clientFor;
using netdrift::testing::eventually;
using netdrift::testing::ScriptedAnswer;
using netdrift::testing::ScriptedServer;
namespace baidu = netdrift::baidu;
namespace base = netdrift::base;

namespace {

// The id is 1000 plus the length of the path, so it is stable but not unique: "/d/f0" and "/d/f9"
// both get 1005. Tests that need distinct ids build their records by hand. `server_filename` is
// left out when `name` is empty, which makes the client derive the name from the path.
JSON entry(const std::string& path, int isdir = 0, const std::string& name = "", std::int64_t size = 0) {
  JSON j = {{"fs_id", 1000 + static_cast<int>(path.size())}, {"path", path}, {"isdir", isdir}, {"size", size}};
  if (!name.empty()) j["server_filename"] = name;
  return j;
}

// An empty vector gives `"list":[]`, an empty directory, which the client must tell apart from an
// answer without a list. The list comes before `request_id` in the text, and a test that cuts an
// answer off right after the list relies on that.
std::string listAnswer(const std::vector<JSON>& entries) {
  return JSON{{"errno", 0}, {"list", entries}, {"request_id", 1}}.dump();
}

// Holds entries numbered `from` up to `from + count - 1`, so page(1000, 10) is "/d/f1000" to
// "/d/f1009". The numbers run on across pages, which lets a test check the order of the joined
// listing by index. A count of 0 gives an empty list.
std::string page(int from, int count) {
  std::vector<JSON> entries;
  for (int i = from; i < from + count; ++i) entries.push_back(entry("/d/f" + std::to_string(i)));
  return listAnswer(entries);
}

ScriptedAnswer answer(int code, std::string body) {
  ScriptedAnswer a;
  a.status = code;
  a.body = std::move(body);
  return a;
}

// One path serves several kinds of call: GET for listings, POST for creating directories and for
// delete, move and copy. Tests script the two methods separately so that a listing and a change
// can be answered differently.
const std::string kFile = "/rest/2.0/xpan/file";

// Listing pages answered in turn, each with status 200.
void scriptPages(ScriptedServer& server, const std::vector<std::string>& pages) {
  std::vector<ScriptedAnswer> answers;
  for (const auto& body : pages) answers.push_back(answer(200, body));
  server.script("GET", kFile, answers);
}
// Metadata by `fs_id` is asked for here, both to find a record by its id and to get a download
// link. Counting requests to this path shows how often a link was asked for anew.
const std::string kMeta = "/rest/2.0/xpan/multimedia";

}  // namespace

// A page of exactly 1000 entries cannot be known to be the last, so the client has to ask once
// more. 1000 entries therefore take two requests, the second answered with an empty list, while
// 999 take one.
TEST(List, PagesUntilAShortPage) {
  struct Case {
    int entries;
    std::vector<std::string> wantStarts;
  } cases[] = {
      {0, {"0"}}, {999, {"0"}}, {1000, {"0", "1000"}}, {2000, {"0", "1000", "2000"}}, {2001, {"0", "1000", "2000"}}};
  for (const auto& tc : cases) {
    ScriptedServer server;
    std::vector<ScriptedAnswer> answers;
    // Builds the same pages a real directory would give and stops after the first one below 1000.
    // For 2001 entries the pages hold 1000, 1000 and 1; for 2000 they hold 1000, 1000 and 0.
    for (int start = 0;; start += 1000) {
      int n = std::max(0, std::min(1000, tc.entries - start));
      answers.push_back(answer(200, page(start, n)));
      if (n < 1000) break;
    }
    server.script("GET", kFile, answers);
    // With the root set to "/r" the relative path "d" must go out as "/r/d". The records keep the
    // paths the server sent, "/d/f0" and so on, since the root is applied to what is asked and not
    // taken off what comes back.
    auto files = clientFor(server.baseURL(), [](auto& s) { s.root = "/r"; })->list(Context::background(), "d");
    ASSERT_TRUE(files) << files.error().message();
    EXPECT_EQ(files->size(), static_cast<size_t>(tc.entries));
    auto reqs = server.requests();
    std::vector<std::string> starts;
    for (auto& r : reqs) {
      starts.push_back(r.query["start"].at(0));
      EXPECT_EQ(r.query["dir"].at(0), "/r/d");
      EXPECT_EQ(r.query["limit"].at(0), "1000");
      EXPECT_EQ(r.query["order"].at(0), "name");
      EXPECT_EQ(r.query["method"].at(0), "list");
    }
    // Comparing the whole vector of starts catches a missing, repeated or extra request as well as
    // a wrong offset.
    EXPECT_EQ(starts, tc.wantStarts) << tc.entries << " entries";
    // The next page is asked for while this one is parsed: the records still come in order.
    for (int i : {0, 999, 1000, 1999, 2000}) {
      if (i < tc.entries) {
        EXPECT_EQ((*files)[static_cast<size_t>(i)].path, "/d/f" + std::to_string(i));
      }
    }
  }
}

// The count has two kinds of "nothing": 0 for a list that is present and empty, and no value when
// no complete list was found. A list that is cut off gives no value even if whole entries came
// before the cut, so a damaged page cannot pass for a short one.
TEST(List, CountsAPagesEntriesWithoutParsing) {
  struct Case {
    const char* body;
    std::optional<size_t> want;
  } cases[] = {
      {R"({"errno":0,"list":[]})", 0},
      {R"({"errno":0,"list":[{"a":1},{"b":{"c":[1,{"d":2}]}}],"request_id":1})", 2},
      // Brackets, braces and escaped quotes inside strings are text, not structure.
      {R"({"list":[{"path":"/x{y}[z]"},{"path":"q\"}{\\"},{"path":"\\"}],"errno":0})", 3},
      // Only the answer's own "list" counts, not one nested deeper or a string "list".
      {R"({"info":{"list":[{},{}]},"list":[{}]})", 1},
      {R"({"errmsg":"list","x":[{}]})", std::nullopt},
      {R"({"errno":-9,"request_id":5})", std::nullopt},
      {R"({"errno":0,"list":null})", std::nullopt},
      {R"({"errno":0,"list":[{},{})", std::nullopt},  // cut short
      {R"({"errno":0,"list":[{"path":"/a)", std::nullopt},
      {"<html>", std::nullopt},
      {"", std::nullopt},
  };
  // In the third case the string holds an escaped quote followed by "}{" and an escaped backslash.
  // A scanner that took the escaped quote for the end of the string would see those braces as
  // structure and miscount. The failing body is printed because the cases have no names.
  for (const auto& tc : cases) EXPECT_EQ(baidu::countListEntries(tc.body), tc.want) << tc.body;
}

// The second answer is held back for 20 seconds and the call must return within 3, so it can pass
// only if the cancellation interrupts the wait itself. The first page is full, which is what makes
// the client ask for the second.
TEST(List, EndsPromptlyWhenCancelledWhileAPageIsOnItsWay) {
  ScriptedServer server;
  ScriptedAnswer slow = answer(200, page(1000, 10));
  slow.delay = std::chrono::seconds(20);
  server.script("GET", kFile, {answer(200, page(0, 1000)), slow});
  auto ctx = Context::background().withCancel();
  // Cancelled once the slow page has been asked for, so the cancellation meets it on its way.
  std::thread canceller([&ctx, &server] {
    eventually([&] { return server.requests().size() == 2; });
    ctx.cancel();
  });
  auto began = std::chrono::steady_clock::now();
  auto files = clientFor(server.baseURL())->list(ctx, "/d");
  auto took = std::chrono::steady_clock::now() - began;
  // Joined before the first ASSERT, because a failing ASSERT returns from the function and
  // destroying a thread that is still joinable ends the whole process. The thread also holds
  // references to `ctx` and `server`, which must outlive it.
  canceller.join();
  ASSERT_FALSE(files);
  EXPECT_TRUE(base::is(files.error(), base::errCanceled())) << files.error().message();
  EXPECT_LT(took, std::chrono::seconds(3));
  // The cancelled request is not sent again and no further page is asked for.
  EXPECT_EQ(server.requests().size(), 2u);
}

// The first 1000 entries were read well, yet the caller gets only the error: a partial listing
// would look like a complete one. The code and request id in the message come from the second
// page, and the error can still be recovered as an `APIError` through `base::as`.
TEST(List, AFailedPageDropsEverything) {
  ScriptedServer server;
  server.script("GET", kFile, {answer(200, page(0, 1000)), answer(200, R"({"errno":-9,"request_id":5})")});
  auto files = clientFor(server.baseURL())->list(Context::background(), "/d");
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message(), "文件或目录不存在 (code=-9, request_id=5)");
  EXPECT_NE(base::as<baidu::APIError>(files.error()), nullptr);
}

// A full page is parsed while the next one is fetched; what is wrong with it still fails the
// listing, with the texts a page read in line would give.
TEST(List, AFullPageParsedAsideStillFails) {
  std::string full = page(0, 1000);
  std::string withErrno = full;
  // The 9 is the length of `"errno":0`, so the whole pair is exchanged and the rest of the page
  // stays as it was. The list is still full, which sends the page down the same path as a good
  // one.
  withErrno.replace(withErrno.find("\"errno\":0"), 9, "\"errno\":-9");
  std::string badEntry = full;
  // Only the first entry is touched, since `find` stops at the first match. One entry of the wrong
  // type among 1000 is enough to fail the listing.
  badEntry.replace(badEntry.find("\"size\":0"), 8, "\"size\":\"x\"");
  // Cut just behind the list's closing bracket, so the list is whole and can be counted while the
  // document around it is invalid. The error then has to come from the parse and not from the
  // count.
  std::string cutShort = full.substr(0, full.rfind(']') + 1) + ",";
  struct Case {
    std::string body;
    const char* want;
  } cases[] = {
      {withErrno, "文件或目录不存在 (code=-9, request_id=1)"},
      {badEntry, "decode Baidu API response: JSON 字段 size 的类型不对：应为整数，实为字符串"},
      {cutShort, "decode Baidu API response: "},
  };
  for (const auto& tc : cases) {
    ScriptedServer server;
    // The second page is good and short, so a request for it that runs beside the parse succeeds.
    // The error must then come from the first page.
    server.script("GET", kFile, {answer(200, tc.body), answer(200, page(1000, 5))});
    auto files = clientFor(server.baseURL())->list(Context::background(), "/d");
    ASSERT_FALSE(files);
    // `rfind(want, 0) == 0` tests that the message starts with `want`. The cut page needs this, as
    // what follows its prefix is the parser's own wording.
    EXPECT_EQ(files.error().message().rfind(tc.want, 0), 0u) << files.error().message();
  }
}

TEST(List, StopsAskingOnceAPageParsedAsideHasFailed) {
  std::string bad = page(0, 1000);
  bad.replace(bad.find("\"size\":0"), 8, "\"size\":\"x\"");
  ScriptedAnswer late = answer(200, page(1000, 1000));
  // The first page's parse, on the parser's thread, has long failed by then even on a loaded
  // machine; List is waiting for this answer meanwhile, so the pause decides nothing else.
  late.delay = std::chrono::seconds(3);
  ScriptedServer server;
  // Two more pages are scripted behind the late one so that a client that failed to notice the bad
  // page would go on to four requests. The bound of two below would then be broken.
  server.script("GET", kFile, {answer(200, bad), late, answer(200, page(2000, 1000)), answer(200, page(3000, 1))});
  auto files = clientFor(server.baseURL())->list(Context::background(), "/d");
  ASSERT_FALSE(files);
  // The second page is asked for while the first is parsed; when the parse has failed before
  // the question goes out, it is not asked at all. Never a third.
  EXPECT_LE(server.requests().size(), 2u);
}

// A successful answer that holds no list says nothing about the directory: taken as empty,
// it would let a caller that deletes empty directories delete a full one.
TEST(List, ASuccessfulAnswerWithoutAListIsAnError) {
  // Used as a good first page in the last case: 1000 entries already read must not soften the
  // error of a final page that has no list.
  const std::string full = page(0, 1000);
  struct Case {
    const char* why;
    std::vector<std::string> pages;
  } cases[] = {
      {"no list key", {R"({"errno":0,"request_id":1})"}},
      {"list null", {R"({"errno":0,"list":null})"}},
      {"empty body", {""}},
      {"blank body", {" \n"}},
      {"last page without a list", {full, R"({"errno":0})"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    ScriptedServer server;
    scriptPages(server, tc.pages);
    auto files = clientFor(server.baseURL())->list(Context::background(), "/d");
    ASSERT_FALSE(files) << files->size() << " entries";
    EXPECT_EQ(files.error().message(), "decode Baidu API response: list answer holds no list");
  }
  // An empty list is still an empty directory.
  ScriptedServer server;
  server.json("GET", kFile, R"({"errno":0,"list":[]})");
  auto files = clientFor(server.baseURL())->list(Context::background(), "/d");
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_TRUE(files->empty());
}

// Entries that no file system could show are left out one by one, with the reason; the rest
// of the listing stands, in a short page and in a full one parsed aside alike.
TEST(List, EntriesThatCannotBeShownAreLeftOutWithAReason) {
  const std::string good = JSON{{"fs_id", 1}, {"path", "/d/good"}, {"size", 5}}.dump();
  // Each pair holds the entry's JSON and the expected "name|reason". Where an entry has no
  // `server_filename`, the reported name is taken from its path, as with "big". The sizes are 2^64
  // and 2^63; the second is one above the largest signed 64-bit value, so it would fit an unsigned
  // number but is still left out. The last string is given its length, 22, because it contains a
  // NUL and would otherwise end after "n".
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"fs_id":2,"path":"/d/x","server_filename":"a/b"})", "a/b|name contains '/'"},
      {R"({"fs_id":3,"path":"","server_filename":""})", "|empty name"},
      {R"({"fs_id":4,"path":"/d/big","size":18446744073709551616})", "big|size beyond 64 bits"},
      {R"({"fs_id":5,"path":"/d/big2","size":9223372036854775808})", "big2|size beyond 64 bits"},
      {R"({"fs_id":6,"path":"/d/.","server_filename":"."})", ".|name is ."},
      {R"({"fs_id":7,"path":"/d/..","server_filename":".."})", "..|name is .."},
      {R"({"fs_id":8,"path":"/d/n\u0000ul"})", std::string("n\0ul|name contains NUL", 22)},
  };
  // One good entry followed by all the bad ones, so the listing must go on past its failures and
  // still return that single file.
  std::string shortPage = R"({"errno":0,"list":[)" + good;
  for (const auto& [entryText, want] : bad) shortPage += "," + entryText;
  shortPage += "]}";
  // A full page of good entries with the bad ones in place of its first few.
  std::vector<std::string> fullEntries;
  for (int i = 0; i < 1000; ++i) fullEntries.push_back(entry("/d/f" + std::to_string(i)).dump());
  // Overwriting keeps the page at 1000 entries. The client must count what the service sent, bad
  // entries included: counting only the 993 it keeps would make the page look short and end the
  // listing early.
  for (size_t i = 0; i < bad.size(); ++i) fullEntries[i] = bad[i].first;
  std::string fullPage = R"({"errno":0,"list":[)";
  for (size_t i = 0; i < fullEntries.size(); ++i) fullPage += (i ? "," : "") + fullEntries[i];
  fullPage += "]}";

  struct Case {
    const char* why;
    std::vector<std::string> pages;
    // For the full page followed by the short one this is 1000 - 7 + 1 = 994: the good entries of
    // the first page plus the one of the second.
    size_t wantFiles;
  } cases[] = {
      {"short page", {shortPage}, 1},
      {"full page parsed aside", {fullPage, shortPage}, 1000 - bad.size() + 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    ScriptedServer server;
    scriptPages(server, tc.pages);
    std::vector<baidu::SkippedEntry> skipped;
    auto files = clientFor(server.baseURL())->list(Context::background(), "/d", skipped);
    ASSERT_TRUE(files) << files.error().message();
    EXPECT_EQ(files->size(), tc.wantFiles);
    std::vector<std::string> got;
    for (const auto& s : skipped) got.push_back(s.name + "|" + s.reason);
    std::vector<std::string> want;
    // Both pages hold the same bad entries, so two pages expect the whole series twice. The order
    // is checked too, which means entries skipped in a page parsed aside are reported before those
    // of the page after it.
    for (size_t round = 0; round < tc.pages.size(); ++round)
      for (const auto& b : bad) want.push_back(b.second);
    EXPECT_EQ(got, want);
    // The search set is built with length 2, since otherwise it would end at the NUL and only "/"
    // would be looked for.
    for (const auto& f : *files) EXPECT_EQ(f.name().find_first_of(std::string("/\0", 2)), std::string::npos);
  }
}

// The root has no parent to list, so its record is made up on the client's side with `fsID` 0.
// Nothing is scripted, and the empty request list proves no call was made. ".." cannot climb above
// the configured root: with "/apps/x" it still gives "/apps/x".
TEST(Stat, RootIsSyntheticAndCostsNothing) {
  struct Case {
    const char* root;
    const char* path;
    const char* wantPath;
    const char* wantName;
  } cases[] = {
      {"/", "/", "/", "/"}, {"/", "", "/", "/"}, {"/apps/x", "/", "/apps/x", "x"}, {"/apps/x", "..", "/apps/x", "x"}};
  for (const auto& tc : cases) {
    ScriptedServer server;
    auto f = clientFor(server.baseURL(), [&](auto& s) { s.root = tc.root; })->stat(Context::background(), tc.path);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->path, tc.wantPath);
    EXPECT_EQ(f->name(), tc.wantName);
    EXPECT_TRUE(f->isDirectory());
    EXPECT_EQ(f->fsID, 0);
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST(Stat, MatchesByPathThenName) {
  ScriptedServer server;
  // Each `stat` lists the parent directory and uses up one answer, so the order here is the order
  // of the four calls below. All pages are short, which keeps it at one request per call.
  server.script("GET", kFile,
                {answer(200, listAnswer({entry("/a/other", 0, "b"), entry("/a/b", 0, "exact")})),
                 answer(200, listAnswer({entry("/elsewhere/x", 0, "b")})),
                 answer(200, listAnswer({entry("/a/c", 0, "c")})), answer(200, R"({"errno":-9})")});
  auto c = clientFor(server.baseURL());
  auto first = c->stat(Context::background(), "/a/b");
  ASSERT_TRUE(first);
  // The entries are gone through once, and each is accepted if its path or its name fits.
  // "/a/other" named "b" comes first and fits by name, so it wins over the later entry whose path
  // is exactly "/a/b".
  EXPECT_EQ(first->serverFilename, "b") << "the first entry passing either test wins";
  auto byName = c->stat(Context::background(), "/a/b");
  ASSERT_TRUE(byName);
  EXPECT_EQ(byName->path, "/elsewhere/x");
  auto missing = c->stat(Context::background(), "a//missing");
  ASSERT_FALSE(missing);
  // The message repeats the path as the caller wrote it, double slash included, and not the
  // cleaned form used for the request.
  EXPECT_EQ(missing.error().message(), "remote path not found: a//missing");
  EXPECT_TRUE(base::is(missing.error(), baidu::errNotFound()));
  auto noParent = c->stat(Context::background(), "/nodir/x");
  ASSERT_FALSE(noParent);
  // A parent that cannot be listed is kept apart from an entry missing in a listed parent. Only
  // the second is `errNotFound`, so a caller that tests for it does not take a failed listing as
  // proof that the name is free.
  EXPECT_FALSE(base::is(noParent.error(), baidu::errNotFound()));
  EXPECT_EQ(server.requests()[0].query["dir"].at(0), "/a");
}

// The record of an fs_id wherever the entry is now; an id the service no longer has is none,
// any other failure an error.
TEST(Stat, ByIDFindsTheEntryWhereverItIsNow) {
  const JSON moved = entry("/elsewhere/b");
  // Read back from the record instead of written out: "/elsewhere/b" has 12 characters, so `entry`
  // gave it 1012 and the request must carry "[1012]".
  const std::int64_t id = moved["fs_id"].get<std::int64_t>();
  // There are three outcomes to tell apart: an error, success with a record, and success without
  // one. `ok` covers the outer result and `wantPath` the optional inside it. Error 12 counts as
  // success without a record, the same as an empty list.
  struct Case {
    const char* why;
    std::string body;
    bool ok;
    const char* wantPath;  // nullptr: none
  } cases[] = {
      {"found", listAnswer({moved}), true, "/elsewhere/b"},
      {"gone, as the service answers it", R"({"errno":12,"errmsg":"some files do not exist","list":[]})", true,
       nullptr},
      {"an answer without it", listAnswer({}), true, nullptr},
      {"another error", R"({"errno":-6})", false, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    ScriptedServer server;
    server.script("GET", kMeta, {answer(200, tc.body)});
    auto found = clientFor(server.baseURL())->statID(Context::background(), id);
    ASSERT_EQ(static_cast<bool>(found), tc.ok) << (found ? "" : found.error().message());
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests()[0].query["method"].at(0), "filemetas");
    EXPECT_EQ(server.requests()[0].query["fsids"].at(0), "[" + std::to_string(id) + "]");
    // A failed result holds no optional to look into, so the checks on the record must not be
    // reached.
    if (!tc.ok) continue;
    if (tc.wantPath) {
      ASSERT_TRUE(*found);
      EXPECT_EQ((*found)->path, tc.wantPath);
    } else {
      EXPECT_FALSE(*found);
    }
  }
}

// With no `serverFilename` the name is the last part of the path, with trailing slashes ignored:
// "/x/y/" gives "y", only slashes give "/", and an empty path gives ".". An `isDir` of 2 does not
// count as a directory.
TEST(FileRecord, DerivedValuesAndJSON) {
  baidu::File f;
  f.path = "/x/y/";
  EXPECT_EQ(f.name(), "y");
  f.path = "///";
  EXPECT_EQ(f.name(), "/");
  f.path = "";
  EXPECT_EQ(f.name(), ".");
  f.isDir = 2;
  EXPECT_FALSE(f.isDirectory());
  // With no time set the result is 0. Once set, `serverMtime` is used although `mtime` holds 300,
  // and `localMtime` is used over both.
  EXPECT_EQ(f.modTime().unix(), 0);
  f.serverMtime = 200;
  f.mtime = 300;
  EXPECT_EQ(f.modTime().unix(), 200);
  f.localMtime = 100;
  EXPECT_EQ(f.modTime().unix(), 100);
  // Compared as text, so the order of the keys is fixed as well as their values. `dlink` is absent
  // because it is empty in a default record.
  EXPECT_EQ(netdrift::base::encodeJSON(baidu::File{}.toJSON()),
            R"({"fs_id":0,"category":0,"size":0,"path":"","server_filename":"","md5":"","isdir":0,)"
            R"("server_ctime":0,"server_mtime":0,"local_ctime":0,"local_mtime":0,"ctime":0,"mtime":0})");
}

TEST(Manage, FileListsAndRootGuards) {
  // An `op` with a relative effect on the root is judged after the path has been resolved: "/.."
  // and "" both come out as the root and are refused. Copying the root is allowed, as the case
  // with "/copy" shows, while deleting or moving it is not.
  struct Case {
    const char* root;
    std::function<base::Status(baidu::Client&)> op;
    std::string wantOpera;  // "" means no request at all
    std::string wantFileList;
    std::string wantError;
  } cases[] = {
      {"/", [](baidu::Client& c) { return c.deletePath(Context::background(), "/a"); }, "delete", R"(["/a"])", ""},
      {"/", [](baidu::Client& c) { return c.move(Context::background(), "/a/b.txt", "/c/d.txt"); }, "move",
       R"([{"dest":"/c","newname":"d.txt","path":"/a/b.txt"}])", ""},
      {"/r", [](baidu::Client& c) { return c.move(Context::background(), "/a/b.txt", "/c/d.txt"); }, "move",
       R"([{"dest":"/r/c","newname":"d.txt","path":"/r/a/b.txt"}])", ""},
      {"/r", [](baidu::Client& c) { return c.copy(Context::background(), "/", "/copy"); }, "copy",
       R"([{"dest":"/r","newname":"copy","path":"/r"}])", ""},
      {"/", [](baidu::Client& c) { return c.deletePath(Context::background(), "/"); }, "", "",
       "refusing to delete the configured remote root"},
      {"/r", [](baidu::Client& c) { return c.deletePath(Context::background(), "/.."); }, "", "",
       "refusing to delete the configured remote root"},
      {"/r", [](baidu::Client& c) { return c.move(Context::background(), "", "/x"); }, "", "",
       "refusing to move the configured remote root"},
  };
  for (const auto& tc : cases) {
    ScriptedServer server;
    // The server would accept any change, so a refusal has to come from the client. The empty
    // request list then shows it was decided before anything was sent.
    server.json("POST", kFile, R"({"errno":0,"info":[]})");
    auto c = clientFor(server.baseURL(), [&](auto& s) { s.root = tc.root; });
    auto st = tc.op(*c);
    auto reqs = server.requests();
    if (tc.wantOpera.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), tc.wantError);
      EXPECT_TRUE(reqs.empty());
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].query["method"].at(0), "filemanager");
    EXPECT_EQ(reqs[0].query["opera"].at(0), tc.wantOpera);
    // The body is a form whose `filelist` field is itself JSON text, so it is decoded once as a
    // form and then compared as a string. A target such as "/c/d.txt" is split into "dest" "/c"
    // and "newname" "d.txt", with the root put before the directory part and before the source.
    auto form = base::parseQuery(reqs[0].body);
    EXPECT_EQ(form["filelist"].at(0), tc.wantFileList);
    EXPECT_EQ(form["async"].at(0), "0");
    // With "fail" on duplicates, a move or copy onto an existing name is left for the service to
    // refuse instead of replacing or renaming anything.
    EXPECT_EQ(form["ondup"].at(0), "fail");
  }
}

// Many deletions go a hundred paths to a call, each mapped below the root; a root among them
// sends nothing at all.
TEST(Manage, DeletionsInBatches) {
  ScriptedServer server;
  server.json("POST", kFile, R"({"errno":0,"info":[]})");
  auto c = clientFor(server.baseURL(), [](auto& s) { s.root = "/r"; });
  std::vector<std::string> paths;
  for (int i = 0; i < 250; ++i) paths.push_back("/d/f" + std::to_string(i));
  ASSERT_TRUE(c->deletePaths(Context::background(), paths));
  auto reqs = server.requests();
  // 250 paths at a hundred to a call make batches of 100, 100 and 50.
  ASSERT_EQ(reqs.size(), 3u);
  std::vector<std::string> sent;
  for (const auto& r : reqs) {
    EXPECT_EQ(r.query.at("opera").at(0), "delete");
    auto list = base::parseJSON(base::parseQuery(r.body)["filelist"].at(0));
    ASSERT_TRUE(list);
    for (const auto& p : *list) sent.push_back(p.get<std::string>());
  }
  ASSERT_EQ(sent.size(), paths.size());
  // The batches put together must give the caller's paths in their order, each one once. A path
  // lost or doubled at a batch border, at index 100 or 200, would show here.
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(sent[i], "/r" + paths[i]);

  ScriptedServer refused;
  refused.json("POST", kFile, R"({"errno":0,"info":[]})");
  auto guarded = clientFor(refused.baseURL(), [](auto& s) { s.root = "/r"; });
  // The harmless path stands first on purpose. The root after it must stop the call before any
  // batch goes out, so the whole list has to be checked up front; checking batch by batch would
  // leave earlier deletions done when the refusal comes.
  auto st = guarded->deletePaths(Context::background(), {"/a", "/"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "refusing to delete the configured remote root");
  EXPECT_TRUE(refused.requests().empty());
}

// What goes on the wire for each kind of call, byte for byte: the path, the query (keys
// sorted, the token among them) and the form body.
TEST(Requests, AddressesAndBodiesOfEachCall) {
  // The expected strings are compared raw, without decoding, so a change in encoding or key order
  // shows even if it means the same. A space is written as "+", a real plus as "%2B", and "ü" as
  // its UTF-8 bytes "%C3%BC". The token stays in the query for POST calls too and never enters the
  // body.
  struct Case {
    const char* what;
    std::string method, route, answer;
    std::function<bool(baidu::Client&)> op;
    std::string rawQuery, body;
  } cases[] = {
      {"list", "GET", kFile, listAnswer({}),
       [](baidu::Client& c) { return bool(c.list(Context::background(), "/a b/ü+&")); },
       "access_token=fake-access&dir=%2Fr%2Fa+b%2F%C3%BC%2B%26&limit=1000&method=list&order=name&start=0", ""},
      {"directory creation", "POST", kFile, R"({"errno":0,"fs_id":3,"path":"/r/d","isdir":1})",
       [](baidu::Client& c) { return bool(c.mkdir(Context::background(), "/d")); },
       "access_token=fake-access&method=create", "isdir=1&path=%2Fr%2Fd&rtype=3&size=0"},
      {"delete", "POST", kFile, R"({"errno":0,"info":[]})",
       [](baidu::Client& c) { return bool(c.deletePath(Context::background(), "/x y")); },
       "access_token=fake-access&method=filemanager&opera=delete",
       "async=0&filelist=%5B%22%2Fr%2Fx+y%22%5D&ondup=fail"},
      {"move", "POST", kFile, R"({"errno":0,"info":[]})",
       [](baidu::Client& c) { return bool(c.move(Context::background(), "/a", "/b/c")); },
       "access_token=fake-access&method=filemanager&opera=move",
       "async=0&filelist=%5B%7B%22dest%22%3A%22%2Fr%2Fb%22%2C%22newname%22%3A%22c%22%2C%22path%22%3A%22%2Fr%2Fa%22%7D%"
       "5D"
       "&ondup=fail"},
      {"download link", "GET", kMeta, R"({"errno":0,"list":[{"fs_id":7,"dlink":"http://127.0.0.1:1/dl"}]})",
       [](baidu::Client& c) {
         baidu::File f;
         f.fsID = 7;
         return bool(c.downloadURL(Context::background(), f));
       },
       "access_token=fake-access&dlink=1&fsids=%5B7%5D&method=filemetas", ""},
      {"quota", "GET", "/api/quota", R"({"errno":0,"total":10,"used":1})",
       [](baidu::Client& c) { return bool(c.quota(Context::background())); }, "access_token=fake-access", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    ScriptedServer server;
    server.json(tc.method, tc.route, tc.answer);
    auto c = clientFor(server.baseURL(), [](auto& s) { s.root = "/r"; });
    EXPECT_TRUE(tc.op(*c));
    auto reqs = server.requests();
    // One request per call: none of these operations first looks at the target or checks the
    // outcome with a second call.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, tc.method);
    EXPECT_EQ(reqs[0].path, tc.route);
    EXPECT_EQ(reqs[0].rawQuery, tc.rawQuery);
    EXPECT_EQ(reqs[0].body, tc.body);
  }
}

TEST(Directories, EnsureAndMkdirAll) {
  {  // existing directory: one listing, nothing else
    ScriptedServer server;
    // The check for "/a" is made by listing its parent, so the answer holds "/a" as an entry. With
    // `isdir` 1 found there, nothing is posted.
    server.json("GET", kFile, listAnswer({entry("/a", 1)}));
    ASSERT_TRUE(clientFor(server.baseURL())->ensureDirectory(Context::background(), "/a"));
    EXPECT_EQ(server.requests().size(), 1u);
  }
  {  // a file in the way
    ScriptedServer server;
    server.json("GET", kFile, listAnswer({entry("/a", 0)}));
    auto st = clientFor(server.baseURL())->ensureDirectory(Context::background(), "a");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "remote path exists and is not a directory: a");
  }
  {  // missing parent: the listing error, wrapped
    ScriptedServer server;
    // A failed listing is passed on and not read as "the directory is missing", so no create
    // request follows. `ensureDirectory` makes one level only; building missing parents is left to
    // `mkdirAll`.
    server.json("GET", kFile, R"({"errno":-9,"request_id":1})");
    auto st = clientFor(server.baseURL())->ensureDirectory(Context::background(), "/x/y");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "check remote directory /x/y: 文件或目录不存在 (code=-9, request_id=1)");
  }
  {  // MkdirAll of a//b/../c ensures /a then /a/c; both missing
    ScriptedServer server;
    server.json("GET", kFile, listAnswer({}));
    server.json("POST", kFile, R"({"errno":0,"fs_id":9,"path":"/x","isdir":1})");
    // The path is cleaned before it is walked: "b/.." cancels out, so "b" is never created. The
    // listings are always empty, which makes each remaining level look missing, and the parent
    // must be created before its child.
    ASSERT_TRUE(clientFor(server.baseURL())->mkdirAll(Context::background(), "a//b/../c"));
    std::vector<std::string> made;
    for (auto& r : server.requests())
      if (r.method == "POST") made.push_back(base::parseQuery(r.body)["path"].at(0));
    // The paths are taken from the requests because the scripted create answer names "/x" whatever
    // was asked.
    EXPECT_EQ(made, (std::vector<std::string>{"/a", "/a/c"}));
  }
  {  // MkdirAll of the root makes no call
    ScriptedServer server;
    auto c = clientFor(server.baseURL());
    ASSERT_TRUE(c->mkdirAll(Context::background(), ""));
    ASSERT_TRUE(c->mkdirAll(Context::background(), "/"));
    EXPECT_TRUE(server.requests().empty());
  }
  {  // a failed create names the caller's path
    ScriptedServer server;
    server.json("GET", kFile, listAnswer({}));
    // The create call is the one that fails here, so the message starts with "create" where a
    // failed listing gives "check". Both repeat the caller's path and keep the service's code.
    server.json("POST", kFile, R"({"errno":-7,"request_id":3})");
    auto st = clientFor(server.baseURL())->ensureDirectory(Context::background(), "/bad");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "create remote directory /bad: 文件名不合法或无权访问 (code=-7, request_id=3)");
  }
}

namespace {
// Each download test has its own server and a 2000-byte file whose content repeats the alphabet,
// so that neighbouring ranges differ: byte 100 is 'w' and byte 101 is 'x'. A range shifted by one
// byte is therefore noticed.
struct DownloadFixture {
  ScriptedServer server;
  std::string content = std::string(2000, 'x');
  DownloadFixture() {
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  }
  // Scripts `count` equal metadata answers for the file with id 7. The link carries a stale token,
  // so a client that forgot to replace it would be seen on the wire. The extra braces around the
  // record make "list" an array of one object; with one pair fewer it would become an object. It
  // uses the server's address, so the server has to exist first.
  void metaAnswers(int count) {
    std::vector<ScriptedAnswer> answers;
    for (int i = 0; i < count; ++i)
      answers.push_back(answer(
          200,
          JSON{{"errno", 0},
               {"list", {{{"fs_id", 7}, {"path", "/f"}, {"dlink", server.baseURL() + "/dl?fid=7&access_token=stale"}}}}}
              .dump()));
    server.script("GET", kMeta, answers);
  }
  // Id and path match the record in `metaAnswers`. The size stays 0, so tests built on this record
  // do not tell the client how long the file is.
  baidu::File file() const {
    baidu::File f;
    f.fsID = 7;
    f.path = "/f";
    return f;
  }
  // A failed read is returned as text, so the comparison in the test fails with the reason in view
  // instead of reading a missing value. The limit of 1 MiB is far above the 2000 bytes of content.
  static std::string readAll(netdrift::base::HTTPResponse& r) {
    auto s = r.readAll(1 << 20);
    return s ? *s : "<error " + s.error().message() + ">";
  }
};
// A 206 with the bytes of `body` from `first` on, of a file of `total` bytes.
ScriptedAnswer partial(std::string body, std::int64_t first, std::int64_t total = 2000) {
  // Built before the body is moved into the answer, since its size is needed here. The last
  // position is inclusive: 10 bytes from 0 give "bytes 0-9/2000".
  const std::string range =
      fmt::format("bytes {}-{}/{}", first, first + static_cast<std::int64_t>(body.size()) - 1, total);
  ScriptedAnswer a = answer(206, std::move(body));
  a.headers = {{"Content-Range", range}};
  return a;
}
}  // namespace

TEST(Download, RangesAndSkipping) {
  struct Case {
    // A length of 0 means up to the end of the file. Offset 100 with length 50 asks for
    // "bytes=100-149", offset 100 with length 0 for "bytes=100-", and both at 0 send no Range
    // header.
    std::int64_t offset, length;
    ScriptedAnswer answer;
    std::string wantRange;  // "" means no Range header
    std::string wantBody;
    std::string wantError;
  };
  // Only its content is used, to write the expected bodies; each case below runs on a fixture of
  // its own. The content is built the same way each time, so slices taken here match.
  DownloadFixture base;
  // A server may answer a range request with 200 and the whole file. The client then skips to the
  // offset itself, as with offset 1000, and reports a failed seek if the body ends first, as with
  // 500 bytes. For an open-ended range the expected end comes from the total in the answer: a
  // total of 2000 means 1999, so 100-149 is refused.
  std::vector<Case> cases = {
      {0, 0, answer(200, base.content), "", base.content, ""},
      {0, 10, partial(base.content.substr(0, 10), 0), "bytes=0-9", base.content.substr(0, 10), ""},
      {100, 50, partial(base.content.substr(100, 50), 100), "bytes=100-149", base.content.substr(100, 50), ""},
      {100, 0, partial(base.content.substr(100), 100), "bytes=100-", base.content.substr(100), ""},
      // A 206 of other bytes than asked for is never handed on as if they were the ones.
      {100, 50, partial(base.content.substr(101, 50), 101), "bytes=100-149", "",
       "download /f: answer holds other bytes than asked for: bytes 101-150 for bytes 100-149"},
      {100, 0, partial(base.content.substr(100, 50), 100), "bytes=100-", "",
       "download /f: answer holds other bytes than asked for: bytes 100-149 for bytes 100-1999"},
      {1000, 0, answer(200, base.content), "bytes=1000-", base.content.substr(1000), ""},
      {1000, 10, answer(200, base.content.substr(0, 500)), "bytes=1000-1009", "",
       "seek download /f to 1000: 连接提前结束"},
      {0, 0, answer(500, " oops \n"), "", "", "download /f: HTTP 500 Internal Server Error: oops"},
  };
  for (auto& tc : cases) {
    DownloadFixture f;
    f.metaAnswers(1);
    f.server.script("GET", "/dl", {tc.answer});
    auto c = clientFor(f.server.baseURL());
    auto body = c->open(Context::background(), f.file(), tc.offset, tc.length);
    auto reqs = f.server.requestsTo("/dl");
    // Also holds for the failing cases: neither an answer with the wrong range nor a 500 is
    // followed by a second try.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Range"), tc.wantRange);
    EXPECT_EQ(reqs[0].header("User-Agent"), "pan.baidu.com");
    // The whole list of values is compared, so a fresh token added beside the stale one would
    // fail.
    EXPECT_EQ(reqs[0].query["access_token"], std::vector<std::string>{"fake-access"});
    if (tc.wantError.empty()) {
      ASSERT_TRUE(body) << body.error().message();
      EXPECT_EQ(DownloadFixture::readAll(**body), tc.wantBody);
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().message(), tc.wantError);
    }
  }
}

TEST(Download, LinkCacheAndRetryWithAFreshLink) {
  {  // two opens, one metadata call
    DownloadFixture f;
    f.metaAnswers(1);
    // A single scripted answer serves both opens. What is under test is that the second open takes
    // its link from the cache and sends no metadata request.
    f.server.script("GET", "/dl", {answer(200, "abc")});
    auto c = clientFor(f.server.baseURL());
    ASSERT_TRUE(c->open(Context::background(), f.file(), 0, 0));
    ASSERT_TRUE(c->open(Context::background(), f.file(), 0, 0));
    EXPECT_EQ(f.server.requestsTo(kMeta).size(), 1u);
    auto meta = f.server.requestsTo(kMeta)[0];
    EXPECT_EQ(meta.query["fsids"].at(0), "[7]");
    EXPECT_EQ(meta.query["dlink"].at(0), "1");
    EXPECT_EQ(meta.query["method"].at(0), "filemetas");
  }
  {  // 403 then 206: one more metadata call
    // A refusal with 403 is taken as a sign that the cached link is no longer good. The client
    // drops it, asks for a new one and repeats the download, all inside one `open`, so the caller
    // sees only the success.
    DownloadFixture f;
    f.metaAnswers(2);
    f.server.script("GET", "/dl", {answer(403, "denied"), partial("abc", 0, 3)});
    auto c = clientFor(f.server.baseURL());
    auto body = c->open(Context::background(), f.file(), 0, 3);
    ASSERT_TRUE(body);
    EXPECT_EQ(DownloadFixture::readAll(**body), "abc");
    EXPECT_EQ(f.server.requestsTo(kMeta).size(), 2u);
  }
  {  // 403 twice: the second answer's error
    // The retry happens once. The 404 to the fresh link ends the call, and the error reported is
    // that of the last answer, not the 403 that set off the retry.
    DownloadFixture f;
    f.metaAnswers(2);
    f.server.script("GET", "/dl", {answer(403, "first"), answer(404, "second")});
    auto body = clientFor(f.server.baseURL())->open(Context::background(), f.file(), 0, 0);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message(), "download /f: HTTP 404 Not Found: second");
  }
  {  // 500 keeps the cache entry
    // A server error says nothing about the link, so `open` fails at once and the link is kept.
    // The next open succeeds with it, still at one metadata request.
    DownloadFixture f;
    f.metaAnswers(1);
    f.server.script("GET", "/dl", {answer(500, "x"), answer(200, "ok")});
    auto c = clientFor(f.server.baseURL());
    EXPECT_FALSE(c->open(Context::background(), f.file(), 0, 0));
    EXPECT_TRUE(c->open(Context::background(), f.file(), 0, 0));
    EXPECT_EQ(f.server.requestsTo(kMeta).size(), 1u);
  }
  {  // errors before any download request
    // The four metadata answers are used up in order by the four opens that get as far as asking.
    // No link comes from any of them, so nothing is cached and each open asks again.
    DownloadFixture f;
    f.server.script("GET", kMeta,
                    {answer(200, R"({"errno":0,"list":[]})"),
                     answer(200, R"({"errno":12,"errmsg":"some files do not exist","list":[]})"),
                     answer(200, R"({"errno":0,"list":[{"fs_id":7}]})"),
                     answer(200, R"({"errno":2,"errmsg":"fsids is invalid"})")});
    auto c = clientFor(f.server.baseURL());
    // A default record has `fsID` 0, which cannot be asked for. It fails before any request and so
    // uses up none of the scripted answers.
    baidu::File root;
    EXPECT_EQ(c->open(Context::background(), root, 0, 0).error().message(), "file has no fs_id");
    // No record of the id: the file the record was of is gone, which asking again cannot mend.
    for (int i = 0; i < 2; ++i) {
      auto gone = c->open(Context::background(), f.file(), 0, 0);
      ASSERT_FALSE(gone);
      EXPECT_EQ(gone.error().message(), "the service no longer holds this version of the file: fs_id 7");
      EXPECT_TRUE(base::is(gone.error(), baidu::errVersionGone()));
    }
    EXPECT_EQ(c->open(Context::background(), f.file(), 0, 0).error().message(), "Baidu returned no download URL");
    auto refused = c->open(Context::background(), f.file(), 0, 0);
    ASSERT_FALSE(refused);
    // Error 2 means the question was refused, which does not show that the file is gone. Taking it
    // for `errVersionGone` would make a caller give up on a version that may still exist.
    EXPECT_FALSE(base::is(refused.error(), baidu::errVersionGone())) << refused.error().message();
    EXPECT_TRUE(f.server.requestsTo("/dl").empty());
  }
}

// Links asked ahead for many files: a hundred ids to a call, only for files without a link, and
// only the records of files asked for are kept.
TEST(Download, LinksAskedAheadAHundredToACall) {
  ScriptedServer server;
  // Makes one metadata answer for the ids `from` to `to`. With `stray` set it also holds a record
  // for 9999, which none of the requests so far named.
  auto records = [&](int from, int to, bool stray) {
    JSON list = JSON::array();
    for (int id = from; id <= to; ++id)
      list.push_back({{"fs_id", id},
                      {"path", "/f" + std::to_string(id)},
                      {"dlink", server.baseURL() + "/dl?fid=" + std::to_string(id)}});
    if (stray) list.push_back({{"fs_id", 9999}, {"path", "/stray"}, {"dlink", server.baseURL() + "/dl?fid=9999"}});
    return answer(200, JSON{{"errno", 0}, {"list", list}}.dump());
  };
  // The three batches take the first three answers. The fourth is there for the stray file alone,
  // which has to be asked for later because its record in the first answer was not kept.
  server.script(
      "GET", kMeta,
      {records(1, 100, true), records(101, 200, false), records(201, 250, false), records(9999, 9999, false)});
  server.script("GET", "/dl", {answer(200, "abc")});
  std::vector<baidu::File> files;
  for (int id = 1; id <= 250; ++id) {
    baidu::File f;
    f.fsID = id;
    f.path = "/f" + std::to_string(id);
    files.push_back(f);
  }
  baidu::File dir;
  dir.fsID = 5000;
  dir.isDir = 1;
  files.push_back(dir);  // a directory has no link to ask
  auto c = clientFor(server.baseURL());
  ASSERT_TRUE(c->prefetchDownloadLinks(Context::background(), files));
  auto meta = server.requestsTo(kMeta);
  ASSERT_EQ(meta.size(), 3u);
  EXPECT_EQ(JSON::parse(meta[0].query["fsids"].at(0)).size(), 100u);
  EXPECT_EQ(JSON::parse(meta[1].query["fsids"].at(0)).front(), 101);
  // 50 and not 51: the directory with id 5000 was left out of the last batch.
  EXPECT_EQ(JSON::parse(meta[2].query["fsids"].at(0)).size(), 50u);

  ASSERT_TRUE(c->prefetchDownloadLinks(Context::background(), files));
  // Index 41 holds id 42, so the "fid" seen at the link shows that each file is matched with its
  // own record and not just with any link held.
  ASSERT_TRUE(c->open(Context::background(), files[41], 0, 0));
  EXPECT_EQ(server.requestsTo("/dl").at(0).query["fid"].at(0), "42");
  EXPECT_EQ(server.requestsTo(kMeta).size(), 3u) << "links held are not asked again, nor at open";
  baidu::File stray;
  stray.fsID = 9999;
  ASSERT_TRUE(c->downloadURL(Context::background(), stray));
  EXPECT_EQ(server.requestsTo(kMeta).size(), 4u) << "a record nobody asked for was not kept";
}

// A link followed ahead (no byte fetched) sends the open straight to the host of the bytes, as
// does an earlier open's redirect; a host of bytes that refuses leads to a fresh link.
TEST(Download, TheHostOfTheBytesIsRememberedAndDroppedWhenItRefuses) {
  // The three expected counts are requests at the link, at the host of the bytes, and for
  // metadata. In the refusal case they are all 2: `resolveDownload` visits the link once, the open
  // gets 403 from the bytes, asks for a new link, follows it again and then reads the bytes.
  struct Case {
    const char* why;
    bool resolveFirst;
    std::vector<ScriptedAnswer> link, bytes;
    int opens;
    size_t wantLink, wantBytes, wantMeta;
  };
  // The Location is relative, so the client must resolve it against the link's address before it
  // can remember or follow it.
  auto redirect = [] { return netdrift::testing::answer(302, "", {{"Location", "/bytes?fid=7"}}); };
  std::vector<Case> cases = {
      {"resolved, then one open: one request at the link, with a range of one byte",
       true,
       {redirect()},
       {answer(200, "abc")},
       1,
       1,
       1,
       1},
      {"no resolve: the second open skips the redirect", false, {redirect()}, {answer(200, "abc")}, 2, 1, 2, 1},
      {"the host of the bytes refuses: a fresh link, followed again",
       true,
       {redirect()},
       {answer(403, "expired"), answer(200, "abc")},
       1,
       2,
       2,
       2},
      {"a link that serves the bytes itself: nothing to remember", true, {answer(200, "abc")}, {}, 1, 2, 0, 1},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    DownloadFixture f;
    // Enough for a link and one replacement. Cases that should not need a second link are held to
    // that by `wantMeta`, not by a lack of answers.
    f.metaAnswers(2);
    f.server.script("GET", "/dl", tc.link);
    if (!tc.bytes.empty()) f.server.script("GET", "/bytes", tc.bytes);
    auto c = clientFor(f.server.baseURL());
    if (tc.resolveFirst) ASSERT_TRUE(c->resolveDownload(Context::background(), f.file()));
    for (int i = 0; i < tc.opens; ++i) {
      auto body = c->open(Context::background(), f.file(), 0, 0);
      ASSERT_TRUE(body) << body.error().message();
      EXPECT_EQ(DownloadFixture::readAll(**body), "abc");
    }
    EXPECT_EQ(f.server.requestsTo("/dl").size(), tc.wantLink);
    EXPECT_EQ(f.server.requestsTo("/bytes").size(), tc.wantBytes);
    EXPECT_EQ(f.server.requestsTo(kMeta).size(), tc.wantMeta);
    // A one-byte range keeps the request small should the link serve the bytes itself. The first
    // request at the link is the one from `resolveDownload`, as that runs before any open.
    if (tc.resolveFirst) EXPECT_EQ(f.server.requestsTo("/dl").at(0).header("Range"), "bytes=0-0");
  }
}

// One link of a directory followed: where the host of its bytes took the link's query as it
// was, the other files' opens go there with their own links' queries, one request each; a
// redirect that rewrote the query tells nothing of the others; an address made so that the
// host refuses, or whose host is gone, leaves the open to its own link, no new link asked.
TEST(Download, OneRedirectFollowedSendsADirectorysOtherFilesToTheSameHost) {
  struct Case {
    const char* why;
    bool ownPaths;   // each link at a path of its own, the redirect changing the host only
    bool sameQuery;  // the redirect keeps the link's query as it was
    std::vector<ScriptedAnswer> bytes;
    bool hostGone;  // the host of the first redirect is gone by the open
    size_t wantLink, wantBytes;
  };
  const std::string body = "abc";
  const std::vector<Case> cases = {
      {"one link path, the host's own path", false, true, {answer(200, body)}, false, 1, 1},
      {"links of their own paths, kept by the host", true, true, {answer(200, body)}, false, 1, 1},
      {"the redirect added a signature of its own", false, false, {answer(200, body)}, false, 2, 1},
      {"the host refuses the address made", false, true, {answer(403, "no"), answer(200, body)}, false, 2, 2},
      {"the host is gone", false, true, {answer(200, body)}, true, 2, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    ScriptedServer links;  // the service's API and its links
    auto host = std::make_unique<ScriptedServer>();
    // Captured by reference in the redirect below, so changing it later sends redirects to another
    // server. The case with the lost host depends on that.
    std::string hostBase = host->baseURL();
    JSON list = JSON::array();
    std::vector<baidu::File> files;
    for (int id : {7, 8}) {
      // With a shared path only the query tells two files apart; with paths of their own the
      // client has to carry the second file's path to the new host as well. "/dl/8" is then what
      // the host must be asked for.
      const std::string linkPath = tc.ownPaths ? "/dl/" + std::to_string(id) : "/dl";
      list.push_back({{"fs_id", id},
                      {"path", "/f" + std::to_string(id)},
                      {"size", 3},
                      {"dlink", links.baseURL() + linkPath + "?fid=" + std::to_string(id)}});
      baidu::File f;
      f.fsID = id;
      f.path = "/f" + std::to_string(id);
      f.size = 3;
      files.push_back(f);
    }
    links.script("GET", kMeta, {answer(200, JSON{{"errno", 0}, {"list", list}}.dump())});
    const std::string bytesPath = tc.ownPaths ? "/dl/8" : "/bytes";
    // The redirect has to be computed for each request, because its Location repeats that
    // request's own query. Adding "&sig=1" stands for a host that needs something the client
    // cannot make up for the other file.
    auto redirect = netdrift::testing::handled([&](netdrift::httpd::Request& req, netdrift::httpd::ResponseWriter& w) {
      const std::string to = tc.ownPaths ? req.path : "/bytes";
      w.setHeader("Location", hostBase + to + "?" + req.rawQuery + (tc.sameQuery ? "" : "&sig=1"));
      w.writeHeader(302);
    });
    for (const char* path : {"/dl", "/dl/7", "/dl/8"}) links.script("GET", path, std::vector<ScriptedAnswer>{redirect});
    host->script("GET", bytesPath, tc.bytes);
    auto c = clientFor(links.baseURL());
    ASSERT_TRUE(c->prefetchDownloadLinks(Context::background(), files));
    ASSERT_TRUE(c->resolveDownloads(Context::background(), files));
    // Sums over all the paths a link can have, so the same expected numbers hold for shared and
    // separate paths.
    auto linkCalls = [&] {
      return links.requestsTo("/dl").size() + links.requestsTo("/dl/7").size() + links.requestsTo("/dl/8").size();
    };
    // Two files were passed in and one link was followed. Everything the client knows about the
    // second file's address must come from this single redirect.
    EXPECT_EQ(linkCalls(), 1u) << "the first file's link followed";
    ScriptedServer* serving = host.get();
    auto moved = std::make_unique<ScriptedServer>();  // listening before the old one goes: another port
    if (tc.hostGone) {
      moved->script("GET", bytesPath, tc.bytes);
      hostBase = moved->baseURL();
      host.reset();
      serving = moved.get();
    }
    // The second file is opened, whose link has not been followed yet. When the address made for
    // it is refused, the count at the host is 2, the refusal and then the arrival through its own
    // link; when the host is gone, the failed connection reaches no server and the count is 1.
    auto opened = c->open(Context::background(), files[1], 0, 0);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(DownloadFixture::readAll(**opened), body);
    EXPECT_EQ(linkCalls(), tc.wantLink);
    auto served = serving->requestsTo(bytesPath);
    EXPECT_EQ(served.size(), tc.wantBytes);
    EXPECT_EQ(links.requestsTo(kMeta).size(), 1u) << "no link asked again";
    // The last request is the one that delivered the bytes. A client that reused the first file's
    // redirect as it was would ask with "fid" 7 and get the wrong file.
    if (!served.empty()) EXPECT_EQ(served.back().query["fid"].at(0), "8") << "the second file's own query";
  }
}

// The service's link is kept as it wrote it: only its query is written anew, sorted, with the
// client's token in place of any token the link carried.
TEST(Download, LinksKeepTheServicesTextWithTheTokenInTheirQuery) {
  // `want` is the link as handed out and `wireQuery` what the server receives. They differ for the
  // fragment, which stays in the link but is not sent. Values are decoded and written anew:
  // "a%20b+c" and "a+b+c" mean the same, and "%7e" becomes "~". Pairs with the same key keep their
  // order, so "b=2&b=1" is not sorted by value.
  struct Case {
    std::string link;  // after the server's base URL
    std::string want;  // the link handed out, after the same base
    std::string wireQuery;
    const char* why;
  } cases[] = {
      {"/dl?fid=7&access_token=stale", "/dl?access_token=fake-access&fid=7", "access_token=fake-access&fid=7",
       "a stale token is replaced"},
      {"/dl", "/dl?access_token=fake-access", "access_token=fake-access", "a link without a query"},
      {"/dl?", "/dl?access_token=fake-access", "access_token=fake-access", "an empty query"},
      {"/dl?sign=b%2Fc%3D&rt=pr&b=2&b=1", "/dl?access_token=fake-access&b=2&b=1&rt=pr&sign=b%2Fc%3D",
       "access_token=fake-access&b=2&b=1&rt=pr&sign=b%2Fc%3D", "keys sorted, values of a key in their order"},
      {"/dl?x=a%20b+c&y=%7e&z=", "/dl?access_token=fake-access&x=a+b+c&y=~&z=",
       "access_token=fake-access&x=a+b+c&y=~&z=", "values are decoded and encoded again in the standard form"},
      {"/dl?bad;pair=1&ok=1", "/dl?access_token=fake-access&ok=1", "access_token=fake-access&ok=1",
       "a pair holding ';' is dropped"},
      {"/dl?k=v#part", "/dl?access_token=fake-access&k=v#part", "access_token=fake-access&k=v",
       "a fragment stays after the query and is never sent"},
      {"/files/../dl?k=v", "/files/../dl?access_token=fake-access&k=v", "access_token=fake-access&k=v",
       "the path is not rewritten"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    DownloadFixture f;
    f.server.script(
        "GET", kMeta,
        {answer(200, JSON{{"errno", 0}, {"list", {{{"fs_id", 7}, {"dlink", f.server.baseURL() + tc.link}}}}}.dump())});
    f.server.script("GET", "/dl", {answer(200, "abc")});
    auto c = clientFor(f.server.baseURL());
    // Handing out the link makes no request to it; the single request counted at the end belongs
    // to `open`, which uses the link already held.
    auto link = c->downloadURL(Context::background(), f.file());
    ASSERT_TRUE(link) << link.error().message();
    EXPECT_EQ(*link, f.server.baseURL() + tc.want);
    auto body = c->open(Context::background(), f.file(), 0, 0);
    ASSERT_TRUE(body) << body.error().message();
    auto reqs = f.server.requestsTo("/dl");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].rawQuery, tc.wireQuery);
  }
}

// The address in the message ends before the "?", so the link's signature and token do not get
// into error texts or logs. A path alone is refused too, as the client does not complete it with a
// host of its own.
TEST(Download, LinksThatAreNotAddressesAreRefused) {
  struct Case {
    std::string link;
    std::string error;
  } cases[] = {
      {"d", R"(parse download URL: parse "d": missing protocol scheme)"},
      {"/dl?fid=7", R"(parse download URL: parse "/dl": missing protocol scheme)"},
      {"https://d.pcs.baidu.com:port/file?sign=s",
       R"(parse download URL: parse "https://d.pcs.baidu.com:port/file": invalid port ":port" after host)"},
      {"https:///file?sign=s", R"(parse download URL: parse "https:///file": missing host)"},
      {"https://d.pcs.baidu.com/a file?sign=s",
       R"(parse download URL: parse "https://d.pcs.baidu.com/a file": invalid character in path)"},
  };
  for (const auto& tc : cases) {
    DownloadFixture f;
    f.server.script("GET", kMeta,
                    {answer(200, JSON{{"errno", 0}, {"list", {{{"fs_id", 7}, {"dlink", tc.link}}}}}.dump())});
    auto link = clientFor(f.server.baseURL())->downloadURL(Context::background(), f.file());
    ASSERT_FALSE(link) << tc.link;
    EXPECT_EQ(link.error().message(), tc.error);
  }
}

// The token rides in the link's query: it goes over https to the service's own domain and to
// the configured endpoints' host (over http only on this machine), and anywhere else the link
// is refused with its host named.
TEST(Download, TheTokenGoesOnlyOverHttpsToTheServicesHosts) {
  // The pattern is held in a string, which is why it goes through `fmt::runtime`: format strings
  // are otherwise checked at compile time.
  const std::string foreign = "refusing a link to {}: the access token goes only to the service's hosts";
  // Hosts are compared without regard to case and with a final dot ignored. The domain must match
  // at a label border: "baidu.com" and names ending in ".baidu.com" pass, while "evilbaidu.com"
  // and a longer name that merely contains the domain do not. The host is judged before the scheme
  // matters for foreign names; for the service's own name, http and ftp are refused.
  struct Case {
    std::string link;
    std::string error;  // "" when the link is taken
  } cases[] = {
      {"https://d.pcs.baidu.com/file?fid=7", ""},
      {"https://PCS.Baidu.COM./file?fid=7", ""},
      {"https://baidu.com/file", ""},
      {"https://evil.example/file?fid=7", fmt::format(fmt::runtime(foreign), "evil.example")},
      {"https://d.pcs.baidu.com.evil.example/file", fmt::format(fmt::runtime(foreign), "d.pcs.baidu.com.evil.example")},
      {"https://evilbaidu.com/file", fmt::format(fmt::runtime(foreign), "evilbaidu.com")},
      {"https://127.0.0.2/file", fmt::format(fmt::runtime(foreign), "127.0.0.2")},
      {"http://d.pcs.baidu.com/file?fid=7",
       "refusing a link to d.pcs.baidu.com over http: the access token goes only over https"},
      {"ftp://d.pcs.baidu.com/file",
       "refusing a link to d.pcs.baidu.com over ftp: the access token goes only over https"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.link);
    DownloadFixture f;
    f.server.script("GET", kMeta,
                    {answer(200, JSON{{"errno", 0}, {"list", {{{"fs_id", 7}, {"dlink", tc.link}}}}}.dump())});
    auto c = clientFor(f.server.baseURL());
    auto link = c->downloadURL(Context::background(), f.file());
    if (tc.error.empty()) {
      ASSERT_TRUE(link) << link.error().message();
      EXPECT_NE(link->find("access_token=fake-access"), std::string::npos) << *link;
      // An accepted link leads to a real host, so the case ends here without opening it.
      continue;
    }
    ASSERT_FALSE(link) << *link;
    EXPECT_EQ(link.error().message(), "download /f: " + tc.error);
    // Asking for the link and opening the file must refuse alike, otherwise the token could still
    // leave through one of the two.
    auto body = c->open(Context::background(), f.file(), 0, 0);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message(), "download /f: " + tc.error);
  }
}

TEST(FileRecord, ListingJSONMatchesTheDocumentEncoder) {
  // The text holds what encoders tend to treat differently: angle brackets, "&", quotes, a line
  // separator, a control character and non-ASCII letters. A negative size covers the sign.
  baidu::File plain;
  plain.fsID = 1;
  plain.path = "/a <b> & \"c\"\u2028";
  plain.serverFilename = "名字\x01";
  plain.size = -3;
  baidu::File linked = plain;
  linked.dlink = "http://x/?a=1&b=2";
  linked.isDir = 1;
  for (const auto& files : std::vector<std::vector<baidu::File>>{{}, {plain}, {plain, linked}}) {
    // Starts as null because an empty set of files is expected to be encoded as null and not as
    // "[]". It becomes an array only when there is something to put in.
    netdrift::base::OrderedJSON doc = nullptr;
    if (!files.empty()) {
      doc = netdrift::base::OrderedJSON::array();
      for (const auto& f : files) doc.push_back(f.toJSON());
    }
    // -1 gives the compact form and 2 the indented one. Both are compared byte for byte, since
    // `encodeFiles` has to match the general encoder in its spacing as well.
    for (int indent : {-1, 2}) {
      EXPECT_EQ(baidu::encodeFiles(files, indent), netdrift::base::encodeJSON(doc, indent))
          << files.size() << " files, indent " << indent;
    }
  }
}

// Both ways of reading get the same bodies and must agree on success, and on the records when both
// succeed. The first body mixes in unknown fields, a key in capitals and a second array after the
// list; 4294967296 is 2^32, too large for a 32-bit field.
TEST(List, AnswerReaderAgreesWithTheDocumentDecoder) {
  // The streaming reader of listing pages must accept and refuse what the record decoder does.
  const char* bodies[] = {
      R"({"errno":0,"list":[{"fs_id":1,"path":"/a","isdir":1,"extra":{"x":[1,2]},"SIZE":5,"dlink":"d"}],"more":[{}]})",
      R"({"errno":0,"list":null})",
      R"({"errno":0})",
      R"({"errno":0,"list":[]})",
      R"({"errno":0,"list":"x"})",
      R"({"errno":0,"list":[1]})",
      R"({"errno":0,"list":[{"fs_id":"1"}]})",
      R"({"errno":0,"list":[{"size":1.5}]})",
      R"({"errno":0,"list":[{"path":{"a":1}}]})",
      R"({"errno":0,"list":[{"isdir":4294967296}]})",
      R"([1,2])",
      R"(not json)",
  };
  for (const char* body : bodies) {
    baidu::ListAnswerReader reader;
    (void)reader.scan(body);
    // `decode` reports on what `scan` has read, so the scan must come first. Its own result is set
    // aside here because only the outcome of `decode` is compared.
    auto streamed = reader.decode();
    auto parsed = netdrift::base::parseJSON(body);
    // Text that is not JSON never reaches the record decoder, so its parse error is carried over
    // as the result. The two sides can then be compared in the same way for each body.
    netdrift::base::Result<std::vector<baidu::File>> viaDocument =
        parsed ? baidu::filesFromListAnswer(*parsed)
               : netdrift::base::Result<std::vector<baidu::File>>(netdrift::base::fail(parsed.error()));
    EXPECT_EQ(bool(streamed), bool(viaDocument)) << body;
    if (streamed && viaDocument) {
      // Comparing the encoded text covers each encoded field of the records at once.
      EXPECT_EQ(baidu::encodeFiles(reader.files(), -1), baidu::encodeFiles(*viaDocument, -1)) << body;
    }
  }
  {
    // A list that is not an array is named so by both.
    const char* body = R"({"errno":0,"list":"x"})";
    baidu::ListAnswerReader reader;
    (void)reader.scan(body);
    auto streamed = reader.decode();
    auto viaDocument = baidu::filesFromListAnswer(*netdrift::base::parseJSON(body));
    ASSERT_FALSE(streamed);
    ASSERT_FALSE(viaDocument);
    EXPECT_EQ(streamed.error().message(), "JSON 字段 list 的类型不对：应为条目数组，实为字符串");
    EXPECT_EQ(viaDocument.error().message(), streamed.error().message());
  }
  baidu::ListAnswerReader reader;
  // The service's error is already known from the scan, without calling `decode`, and the empty
  // list beside it does not hide it. When the answer has an `errmsg`, it is placed after the text
  // for the code.
  auto err = reader.scan(R"({"errno":-9,"errmsg":"gone","request_id":12,"list":[]})");
  EXPECT_EQ(err.text(), "文件或目录不存在：gone (code=-9, request_id=12)");
}
