// The live progress line as a user at a 40-column terminal sees it, for every kind of transfer;
// and, with standard error not a terminal, the lines exactly as scripts have always read them.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/harness.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using netdrift::emulator::FaultKind;
using netdrift::testing::E2E;
using netdrift::testing::E2EOptions;
using netdrift::testing::fault;
using netdrift::testing::pattern;
using netdrift::testing::Process;
using netdrift::testing::ProcessOptions;
using netdrift::testing::ProcessResult;
using netdrift::testing::writeFile;

namespace {

// Also the strict upper bound in the width checks: a drawing may take at most 39 columns. On many
// terminals a character in the last column leaves the cursor about to wrap, and a later "\r" could
// then return to the wrong row.
constexpr unsigned short kColumns = 40;

// The columns a terminal gives `text`: two for the CJK and fullwidth characters these lines hold,
// none for a UTF-8 continuation byte, one for the rest.
size_t columnsOf(std::string_view text) {
  // Worked example: "下载 " is seven bytes but five columns, two for each character and one for the
  // space.
  size_t width = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;
    // A lead byte from 0xE0 up starts a sequence of at least three bytes, so both following bytes
    // must be there before they are read. A sequence cut short at the end of the text falls
    // through and counts as one column.
    if (byte >= 0xE0 && i + 2 < text.size()) {
      // Four payload bits come from the lead byte and six from each of the next two. "…" is E2 80
      // A6, which gives 0x2000 | 0 | 0x26 = 0x2026. That lies below 0x2E80, so it takes one
      // column, while "：" (U+FF1A) takes two.
      const char32_t rune =
          (char32_t(byte & 0x0F) << 12) | (char32_t(text[i + 1] & 0x3F) << 6) | char32_t(text[i + 2] & 0x3F);
      width += (rune >= 0x2E80 && rune <= 0xA4CF) || (rune >= 0xFF00 && rune <= 0xFF60) ? 2 : 1;
      // The index moves on by one byte only; the two continuation bytes are then dropped by the
      // first check of the loop.
      continue;
    }
    ++width;
  }
  return width;
}

// One stretch of output with the control character that came before it. How a piece ended is
// therefore read from `before` of the next piece.
struct Piece {
  char before;  // '\r', '\n', or 0 at the start
  std::string text;
};

// The output cut at every carriage return and line feed.
std::vector<Piece> piecesOf(const std::string& out) {
  // The first piece exists before any input, so pieces.back() is valid from the first character.
  // "\rA\n" becomes {0, ""}, {'\r', "A"}, {'\n', ""}: a closing newline leaves an empty last
  // piece, which the checks for a finished line depend on.
  std::vector<Piece> pieces{{0, ""}};
  for (const char c : out) {
    if (c == '\r' || c == '\n')
      pieces.push_back({c, ""});
    else
      pieces.back().text += c;
  }
  return pieces;
}

// Options for running the binary with a terminal of kColumns as its standard error, in the
// environment of the given E2E, so that it talks to that emulator.
ProcessOptions onTerminal(const E2E& e2e) {
  ProcessOptions opts;
  opts.env = e2e.env();
  opts.stderrTerminalColumns = kColumns;
  return opts;
}

// Puts the binary in front, since runProcess and Process take a whole argument vector, while
// E2E::run is given only the arguments after it.
std::vector<std::string> command(const std::vector<std::string>& args) {
  std::vector<std::string> argv{NETDRIFT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Every drawing of the live line (headed by `label`) begins with "\r", none is wider than the
// terminal's last free column, and the last one shows 100% and is closed by a newline.
void expectLiveLine(const std::string& err, const std::string& label, const std::string& lastHolds) {
  const auto pieces = piecesOf(err);
  // pieces.size() stands for "no drawing found"; the ASSERT_LT after the loop stops on it before
  // `last` is used as an index.
  size_t last = pieces.size(), drawings = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const auto& p = pieces[i];
    // The blanking of the live line, before a finished line is written in its place.
    if (p.before == '\r' && p.text.find_first_not_of(' ') == std::string::npos)
      EXPECT_LT(p.text.size(), kColumns) << "wider than the terminal: blanks";
    // rfind with position 0 is a starts-with test. It passes over the finished lines and
    // summaries, which begin with other words, such as "已上传 " and "完成：".
    if (p.text.rfind(label, 0) != 0) continue;
    EXPECT_LT(columnsOf(p.text), kColumns) << "wider than the terminal: " << p.text;
    EXPECT_EQ(p.before, '\r') << "drawn but not in place: " << p.text;
    last = i;
    ++drawings;
  }
  ASSERT_LT(last, pieces.size()) << "no live line in: " << err;
  EXPECT_GE(drawings, 1u);
  EXPECT_NE(pieces[last].text.find("(100.0%)"), std::string::npos) << pieces[last].text;
  EXPECT_NE(pieces[last].text.find(lastHolds), std::string::npos) << pieces[last].text;
  // The piece after the last drawing carries the character that ended it. For "\r上传 …\n完成：" that
  // piece is {'\n', "完成："}, so the line was closed and not merely drawn over.
  ASSERT_LT(last + 1, pieces.size());
  EXPECT_EQ(pieces[last + 1].before, '\n') << "the line is not finished: " << err;
}

}  // namespace

