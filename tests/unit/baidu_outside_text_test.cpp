// What the service says on its way into an error: no secret it echoes, no control character,
// no megabytes of text; and answers too large or not quite UTF-8 read as what they are.
#include <gtest/gtest.h>

#include "support/baidu_client.h"
#include "support/scripted_server.h"

using netdrift::base::Context;
using netdrift::testing::answer;
using netdrift::testing::ScriptedAnswer;
using netdrift::testing::ScriptedServer;
namespace baidu = netdrift::baidu;

namespace {

constexpr const char* kAccess = "access-token-9f8e7d";
constexpr const char* kRefresh = "refresh-token-1a2b3c";
constexpr const char* kSecret = "client-secret-4d5e6f";
const std::string kFile = "/rest/2.0/xpan/file";

// A client holding the three secrets above (or no access token yet).
std::shared_ptr<baidu::Client> clientHolding(const ScriptedServer& server, bool withAccessToken = true) {
  return netdrift::testing::clientFor(server.baseURL(), [&](auto& s) {
    s.secret = kSecret;
    s.access = withAccessToken ? kAccess : "";
    s.refresh = kRefresh;
  });
}

// The last value, the-code-777, is not one the client holds; it occurs only in a scripted message,
// as code=the-code-777. Comparing text with the client's own secrets is therefore not enough to
// pass: the form of the parameter has to give it away.
void expectNoSecret(const std::string& text) {
  for (const char* secret : {kAccess, kRefresh, kSecret, "the-code-777"})
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

}  // namespace

TEST(OutsideText, ServiceAnswersReachErrorsRedactedEscapedAndCut) {
  // The token sits in the middle of a query string, so "&method=list" after it marks where the
  // value ends.
  const std::string echo = std::string("GET ") + kFile + "?access_token=" + kAccess + "&method=list&dir=%2F";
  // Two cases answer with status 200 and fail through errno alone, the other two through the HTTP
  // status; both ways must lead to the same treatment of the text.
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    std::vector<std::string> wanted;  // each must be in the error
    size_t longest;                   // the error's length at most
  } cases[] = {
      {"an error page echoing the request",
       answer(502, "<html>Bad gateway for " + echo + "</html>"),
       {"REDACTED"},
       2048},
      {"a message echoing every secret",
       answer(200, std::string(R"({"errno":2,"errmsg":"token )") + kAccess + " refresh_token=" + kRefresh +
                       R"( client_secret:)" + kSecret + R"( code=the-code-777"})"),
       {"REDACTED", "code=2"},
       2048},
      {"escape sequences in a message",
       answer(200, R"({"errno":2,"errmsg":"bad \u001b[2J\r\nname"})"),
       {"bad \\x1b[2J\\r\\nname"},
       2048},
      {"a body of a megabyte", answer(404, std::string(1 << 20, 'x')), {"more bytes cut"}, 2048},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.script("GET", kFile, {c.answer});
    auto files = clientHolding(server)->list(Context::background(), "/");
    // This has to hold before error() is read. A failed ASSERT leaves the whole test, so the cases
    // after it do not run.
    ASSERT_FALSE(files);
    const std::string text = files.error().message();
    expectNoSecret(text);
    for (const auto& w : c.wanted) EXPECT_NE(text.find(w), std::string::npos) << text;
    EXPECT_LE(text.size(), c.longest);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }
}

TEST(OutsideText, TokenAnswersEchoingTheRequestAreRedacted) {
  // Here the client secret ends the text with no "&" after it. The OAuth error below differs
  // again: its secrets stand in plain prose, with no parameter name before them.
  const std::string echo = std::string("/oauth/2.0/token?grant_type=refresh_token&refresh_token=") + kRefresh +
                           "&client_id=app&client_secret=" + kSecret;
  const std::pair<const char*, ScriptedAnswer> cases[] = {
      {"an OAuth error", answer(400, R"({"error":"invalid_grant","error_description":"refresh token )" +
                                         std::string(kRefresh) + " of " + kSecret + " expired\"}")},
      {"an error page", answer(500, "no route for " + echo)},
  };
  for (const auto& [name, a] : cases) {
    SCOPED_TRACE(name);
    ScriptedServer server;
    // Only the token endpoint is scripted: a client without an access token asks for one before it
    // lists, so the failure of that request is what list returns.
    server.script("GET", "/oauth/2.0/token", {a});
    auto files = clientHolding(server, false)->list(Context::background(), "/");
    ASSERT_FALSE(files);
    expectNoSecret(files.error().message());
    // Finding the marker shows that the service's text was kept and masked; an error that dropped
    // the text altogether would pass the check above but not this one.
    EXPECT_NE(files.error().message().find("REDACTED"), std::string::npos) << files.error().message();
  }
}

TEST(OutsideText, AnAnswerTooLargeSaysSo) {
  ScriptedServer server;
  // A listing of 9.5 MiB: well formed, but past what the client reads of an answer.
  std::string big = R"({"errno":0,"request_id":1,"list":[)";
  while (big.size() < (19u << 19)) big += R"({"fs_id":1,"path":"/a","isdir":0,"size":1},)";
  // The loop stops at the first size of at least 19 * 2^19 = 9,961,472 bytes, above the 8,388,608
  // of 8 MiB. This last entry has no trailing comma and closes the list, so size is the only
  // reason to refuse the answer.
  big += R"({"fs_id":2,"path":"/b","isdir":0,"size":1}]})";
  server.script("GET", kFile, {answer(200, big)});
  auto files = clientHolding(server)->list(Context::background(), "/");
  ASSERT_FALSE(files);
  EXPECT_NE(files.error().message().find("larger than 8 MiB"), std::string::npos) << files.error().message();
}

TEST(OutsideText, InvalidUTF8InANameReadsAsReplacementCharacters) {
  ScriptedServer server;
  // These are ordinary literals because a raw string would keep \xff as four characters instead of
  // one byte. The "." after \xfe also ends that escape, which would otherwise take in any hex
  // digits that follow.
  server.script("GET", kFile,
                {answer(200,
                        "{\"errno\":0,\"request_id\":1,\"list\":[{\"fs_id\":1,\"path\":\"/bad\xff\xfe.txt\","
                        "\"server_filename\":\"bad\xff\xfe.txt\",\"isdir\":0,\"size\":3}]}")});
  auto files = clientHolding(server)->list(Context::background(), "/");
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), 1u);
  // EF BF BD is U+FFFD in UTF-8. Each invalid byte gets its own replacement, so the two bytes ff
  // fe become six, and the valid text around them stays as it was.
  EXPECT_EQ((*files)[0].path, "/bad\xEF\xBF\xBD\xEF\xBF\xBD.txt");
  EXPECT_EQ((*files)[0].name(), "bad\xEF\xBF\xBD\xEF\xBF\xBD.txt");
}
