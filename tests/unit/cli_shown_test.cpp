// What quota --json and config --show print, for the records they are given.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "cli/app.h"
#include "cli/config_show.h"

namespace netdrift::cli {
namespace {

// Free space is total minus used, held between 0 and the largest 64-bit value, and the percentage
// is cut at that same maximum. Comparing the dumped text also fixes the order of the keys and the
// absence of spaces.
TEST(QuotaJSON, KeysAndValues) {
  struct Case {
    const char* why;
    // In the first row 2199023255552 - 1073741824 leaves 2197949513728 free. In the last,
    // INT64_MAX - INT64_MIN is 2^64 - 1, too large for the type, so free stops at INT64_MAX; the
    // percentage is just past -100 and truncates toward zero to -100.
    std::int64_t total, used;
    const char* want;
  } cases[] = {
      {"an account in use", 2199023255552, 1073741824,
       R"({"total":2199023255552,"used":1073741824,"free":2197949513728,"percent":0})"},
      {"truncated as the text line is", 3, 2, R"({"total":3,"used":2,"free":1,"percent":66})"},
      {"no total", 0, 0, R"({"total":0,"used":0,"free":0,"percent":0})"},
      {"over quota: no free space below 0", 1024, 2048, R"({"total":1024,"used":2048,"free":0,"percent":200})"},
      {"a percentage past 64 bits is cut to the largest", 1, INT64_MAX,
       R"({"total":1,"used":9223372036854775807,"free":0,"percent":9223372036854775807})"},
      {"a difference past 64 bits is cut too", INT64_MAX, INT64_MIN,
       R"({"total":9223372036854775807,"used":-9223372036854775808,"free":9223372036854775807,"percent":-100})"},
  };
  for (const auto& tc : cases) EXPECT_EQ(quotaJSON(baidu::Quota{tc.total, tc.used}).dump(), tc.want) << tc.why;
}

// Checks the listing twice: against the exact expected text, and against every run of four
// characters taken from the three secrets. The second check would still hold the rule if someone
// updated the expected text carelessly.
TEST(ShownConfig, SecretsAreOnlySetOrNot) {
  // Values whose every piece of four is found nowhere else in the output.
  const std::string secret = "Qz7wKp2vLm9xYb4nHd6fJr3tWs8";
  // The table states the lengths of these values (27 for the client secret, 31 for this one, 32
  // for the refresh token), so replacing one means changing its number too.
  const std::string access = "121.Zq8wRt5yUi3oPa1sDf.Gh7jKlXc";
  const std::string refresh = "122.Vb6nMq2wEr4tYu8iOp0aSd.Fg1hJ";
  struct Case {
    const char* why;
    config::Config cfg;
    const char* want;
  } cases[] = {
      {"every value set",
       [&] {
         // A lambda called on the spot, since the record needs statements to build it inside the
         // table. applyDefaults comes last and fills the fields left alone, which is where the
         // redirect_uri, root, user_agent and upload_parts lines come from.
         config::Config c;
         c.clientID = "app-key";
         c.clientSecret = secret;
         c.accessToken = access;
         c.refreshToken = refresh;
         c.expiresAt = *base::Time::parseRFC3339("2027-02-02T06:57:26Z");
         // 8 * 1048576 = 8388608, shown as plain bytes.
         c.partSize = 8 << 20;
         // A base address has a line only when it is set: api_base appears in this case alone, and
         // the unset oauth_base and upload_base have none.
         c.apiBase = "http://127.0.0.1:9";
         c.applyDefaults();
         return c;
       }(),
       "client_id: app-key\n"
       "client_secret: 已设置（长度 27）\n"
       "redirect_uri: http://127.0.0.1:53682/callback\n"
       "access_token: 已设置（长度 31）\n"
       "refresh_token: 已设置（长度 32）\n"
       "expires_at: 2027-02-02T06:57:26Z\n"
       "root: /\n"
       "user_agent: pan.baidu.com\n"
       "upload_parts: 3\n"
       "part_size: 8388608\n"
       "api_base: http://127.0.0.1:9\n"},
      {"before auth: no tokens, no expiry, the automatic part size",
       [&] {
         // The tokens and expiry stay unset and must still get their lines, with words in place of
         // a value, so a reader can tell that auth has not been run.
         config::Config c;
         c.clientID = "app-key";
         c.clientSecret = secret;
         c.root = "/apps/demo";
         c.applyDefaults();
         return c;
       }(),
       "client_id: app-key\n"
       "client_secret: 已设置（长度 27）\n"
       "redirect_uri: http://127.0.0.1:53682/callback\n"
       "access_token: 未设置\n"
       "refresh_token: 未设置\n"
       "expires_at: 未知\n"
       "root: /apps/demo\n"
       "user_agent: pan.baidu.com\n"
       "upload_parts: 3\n"
       "part_size: 0（按会员等级自动）\n"},
      {"a value that would drive the terminal is escaped",
       [&] {
         config::Config c;
         // An escape character and a bell, which a terminal would act on as a title change. They
         // must come out as the visible text \x1b and \x07.
         c.clientID = "key\x1b]0;owned\a";
         c.clientSecret = secret;
         // A raw line break would let a value start a line of its own and pass for another key in
         // the listing.
         c.userAgent = "agent\nsecond line";
         c.applyDefaults();
         return c;
       }(),
       "client_id: key\\x1b]0;owned\\x07\n"
       "client_secret: 已设置（长度 27）\n"
       "redirect_uri: http://127.0.0.1:53682/callback\n"
       "access_token: 未设置\n"
       "refresh_token: 未设置\n"
       "expires_at: 未知\n"
       "root: /\n"
       "user_agent: agent\\nsecond line\n"
       "upload_parts: 3\n"
       "part_size: 0（按会员等级自动）\n"},
  };
  for (const auto& tc : cases) {
    const std::string shown = shownConfig(tc.cfg);
    EXPECT_EQ(shown, tc.want) << tc.why;
    // Not even a part of a secret: a few characters already narrow a guess.
    for (const std::string& s : {secret, access, refresh})
      for (std::size_t at = 0; at + 4 <= s.size(); ++at)
        EXPECT_EQ(shown.find(s.substr(at, 4)), std::string::npos) << tc.why << ": a piece of a secret is shown";
  }
}

}  // namespace
}  // namespace netdrift::cli