TEST(E2EProgress, OneLiveLineFittedToAFortyColumnTerminal) {
  E2E e2e;
  // The name alone takes 41 columns, eight for the four CJK characters and 33 for the rest. It
  // cannot fit on the terminal, so the cases that show it expect the "…" of a shortened name.
  const std::string longName = "年度报告-final-version-of-the-archive.bin";
  ASSERT_TRUE(e2e.emu().seedFile("/in/" + longName, pattern(300000, 1)));
  ASSERT_TRUE(e2e.emu().seedFile("/tree/a.txt", "aaa"));
  ASSERT_TRUE(e2e.emu().seedFile("/tree/子目录/b.bin", pattern(70000, 2)));
  ASSERT_TRUE(e2e.emu().seedFile("/tree/子目录/深/c.bin", pattern(5000, 3)));
  const fs::path local = e2e.home() / "local";
  writeFile(local / "file" / longName, pattern(200000, 4));
  writeFile(local / "tree" / "x.txt", "xx");
  writeFile(local / "tree" / "sub" / "y.bin", pattern(90000, 5));
  writeFile(local / "tree" / "sub" / "z.bin", pattern(3000, 6));

  // One command and what its live line must show. Both trees hold three files at different depths,
  // hence "文件 3/3". The cases share one emulator and home, so each writes to a target of its own.
  struct Case {
    const char* why;
    std::vector<std::string> args;
    const char* label;
    const char* lastHolds;  // beside 100%
    const char* after;      // what follows the finished line
  } cases[] = {
      {"download", {"download", "/in/" + longName, (local / "got.bin").string()}, "下载 ", "…", ""},
      {"download -P given anyway",
       {"download", "-P", "/in/" + longName, (local / "got2.bin").string()},
       "下载 ",
       "…",
       ""},
      {"cat over connections, asked", {"cat", "-P", "--connections", "4", "/in/" + longName}, "下载 ", "…", ""},
      {"upload of a file", {"upload", (local / "file" / longName).string(), "/up/" + longName}, "上传 ", "…", "完成："},
      {"upload of a tree", {"upload", (local / "tree").string(), "/up/tree"}, "上传 ", "文件 3/3", "已上传 "},
      {"upload of a tree, several at once",
       {"upload", (local / "tree").string(), "/up/tree2", "--transfers", "3"},
       "上传 ",
       "文件 3/3",
       "完成："},
      {"download -r", {"download", "-r", "/tree", (local / "tree-down").string()}, "下载 ", "文件 3/3", "已下载 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = netdrift::testing::runProcess(command(c.args), onTerminal(e2e));
    ASSERT_EQ(r.status, 0) << r.err;
    expectLiveLine(r.err, c.label, c.lastHolds);
    EXPECT_NE(r.err.find(c.after), std::string::npos) << r.err;
  }
  // The line claiming 100% is not enough: the sizes on disk must match what was seeded, for the
  // single file and for one below a directory with a CJK name.
  EXPECT_TRUE(fs::file_size(local / "got.bin") == 300000);
  EXPECT_TRUE(fs::file_size(local / "tree-down" / "子目录" / "b.bin") == 70000);
}

// Ctrl-C in the middle of a slow transfer: the line is finished at once, then (after a tree's
// summary) the error follows on a line of its own.
TEST(E2EProgress, InterruptFinishesTheLineAtOnce) {
  struct Case {
    const char* why;
    bool upload, tree;
  } cases[] = {
      {"a throttled download", false, false},
      {"a throttled download -r", false, true},
      {"an upload whose part hangs", true, false},
      {"a tree upload whose part hangs", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    E2EOptions options;
    // At 64 KiB per second the 4 MiB file needs about 64 seconds, so the interrupt falls well
    // inside the download.
    options.emulator.rateLimit = 64 * 1024;
    E2E e2e(options);
    ASSERT_TRUE(e2e.emu().seedFile("/slow/slow.bin", pattern(4 << 20, 7)));
    const fs::path local = e2e.home() / "local";
    writeFile(local / "slow.bin", pattern(100000, 8));
    std::vector<std::string> args;
    if (c.upload) {
      // The local file is only 100000 bytes and would be sent too quickly to interrupt. Holding
      // its part for 30 seconds, longer than the 10 seconds waited below, means that a prompt exit
      // can only come from the signal.
      auto hang = fault("superfile2", FaultKind::Delay, 0);
      hang.delay = 30s;
      e2e.emu().addFault(hang);
      args = {"upload", c.tree ? local.string() : (local / "slow.bin").string(), "/up/slow"};
    } else {
      args = c.tree ? std::vector<std::string>{"download", "-r", "/slow", (e2e.home() / "down").string()}
                    : std::vector<std::string>{"download", "/slow/slow.bin", (e2e.home() / "got.bin").string()};
    }
    // Process is used here instead of runProcess because the signal has to be sent while the
    // command is still running.
    Process p(command(args), onTerminal(e2e));
    const std::string label = c.upload ? "上传 " : "下载 ";
    // Waiting for the first drawing ensures there is a live line to finish when the signal
    // arrives.
    ASSERT_TRUE(p.waitForError("\r" + label)) << p.errorSoFar();
    const auto start = std::chrono::steady_clock::now();
    p.signal(SIGINT);
    auto r = p.wait(10s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // An ordinary exit status shows that the command handled the signal and ended by itself.
    EXPECT_EQ(r.status, 1);
    const size_t error = r.err.find("错误: ");
    ASSERT_NE(error, std::string::npos) << r.err;
    // Guards the index error - 1 on the next line, which would wrap around if the message stood at
    // the very start.
    ASSERT_GT(error, 0u);
    EXPECT_EQ(r.err[error - 1], '\n') << "the error line is not on a line of its own: " << r.err;
    // Only the output before the error is cut up. It ends in a newline, so there is always a piece
    // after the last drawing when the line was closed.
    const auto pieces = piecesOf(r.err.substr(0, error));
    size_t last = pieces.size();
    for (size_t i = 0; i < pieces.size(); ++i) {
      // Pieces that follow a newline, such as a tree's summary, are not redrawn in place and may
      // be wider than the terminal.
      if (pieces[i].before != '\r') continue;
      EXPECT_LT(columnsOf(pieces[i].text), kColumns) << pieces[i].text;
      if (pieces[i].text.rfind(label, 0) == 0) last = i;
    }
    // Fails both when no drawing was found, as `last` is then still pieces.size(), and when
    // nothing follows the last one.
    ASSERT_LT(last + 1, pieces.size()) << r.err;
    EXPECT_EQ(pieces[last + 1].before, '\n') << "the line is not finished: " << r.err;
    if (c.tree) EXPECT_EQ(pieces[last + 1].text.rfind("完成：", 0), 0u) << r.err;
  }
}

// Standard error not a terminal: nothing is redrawn, and the lines are those scripts know.
TEST(E2EProgress, OffATerminalTheLinesStayAsTheyWere) {
  E2E e2e;
  ASSERT_TRUE(e2e.emu().seedFile("/r/a.txt", "aaa"));
  ASSERT_TRUE(e2e.emu().seedFile("/r/d/b.txt", "bb"));
  const fs::path local = e2e.home() / "local";
  writeFile(local / "one.txt", "abc");
  writeFile(local / "tree" / "t.txt", "tt");
  // Shared by the single-file case only: "abc" is three bytes and no directory is handled. The
  // tree cases count their root, so the tree holding just t.txt reports one directory and /r with
  // its subdirectory d reports two.
  const std::string uploadSummary = "完成：成功上传 1 个文件（3 B），处理 0 个目录，跳过 0 项，失败 0 个文件\n";
  struct Case {
    const char* why;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"upload of a file",
       {"upload", (local / "one.txt").string(), "/u/one.txt"},
       "\r上传 one.txt: 0/3 bytes (0%)\r上传 one.txt: 3/3 bytes (100%)\n" + uploadSummary},
      {"upload of a tree",
       {"upload", (local / "tree").string(), "/u/tree"},
       "\r上传 t.txt: 0/2 bytes (0%)\r上传 t.txt: 2/2 bytes (100%)\n"
       "完成：成功上传 1 个文件（2 B），处理 1 个目录，跳过 0 项，失败 0 个文件\n"},
      {"upload of a tree, several at once",
       {"upload", (local / "tree").string(), "/u/tree2", "--transfers", "2"},
       "已上传 t.txt (2 B)\n完成：成功上传 1 个文件（2 B），处理 1 个目录，跳过 0 项，失败 0 个文件\n"},
      {"download", {"download", "/r/a.txt", (local / "a.txt").string()}, ""},
      {"cat", {"cat", "/r/a.txt"}, ""},
      {"download -r",
       {"download", "-r", "/r", (local / "down").string()},
       "已下载 a.txt (3 B)\n已下载 d/b.txt (2 B)\n"
       "完成：成功下载 2 个文件（5 B），处理 2 个目录，跳过 0 项，失败 0 个文件\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = e2e.run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    // The whole of standard error is compared, so an extra redraw, a changed order of files or a
    // different count fails the case.
    EXPECT_EQ(r.err, c.want);
  }

  // Asked for, a download's line comes once, in its last state.
  for (const char* flag : {"--progress", "-P"}) {
    SCOPED_TRACE(flag);
    auto r = e2e.run({"download", flag, "/r/a.txt", (local / "p.txt").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the start of the line is fixed; what follows the percentage is left open.
    EXPECT_EQ(r.err.rfind("\r下载 3 B / 3 B (100.0%) ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\r'), 1) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    auto cat = e2e.run({"cat", flag, "/r/a.txt"});
    ASSERT_EQ(cat.status, 0) << cat.err;
    // The progress goes to standard error, so the output of cat stays exactly the file's bytes,
    // fit for a pipe.
    EXPECT_EQ(cat.out, "aaa");
    EXPECT_EQ(cat.err.rfind("\r下载 3 B / 3 B (100.0%) ", 0), 0u) << cat.err;
  }
}
