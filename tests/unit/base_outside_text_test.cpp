/*
 * Checks the cleaning of text that comes from elsewhere: secret values are replaced, control
 * characters are made visible and long text is cut. Redaction works by field name or by a list of
 * held secrets, and the limit counts bytes while respecting UTF-8 characters.
 */
#include <gtest/gtest.h>

#include "base/outside_text.h"

using namespace netdrift::base;

TEST(RedactSecrets, ValuesOfSecretFieldsInEveryShape) {
  // A value ends where its surroundings say so: at &, a quote, an escaped quote, a semicolon, a
  // space or an encoded %26. The key's spelling is kept, in upper case too.
  const std::pair<std::string, std::string> cases[] = {
      {"GET /x?access_token=abc.def-1&dir=%2F", "GET /x?access_token=REDACTED&dir=%2F"},
      {"refresh_token=r1&client_secret=s2&code=c3", "refresh_token=REDACTED&client_secret=REDACTED&code=REDACTED"},
      {R"({"access_token": "abc", "expires_in": 5})", R"({"access_token": "REDACTED", "expires_in": 5})"},
      {R"("{\"refresh_token\":\"r1\"}")", R"("{\"refresh_token\":\"REDACTED\"}")"},
      {"redirect=%2Fcb%3Fcode%3Dxyz%26state%3D1", "redirect=%2Fcb%3Fcode%3DREDACTED%26state%3D1"},
      {"ACCESS_TOKEN=abc;", "ACCESS_TOKEN=REDACTED;"},
      {"client_secret: s2 expired", "client_secret: REDACTED expired"},
      // Other words that merely end or start like a key, and keys without a value, stay.
      {"error_code=31045 errcode=1 codes=2 code=", "error_code=31045 errcode=1 codes=2 code="},
      {"no access_token given", "no access_token given"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redactSecrets(in), want) << in;
}

TEST(RedactSecrets, HeldSecretsAnywhereAndInEscapedForm) {
  // The held secret is also found percent-encoded, with / as %2F and + as %2B.
  EXPECT_EQ(redactSecrets("token 12.ab/cd+ef here, 12.ab%2Fcd%2Bef there", {"12.ab/cd+ef"}),
            "token REDACTED here, REDACTED there");
  EXPECT_EQ(redactSecrets("abc abc", {"abc", ""}), "abc abc");  // too short to search for
}

TEST(OutsideText, EscapesControlsAndCutsAtACharacterBoundary) {
  // The literal is split because c would extend the hex escape. The bytes c2 9b are one control
  // character, U+009B, and so give one escape.
  EXPECT_EQ(escapeControls("a\x1b[31mb\r\n\t\x7f\xc2\x9b"
                           "c"),
            "a\\x1b[31mb\\r\\n\\t\\x7f\\u009bc");
  EXPECT_EQ(escapeControlsKeepingLines("one\ntwo\x1b"), "one\ntwo\\x1b");
  EXPECT_EQ(escapeControls("名前 é"), "名前 é");

  EXPECT_EQ(outsideText("short"), "short");
  // "é" is two bytes: a cut at 3 would split the second one.
  EXPECT_EQ(outsideText("ééé", {}, 3), "é …[4 more bytes cut]");
  const std::string cut = outsideText(std::string(5000, 'x'));
  // 5000 bytes less the 3976 reported as cut puts the limit at 1024.
  EXPECT_EQ(cut, std::string(kOutsideTextLimit, 'x') + " …[3976 more bytes cut]");
}
