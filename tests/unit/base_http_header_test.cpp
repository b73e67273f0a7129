/*
 * Hands raw HTTP answer headers to parseHeaderBlock and checks what it makes of them. One table
 * holds blocks that must parse, with the status, the status line, the fields and the two verdicts
 * that follow from them; the other holds blocks that must be refused. A row needs no network and
 * shares no state with its neighbours, and its why text is printed when a check on it fails.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/http_header.h"

namespace netdrift::base {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(HeaderBlock, ReadsStatusAndFields) {
  struct Case {
    const char* why;
    std::string in;
    int status;
    // The code and phrase without the protocol version and without outer spaces: "HTTP/1.1 503
    // Busy Now " gives "503 Busy Now".
    std::string statusLine;
    // Compared as a vector of pairs, so arrival order, duplicates and the letter case of names all
    // count.
    Fields fields;
    // Needs both a 3xx status and a Location that is not empty after trimming; the name is matched
    // without case, as the "location: /x" row shows.
    bool redirects;
    // Not simply the opposite of redirects: for status 100 both are false, since an interim answer
    // leads nowhere and another answer is still to come.
    bool final;
  };
  // In the folded row " \t second " is trimmed and joined to "first" with one space. The "\t" line
  // after it is folded too: it adds nothing, and it does not end the block as a truly empty line
  // would.
  const Case cases[] = {
      {"a plain answer",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
       200,
       "200 OK",
       {{"Content-Length", "5"}},
       false,
       true},
      {"the service's own phrase is kept", "HTTP/1.1 503 Busy Now \r\n\r\n", 503, "503 Busy Now", {}, false, true},
      {"a missing phrase takes the standard one", "HTTP/2 404\r\n\r\n", 404, "404 Not Found", {}, false, true},
      {"an unknown code without a phrase", "HTTP/1.1 599\r\n\r\n", 599, "599", {}, false, true},
      {"an empty phrase after the code", "HTTP/1.1 502 \r\n\r\n", 502, "502 Bad Gateway", {}, false, true},
      {"digits up to the first other character", "HTTP/1.1 200OK\r\n\r\n", 200, "200 OK", {}, false, true},
      {"bare newlines end lines too", "HTTP/1.1 200 OK\nA: 1\n\n", 200, "200 OK", {{"A", "1"}}, false, true},
      {"names and values are trimmed, a colon inside a value stays",
       "HTTP/1.1 200 OK\r\n  X-Y :  a: b  \r\n\r\n",
       200,
       "200 OK",
       {{"X-Y", "a: b"}},
       false,
       true},
      {"a repeated field is kept twice, in order",
       "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nA: 3\r\n\r\n",
       200,
       "200 OK",
       {{"A", "1"}, {"B", "2"}, {"A", "3"}},
       false,
       true},
      {"a folded line joins the field before with one space",
       "HTTP/1.1 200 OK\r\nX: first\r\n \t second \r\n\t\r\n\r\n",
       200,
       "200 OK",
       {{"X", "first second"}},
       false,
       true},
      {"a folded line before any field is an ordinary line",
       "HTTP/1.1 200 OK\r\n Y: z\r\n\r\n",
       200,
       "200 OK",
       {{"Y", "z"}},
       false,
       true},
      {"a line without a colon is skipped",
       "HTTP/1.1 200 OK\r\ngarbage\r\nA: 1\r\n\r\n",
       200,
       "200 OK",
       {{"A", "1"}},
       false,
       true},
      {"an empty value is a value", "HTTP/1.1 200 OK\r\nA:\r\n\r\n", 200, "200 OK", {{"A", ""}}, false, true},
      {"the block ends at its empty line",
       "HTTP/1.1 200 OK\r\nA: 1\r\n\r\nB: 2\r\n",
       200,
       "200 OK",
       {{"A", "1"}},
       false,
       true},
      {"without an empty line the bytes end the block",
       "HTTP/1.1 200 OK\r\nA: 1",
       200,
       "200 OK",
       {{"A", "1"}},
       false,
       true},
      {"an interim answer is not the final one",
       "HTTP/1.1 100 Continue\r\n\r\n",
       100,
       "100 Continue",
       {},
       false,
       false},
      {"a redirect with a place to go is followed",
       "HTTP/1.1 302 Found\r\nlocation: /x\r\n\r\n",
       302,
       "302 Found",
       {{"location", "/x"}},
       true,
       false},
      {"a redirect without a Location is the answer",
       "HTTP/1.1 302 Found\r\nLocation:  \r\n\r\n",
       302,
       "302 Found",
       {{"Location", ""}},
       false,
       true},
      {"a Location outside 3xx is only a field",
       "HTTP/1.1 201 Created\r\nLocation: /new\r\n\r\n",
       201,
       "201 Created",
       {{"Location", "/new"}},
       false,
       true},
      {"a later status line starts afresh",
       "HTTP/1.1 100 Continue\r\nA: 1\r\nHTTP/1.1 200 OK\r\nB: 2\r\n\r\n",
       200,
       "200 OK",
       {{"B", "2"}},
       false,
       true},
      {"lines before the status line are dropped",
       "Stray: 1\r\nHTTP/1.1 204 No Content\r\n\r\n",
       204,
       "204 No Content",
       {},
       false,
       true},
  };
  for (const auto& c : cases) {
    auto b = parseHeaderBlock(c.in);
    // An assertion, because b is dereferenced below; a refused row therefore ends the test, while
    // the EXPECT checks let the remaining rows run.
    ASSERT_TRUE(b) << c.why << ": " << b.error().message();
    EXPECT_EQ(b->status, c.status) << c.why;
    EXPECT_EQ(b->statusLine, c.statusLine) << c.why;
    EXPECT_EQ(b->fields, c.fields) << c.why;
    EXPECT_EQ(b->redirects, c.redirects) << c.why;
    EXPECT_EQ(b->isFinal(), c.final) << c.why;
  }
}

// A block that is refused is passed over: the transfer waits for one that reads.
TEST(HeaderBlock, RefusesBlocksWithoutAStatus) {
  struct Case {
    const char* why;
    std::string in;
  };
  // The row of twenty digits does not fit in 64 bits, so the number must be refused and not wrap
  // round to some status. In the last row the empty line has already ended the block, so the
  // status line behind it does not count.
  const Case cases[] = {
      {"nothing", ""},
      {"an empty line only", "\r\n"},
      {"fields without a status line", "A: 1\r\n\r\n"},
      {"a status line ended before its code", "HTTP/1.1\r\n\r\n"},
      {"a code that is not a number", "HTTP/1.1 OK 200\r\n\r\n"},
      {"two spaces before the code", "HTTP/1.1  200 OK\r\n\r\n"},
      {"more digits than any status has", "HTTP/1.1 99999999999999999999 Big\r\n\r\n"},
      {"the status line after the empty line", "A: 1\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"},
  };
  // Only the refusal is checked; the wording of the error is left open.
  for (const auto& c : cases) EXPECT_FALSE(parseHeaderBlock(c.in)) << c.why;
}

}  // namespace
}  // namespace netdrift::base
