// Names and messages from the service are data, not instructions for the user's terminal.
#include <gtest/gtest.h>

#include "e2e/harness.h"

using netdrift::testing::E2E;

TEST(E2ETerminal, LsShowsControlCharactersAsQuestionMarksOnATerminalOnly) {
  E2E e2e;
  ASSERT_TRUE(e2e.emu().seedFile("/clear\x1b[2Jscreen.txt", "x"));
  ASSERT_TRUE(e2e.emu().seedFile("/two\nlines.txt", "y"));
  // The literal is split because a hex escape takes every hex digit after it, so "\x9b31" would be
  // read as one escape; C2 9B is UTF-8 for the control character U+009B.
  ASSERT_TRUE(
      e2e.emu().seedFile("/c1\xc2\x9b"
                         "31m.txt",
                         "z"));

  auto shown = e2e.runOnTerminal({"ls", "/"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find(" clear?[2Jscreen.txt\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find(" two?lines.txt\n"), std::string::npos) << shown.out;
  // One question mark stands for the two bytes C2 9B, so replacement goes by character, not by
  // byte.
  EXPECT_NE(shown.out.find(" c1?31m.txt\n"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find('\x1b'), std::string::npos);

  // A pipe gets the names as they are, for scripts; JSON escapes them itself.
  auto piped = e2e.run({"ls", "/"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_NE(piped.out.find(" clear\x1b[2Jscreen.txt\n"), std::string::npos);
  auto json = e2e.runOnTerminal({"ls", "--json", "/"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find(R"("server_filename": "clear\u001b[2Jscreen.txt")"), std::string::npos) << json.out;
}

// The path was never seeded, so cat fails and its error line repeats the name; run rather than
// runOnTerminal shows that errors are escaped without a terminal too.
TEST(E2ETerminal, ErrorLinesEscapeControlCharacters) {
  E2E e2e;
  auto r = e2e.run({"cat", "/missing\x1b]0;owned\x07\rname"});
  ASSERT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
  // The doubled backslashes match visible text: ESC becomes the four characters \x1b, the carriage
  // return the two characters \r.
  EXPECT_NE(r.err.find("/missing\\x1b]0;owned\\x07\\rname"), std::string::npos) << r.err;
}
