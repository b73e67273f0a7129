// The service's errors as the user reads them: the number's own words, the batch entry that
// failed, and the request id exactly as the service wrote it.
#include <gtest/gtest.h>

#include <string>

#include "baidu/client.h"
#include "baidu/error_texts.h"
#include "emulator/emulator.h"
#include "support/baidu_client.h"
#include "support/scripted_server.h"

using netdrift::base::Context;
using netdrift::testing::clientFor;
using netdrift::testing::ScriptedServer;
namespace baidu = netdrift::baidu;
namespace base = netdrift::base;
namespace emulator = netdrift::emulator;

// Each row hands a whole answer body to APIError::fromBody and compares the complete text, so the
// words, the punctuation and the trailing code and id are all pinned. The number may arrive as
// "errno" or as "error_code", and a body without a request id prints <nil>.
TEST(ErrorTexts, EveryKnownNumberHasItsWords) {
  struct Case {
    const char* body;
    // When both sides have words, a full-width colon joins them, the program's first. For a number
    // without words, such as 31212, the service's message stands alone, and the general English
    // sentence appears only if there is no message either.
    const char* want;
  } cases[] = {
      {R"({"errno":2,"request_id":1})", "参数错误 (code=2, request_id=1)"},
      {R"({"errno":-6,"request_id":1})", "身份验证失败 (code=-6, request_id=1)"},
      {R"({"errno":-7,"request_id":1})", "文件名不合法或无权访问 (code=-7, request_id=1)"},
      {R"({"errno":-8,"request_id":1})", "目标已存在 (code=-8, request_id=1)"},
      {R"({"errno":-9,"request_id":1})", "文件或目录不存在 (code=-9, request_id=1)"},
      {R"({"errno":12,"request_id":1})", "批量文件操作失败 (code=12, request_id=1)"},
      {R"({"errno":111,"request_id":1})", "访问令牌已过期 (code=111, request_id=1)"},
      {R"({"errno":31034,"request_id":1})", "请求过于频繁，请稍后再试 (code=31034, request_id=1)"},
      {R"({"error_code":42000})", "请求过于频繁，请稍后再试 (code=42000, request_id=<nil>)"},
      {R"({"errno":31066,"request_id":1})", "文件不存在 (code=31066, request_id=1)"},
      {R"({"errno":31190,"request_id":1})", "找不到要创建的文件 (code=31190, request_id=1)"},
      {R"({"errno":31299,"request_id":1})", "第一个分片小于 4 MiB (code=31299, request_id=1)"},
      {R"({"errno":31363,"request_id":1})", "有分片尚未上传，无法创建文件 (code=31363, request_id=1)"},
      {R"({"error_code":31364})", "分片超过账号允许的大小 (code=31364, request_id=<nil>)"},
      // The service's own words follow the program's, whichever key carries them.
      {R"({"errno":-9,"errmsg":"file does not exist","request_id":"5"})",
       "文件或目录不存在：file does not exist (code=-9, request_id=5)"},
      {R"({"error_code":31034,"error_msg":"hit frequency limit"})",
       "请求过于频繁，请稍后再试：hit frequency limit (code=31034, request_id=<nil>)"},
      // A number without words of its own reads as before.
      {R"({"errno":31212,"request_id":1})", "Baidu API request failed (code=31212, request_id=1)"},
      {R"({"error_code":31212,"error_msg":"service unavailable"})",
       "service unavailable (code=31212, request_id=<nil>)"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, so the body is printed to tell which
  // row failed.
  for (const auto& tc : cases) EXPECT_EQ(baidu::APIError::fromBody(tc.body).text(), tc.want) << tc.body;
  // Only a batch entry's missing path is known to be its source.
  EXPECT_EQ(baidu::errorNumberText(-9, true), "源文件不存在");
  // The batch flag leaves -8 with the same words as in the table above, while -9 changes from
  // 文件或目录不存在 to 源文件不存在.
  EXPECT_EQ(baidu::errorNumberText(-8, true), "目标已存在");
}

// The id has to survive as text, not as a number. 170003093983920997 is above 2^53 and odd, so a
// trip through a double would round it to a neighbour; 12.50 would likewise lose its last zero.
TEST(ErrorTexts, RequestIDAsTheServiceWroteIt) {
  struct Case {
    const char* why;
    // It is pasted into the body as raw JSON, so a string row carries its own quotes and null
    // stays a bare word.
    const char* id;  // the JSON value after "request_id":
    const char* want;
  } cases[] = {
      {"an integer a double cannot hold", "170003093983920997", "170003093983920997"},
      {"the largest int64", "9223372036854775807", "9223372036854775807"},
      {"beyond int64, within uint64", "18446744073709551615", "18446744073709551615"},
      {"a negative integer", "-42", "-42"},
      {"a million, not 1e+06", "1000000", "1000000"},
      {"a string, unchanged", R"("346199097945924836")", "346199097945924836"},
      {"a string that looks like a float", R"("1.7e17")", "1.7e17"},
      {"a number in exponent form", "1.7000309398392e17", "1.7000309398392e17"},
      {"a fraction", "12.50", "12.50"},
      {"null", "null", "<nil>"},
  };
  for (const auto& tc : cases) {
    // The id -42 gives {"errno":31212,"request_id":-42}. As 31212 has no words and the body no
    // message, the id is the only part of the text that differs between rows.
    const std::string body = std::string(R"({"errno":31212,"request_id":)") + tc.id + "}";
    const std::string want = std::string("Baidu API request failed (code=31212, request_id=") + tc.want + ")";
    EXPECT_EQ(baidu::APIError::fromBody(body).text(), want) << tc.why;
  }
}

// The same ids through the two readers of real answers: a listing page (read without a
// document tree) and any other call.
TEST(ErrorTexts, RequestIDThroughTheCallPath) {
  struct Case {
    const char* why;
    const char* id;
    const char* want;
  } cases[] = {
      {"an integer", "170003093983920997", "170003093983920997"},
      {"beyond int64", "18446744073709551615", "18446744073709551615"},
      {"exponent form", "1.7000309398392e+17", "1.7000309398392e+17"},
      {"a string", R"("170003093983920997")", "170003093983920997"},
  };
  for (const auto& tc : cases) {
    ScriptedServer server;
    // Neither call below is a batch, so -9 is expected with its general words and not with those
    // for a missing source.
    const std::string body = std::string(R"({"errno":-9,"request_id":)") + tc.id + "}";
    // Both paths answer with the same body, so one expected text serves both readers and a
    // difference between them shows up as a failure.
    server.json("GET", "/rest/2.0/xpan/file", body);
    server.json("GET", "/api/quota", body);
    auto c = clientFor(server.baseURL());
    const std::string want = std::string("文件或目录不存在 (code=-9, request_id=") + tc.want + ")";
    auto listed = c->list(Context::background(), "/d");
    // The result must be a failure before error() is read. ASSERT_FALSE leaves the whole test
    // here, so later rows don't run.
    ASSERT_FALSE(listed) << tc.why;
    EXPECT_EQ(listed.error().message(), want) << tc.why << " (listing)";
    auto quota = c->quota(Context::background());
    ASSERT_FALSE(quota) << tc.why;
    EXPECT_EQ(quota.error().message(), want) << tc.why << " (quota)";
  }
}

// A top-level 12 gives way to the first entry in "info" whose number is not 0: entries 0 and -7
// report -7. The request id still comes from the top level. With an empty, absent or non-list
// "info" the 12 stays, and another top-level number, such as 2, ignores the entries altogether.
TEST(ErrorTexts, BatchReportsTheFailingEntry) {
  struct Case {
    const char* why;
    const char* answer;
    // The number is checked apart from the text because effectiveErrno() must also return the
    // entry's number, not the batch's 12.
    int number;
    const char* want;
  } cases[] = {
      {"the target exists", R"({"errno":12,"info":[{"errno":-8,"path":"/a"}],"request_id":170003093983920997})", -8,
       "目标已存在 (code=-8, request_id=170003093983920997)"},
      {"the source is missing", R"({"errno":12,"info":[{"errno":-9,"path":"/a"}],"request_id":7})", -9,
       "源文件不存在 (code=-9, request_id=7)"},
      {"the first failing entry, past one that went well",
       R"({"errno":12,"info":[{"errno":0,"path":"/a"},{"errno":-7,"path":"/b"}],"request_id":7})", -7,
       "文件名不合法或无权访问 (code=-7, request_id=7)"},
      {"the entry's own words, not the batch's",
       R"({"errno":12,"errmsg":"batch failed","info":[{"errno":-8,"errmsg":"exists"}],"request_id":7})", -8,
       "目标已存在：exists (code=-8, request_id=7)"},
      {"no entry says why", R"({"errno":12,"info":[],"request_id":7})", 12, "批量文件操作失败 (code=12, request_id=7)"},
      {"no info at all", R"({"errno":12,"request_id":7})", 12, "批量文件操作失败 (code=12, request_id=7)"},
      {"an info that is not a list", R"({"errno":12,"info":{"errno":-8},"request_id":7})", 12,
       "批量文件操作失败 (code=12, request_id=7)"},
      {"another failure than the batch's", R"({"errno":2,"info":[{"errno":-8}],"request_id":7})", 2,
       "参数错误 (code=2, request_id=7)"},
  };
  for (const auto& tc : cases) {
    ScriptedServer server;
    server.json("POST", "/rest/2.0/xpan/file", tc.answer);
    auto c = clientFor(server.baseURL());
    auto st = c->move(Context::background(), "/a", "/b");
    ASSERT_FALSE(st) << tc.why;
    EXPECT_EQ(st.error().message(), tc.want) << tc.why;
    // The typed error has to be reachable through the general one; a null here means another kind
    // of error came back, and the check below keeps it from being dereferenced.
    const auto* api = base::as<baidu::APIError>(st.error());
    ASSERT_NE(api, nullptr) << tc.why;
    EXPECT_EQ(api->effectiveErrno(), tc.number) << tc.why;
  }
}

// The emulator fails a batch as the service does (ondup=fail): errno 12 at the top, the
// entry's own number in "info".
TEST(ErrorTexts, BatchEntryNumbersFromTheEmulator) {
  emulator::Emulator emu;
  auto url = emu.start();
  // The URL is dereferenced when the client is built, so a failed start has to end the test here.
  ASSERT_TRUE(url) << url.error().message();
  auto tok = emu.issueTokens();
  auto c = clientFor(*url, [&](netdrift::testing::ClientSetup& s) {
    s.clientID = "demo-app";
    s.secret = "demo-secret";
    s.access = tok.accessToken;
    s.refresh = tok.refreshToken;
  });
  // Both files must exist before the table below is built, because its initialisers make the
  // calls. /none.txt is never seeded, which is what brings about the -9 rows.
  ASSERT_TRUE(emu.seedFile("/a.txt", "a"));
  ASSERT_TRUE(emu.seedFile("/b.txt", "b"));
  const Context ctx = Context::background();
  struct Case {
    const char* why;
    // Holds the outcome of a call already made. The rows are initialised in order against one
    // emulator, so the first mv must fail and leave /a.txt in place, or the cp after it would meet
    // a missing source.
    base::Status st;
    int number;
    // Only the start of the message: it stops at "request_id=" because the id is not fixed by the
    // test.
    const char* text;
  } cases[] = {
      {"mv onto an existing file", c->move(ctx, "/a.txt", "/b.txt"), -8, "目标已存在 (code=-8, request_id="},
      {"cp onto an existing file", c->copy(ctx, "/a.txt", "/b.txt"), -8, "目标已存在 (code=-8, request_id="},
      {"mv of a missing source", c->move(ctx, "/none.txt", "/c.txt"), -9, "源文件不存在 (code=-9, request_id="},
      {"cp of a missing source", c->copy(ctx, "/none.txt", "/c.txt"), -9, "源文件不存在 (code=-9, request_id="},
      {"rm of a missing path", c->deletePath(ctx, "/none.txt"), -9, "源文件不存在 (code=-9, request_id="},
  };
  for (const auto& tc : cases) {
    ASSERT_FALSE(tc.st) << tc.why;
    const auto* api = base::as<baidu::APIError>(tc.st.error());
    ASSERT_NE(api, nullptr) << tc.why << ": " << tc.st.error().message();
    EXPECT_EQ(api->effectiveErrno(), tc.number) << tc.why;
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with the expected text; otherwise it returns npos.
    EXPECT_EQ(tc.st.error().message().rfind(tc.text, 0), 0u) << tc.why << ": " << tc.st.error().message();
  }
}
