// Completion of remote paths against the emulator: the hidden command that the scripts call,
// and each shell running its generated script the way it does at the keyboard.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "e2e/harness.h"

using netdrift::emulator::FaultKind;
using netdrift::testing::E2E;
using netdrift::testing::E2EOptions;
using netdrift::testing::fault;
using netdrift::testing::ProcessOptions;
using netdrift::testing::ProcessResult;
using netdrift::testing::runProcess;
using netdrift::testing::statusFault;

namespace fs = std::filesystem;

namespace {

// Each test builds an E2E harness, fills its emulator with seedTree and reads completions in one
// of two ways. The first tests run the hidden command directly; the shell tests save the generated
// script with saveScript, source it in a real shell under shellEnv and ask that shell to complete
// a line. Expected candidates are compared as exact text, so the names in seedTree are shared by
// all the case tables: a new entry at the root, for instance, changes what an empty word must give
// in the direct, bash and fish tests.
constexpr const char* kHidden = "__complete-remote";

// The assertions need a function that returns void, and a failed one leaves only this helper: the
// calling test runs on with a partly filled tree, so later mismatches may be mere consequences of
// the first failure.
void seedTree(E2E& e2e) {
  ASSERT_TRUE(e2e.emu().seedFile("/docs/a.txt", "a"));
  ASSERT_TRUE(e2e.emu().seedFile("/docs/.profile", "p"));
  ASSERT_TRUE(e2e.emu().seedFile("/docs/notes/n.txt", "n"));
  ASSERT_TRUE(e2e.emu().seedFile("/my file.txt", "m"));
  ASSERT_TRUE(e2e.emu().mkdir("/my dir"));
  ASSERT_TRUE(e2e.emu().seedFile("/照片/海边 2024.jpg", "j"));
  // A name that a shell would take for a pattern of local paths ("/tmp").
  ASSERT_TRUE(e2e.emu().mkdir("/[t]mp"));
}

// Returns the first executable match in a fixed list of directories, without consulting PATH. An
// empty result means the shell is not installed, which the fish and zsh tests turn into a skip.
std::string findShell(const std::string& name) {
  for (const char* d : {"/usr/bin/", "/bin/", "/usr/local/bin/"})
    if (::access((d + name).c_str(), X_OK) == 0) return d + name;
  return "";
}

// The environment of a shell at the keyboard: the program on PATH, the harness's home.
std::map<std::string, std::string> shellEnv(const E2E& e2e) {
  auto env = e2e.env();
  // The scripts call netdrift by name, so the directory of the binary under test goes in front; an
  // installed copy further along PATH would otherwise answer instead.
  env["PATH"] = fs::path(NETDRIFT_BINARY).parent_path().string() + ":" + env["PATH"];
  return env;
}

std::string saveScript(E2E& e2e, const std::string& shell) {
  // The script comes from the program itself, so the shell tests cover what a user would install.
  // The check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
  auto r = e2e.run({"completion", shell});
  EXPECT_EQ(r.status, 0) << r.err;
  fs::path path = e2e.home() / ("netdrift." + shell);
  // The stream is a temporary that closes at the end of this statement, so the script is complete
  // on disk before a shell sources the returned path.
  std::ofstream(path) << r.out;
  return path.string();
}

// Inside single quotes of bash.
std::string shellQuoted(const std::string& s) {
  // A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'. An empty string becomes '', which
  // still counts as a word and so keeps the empty last word of a COMP_WORDS list.
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

TEST(E2ECompleteRemote, ListsTheDirectoryOfThePrefix) {
  E2E e2e;
  seedTree(e2e);
  struct Case {
    std::string prefix;
    std::string want;
    const char* why;
  };
  // Directories come before files, each group in byte order: "[" sorts before "d", and the CJK
  // name follows the ASCII ones. /my dir/ therefore precedes /my file.txt by kind, not by
  // spelling.
  const Case cases[] = {
      {"/", "/[t]mp/\n/docs/\n/my dir/\n/照片/\n/my file.txt\n", "the root, directories marked"},
      {"", "/[t]mp/\n/docs/\n/my dir/\n/照片/\n/my file.txt\n", "an empty word starts at the root"},
      {"/d", "/docs/\n", "a prefix of a name"},
      {"/docs", "/docs/\n", "a directory's own name completes to it"},
      {"/docs/", "/docs/notes/\n/docs/a.txt\n", "a directory's entries, without the dotted one"},
      {"/docs/.", "/docs/.profile\n", "a dotted name when a dot is typed"},
      {"/my ", "/my dir/\n/my file.txt\n", "names with a space"},
      {"/照", "/照片/\n", "CJK names"},
      {"/照片/海", "/照片/海边 2024.jpg\n", "CJK and a space below a CJK directory"},
      {"docs/n", "docs/notes/\n", "a path without the leading slash keeps its form"},
      {"/docs/x", "", "no name continues the prefix"},
      {"/missing/", "", "a directory that is not there"},
      {"/docs/a.txt/", "", "a file is no directory"},
  };
  for (const auto& c : cases) {
    // Everything after "--" is an argument and not a flag. The prefix is passed even when it is
    // empty, which is the case of Tab pressed on a blank word.
    auto r = e2e.run({kHidden, "--", c.prefix});
    EXPECT_EQ(r.status, 0) << c.why << ": " << r.err;
    EXPECT_EQ(r.out, c.want) << c.why;
    EXPECT_EQ(r.err, "") << c.why;
  }
}

TEST(E2ECompleteRemote, HonoursTheConfigFlag) {
  E2E e2e;
  seedTree(e2e);
  fs::path elsewhere = e2e.home() / "other.json";
  // Moving the file away leaves nothing at the default path. The first run proves that, so the
  // candidates of the later runs can only come from the file named by --config.
  fs::rename(e2e.configPath(), elsewhere);
  auto none = e2e.run({kHidden, "--", "/d"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "");
  // The flag must work both before the subcommand and after it, as users type it in either place.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--config", elsewhere.string(), kHidden, "--", "/d"},
        std::vector<std::string>{kHidden, "--config", elsewhere.string(), "--", "/d"}}) {
    auto r = e2e.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "/docs/\n");
    EXPECT_EQ(r.err, "");
  }
}

// Whatever fails, the shell gets no candidate, no text and no token, and nothing is spent.
TEST(E2ECompleteRemote, FailuresGiveNothing) {
  struct Case {
    const char* why;
    // Runs after seedTree, because the faults and the damaged configurations should hit the
    // completion and not the setup.
    std::function<void(E2E&)> arrange;
    // Expiry has to be chosen when the harness is built, so it is a field here and not part of
    // arrange.
    bool expired = false;
  };
  const Case cases[] = {
      {"no configuration", [](E2E& e) { fs::remove(e.configPath()); }},
      {"a configuration without tokens", [](E2E& e) { e.writeConfig({}); }},
      {"a configuration that does not parse", [](E2E& e) { netdrift::testing::writeFile(e.configPath(), "{"); }},
      {"the service fails the listing", [](E2E& e) { e.emu().addFault(statusFault("list", 500, "", 0)); }},
      {"the access token is refused", [](E2E& e) { e.emu().addFault(fault("list", FaultKind::InvalidToken, 0)); }},
      {"an expired access token is not renewed", [](E2E&) {}, true},
  };
  for (const auto& c : cases) {
    E2EOptions options;
    options.expiredAccessToken = c.expired;
    // A harness for each case, since arrange leaves faults or a changed configuration behind that
    // would leak into the next one.
    E2E e2e(options);
    seedTree(e2e);
    c.arrange(e2e);
    // Taken after arrange, so the later comparison shows only what the completion did. An absent
    // file reads as an empty string, which also catches a completion that creates one.
    const std::string before = fs::exists(e2e.configPath()) ? e2e.readConfig() : "";
    auto r = e2e.run({kHidden, "--", "/d"});
    EXPECT_EQ(r.status, 0) << c.why;
    EXPECT_EQ(r.out, "") << c.why;
    EXPECT_EQ(r.err, "") << c.why;
    // Searching for an empty string succeeds at position 0, so without this guard a harness with
    // no access token would fail the check.
    if (!e2e.tokens.accessToken.empty()) {
      EXPECT_EQ(r.out.find(e2e.tokens.accessToken), std::string::npos) << c.why;
      EXPECT_EQ(r.err.find(e2e.tokens.refreshToken), std::string::npos) << c.why;
    }
    // The refresh token works once: a completion never spends it.
    EXPECT_EQ(fs::exists(e2e.configPath()) ? e2e.readConfig() : "", before) << c.why;
    // An unchanged file does not show whether the service has seen the refresh token. An ordinary
    // command does renew, so its success proves that the stored pair is still accepted.
    if (c.expired) {
      auto later = e2e.run({"ls", "/"});
      EXPECT_EQ(later.status, 0) << "the pair still renews: " << later.err;
    }
  }
}

TEST(E2ECompleteRemote, ASlowServiceGivesNothingWithinTheLimit) {
  E2E e2e;
  seedTree(e2e);
  e2e.emu().setLatency(std::chrono::seconds(20));
  // A monotonic clock, so that a change of the system time during the run cannot distort the
  // measurement.
  const auto start = std::chrono::steady_clock::now();
  auto r = e2e.run({kHidden, "--", "/d"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // The limit is 2 s; the answer would take 20.
  EXPECT_LT(took, std::chrono::seconds(8));
  e2e.emu().setLatency(std::chrono::milliseconds(0));
}

// bash: COMP_WORDS and COMP_CWORD as bash sets them (the words as typed, quotes and
// backslashes still in), then the candidates that the function leaves in COMPREPLY.
TEST(E2ECompleteRemote, BashScriptCompletesRemoteAndLocalPaths) {
  E2E e2e;
  seedTree(e2e);
  std::string script = saveScript(e2e, "bash");
  fs::create_directories(e2e.home() / "local" / "sub");
  std::ofstream(e2e.home() / "local" / "file.txt") << "x";
  fs::path other = e2e.home() / "other.json";
  // The default configuration stays valid beside the copy. The case with none.json therefore gives
  // nothing only if the script passes --config on; falling back to the default file would offer
  // /docs/.
  fs::copy_file(e2e.configPath(), other);
  struct Case {
    std::vector<std::string> words;  // the last one is completed
    std::string want;                // COMPREPLY, one per line
    const char* why;
  };
  const Case cases[] = {
      {{"netdrift", "ls", "/d"}, "/docs/\n", "ls"},
      {{"netdrift", "ls", ""}, "/[t]mp/\n/docs/\n/my dir/\n/照片/\n/my file.txt\n", "an empty word"},
      {{"netdrift", "cat", "/["}, "/[t]mp/\n", "a name is no pattern"},
      {{"netdrift", "stat", "/docs/"}, "/docs/notes/\n/docs/a.txt\n", "stat"},
      {{"netdrift", "cat", "/my\\ f"}, "/my file.txt\n", "a space typed with a backslash"},
      {{"netdrift", "rm", "'/my f"}, "/my file.txt\n", "a space inside an open single quote"},
      {{"netdrift", "rm", "-r", "\"/my d"}, "/my dir/\n", "after a flag, inside double quotes"},
      {{"netdrift", "mkdir", "/照片/"}, "/照片/海边 2024.jpg\n", "CJK"},
      {{"netdrift", "mv", "/docs/a.txt", "/my"}, "/my dir/\n/my file.txt\n", "mv's target"},
      {{"netdrift", "cp", "/d"}, "/docs/\n", "cp"},
      {{"netdrift", "download", "/docs/a"}, "/docs/a.txt\n", "download's source is remote"},
      {{"netdrift", "download", "/docs/a.txt", "local/f"}, "local/file.txt\n", "download's target is local"},
      {{"netdrift", "download", "-r", "--exclude", "x", "/d"}, "/docs/\n", "flag values are no arguments"},
      {{"netdrift", "upload", "local/f"}, "local/file.txt\n", "upload's source is local"},
      {{"netdrift", "upload", "local/file.txt", "/d"}, "/docs/\n", "upload's target is remote"},
      {{"netdrift", "--config", other.string(), "ls", "/d"}, "/docs/\n", "--config of the line"},
      {{"netdrift", "--config", "~/other.json", "ls", "/d"}, "/docs/\n", "--config below the home directory"},
      {{"netdrift", "ls", "--config", "=", other.string(), "/d"}, "/docs/\n", "--config=FILE as bash splits it"},
      {{"netdrift", "--config", (e2e.home() / "none.json").string(), "ls", "/d"}, "", "a --config that is missing"},
      {{"netdrift", "ls", "/nothing"}, "", "no candidate"},
  };
  for (const auto& c : cases) {
    std::string words;
    for (const auto& w : c.words) words += shellQuoted(w) + " ";
    // The driver does what bash does on Tab: it fills the two variables and calls the function.
    // COMP_CWORD counts from zero, so three words give 2, the last one. The cd makes local/f
    // resolve below the harness's home. The length test is needed because printf with no arguments
    // would still print an empty line.
    std::string driver = "source " + shellQuoted(script) + "\ncd " + shellQuoted(e2e.home().string()) +
                         "\nCOMP_WORDS=(" + words + ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n_netdrift\n" +
                         "[ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    ProcessOptions opts;
    opts.env = shellEnv(e2e);
    auto r = runProcess({"/bin/bash", "-c", driver}, opts);
    EXPECT_EQ(r.status, 0) << c.why << ": " << r.err;
    EXPECT_EQ(r.out, c.want) << c.why;
    EXPECT_EQ(r.err, "") << c.why;
  }
}

// fish: `complete -C` gives what Tab would offer for the line.
TEST(E2ECompleteRemote, FishScriptCompletesRemoteAndLocalPaths) {
  std::string fish = findShell("fish");
  if (fish.empty()) GTEST_SKIP() << "fish is not installed";
  E2E e2e;
  seedTree(e2e);
  std::string script = saveScript(e2e, "fish");
  fs::copy_file(e2e.configPath(), e2e.home() / "other.json");
  fs::create_directories(e2e.home() / "local");
  std::ofstream(e2e.home() / "local" / "file.txt") << "x";
  struct Case {
    std::string line;
    std::string want;
  };
  // Candidates appear in the shell's own order, so /docs/a.txt precedes /docs/notes/ here although
  // the hidden command lists directories first.
  const Case cases[] = {
      {"netdrift ls /d", "/docs/\n"},
      {"netdrift cat /my\\ f", "/my file.txt\n"},
      {"netdrift rm '/my d", "/my dir/\n"},
      {"netdrift stat /照片/", "/照片/海边 2024.jpg\n"},
      {"netdrift mv /docs/a.txt /docs/", "/docs/a.txt\n/docs/notes/\n"},
      {"netdrift download /docs/a", "/docs/a.txt\n"},
      {"netdrift download /docs/a.txt local/f", "local/file.txt\n"},
      {"netdrift upload local/f", "local/file.txt\n"},
      {"netdrift upload local/file.txt /d", "/docs/\n"},
      {"netdrift ls ", "/docs/\n/my dir/\n/my file.txt\n/[t]mp/\n/照片/\n"},  // in fish's order
      {"netdrift --config ~/other.json ls /d", "/docs/\n"},
      {"netdrift --config " + (e2e.home() / "none.json").string() + " ls /d", ""},
  };
  auto env = shellEnv(e2e);
  // Fish may print a description after a tab behind each candidate; cut keeps the candidate alone.
  for (const auto& c : cases) {
    // XDG_CONFIG_HOME is the harness's, which holds no configuration of fish's own.
    std::string driver = "source " + shellQuoted(script) + "; cd " + shellQuoted(e2e.home().string()) +
                         "; complete -C " + shellQuoted(c.line) + " | cut -f1";
    ProcessOptions opts;
    opts.env = env;
    // With --no-config the user's own fish setup cannot add completions or output.
    auto r = runProcess({fish, "--no-config", "-c", driver}, opts);
    EXPECT_EQ(r.status, 0) << c.line << ": " << r.err;
    EXPECT_EQ(r.out, c.want) << c.line;
  }
}

// zsh: an interactive zsh on a pseudo-terminal (zpty) completes the line with Tab; the line as
// completed is then printed by the shell itself. One candidate per case, so that Tab inserts it.
TEST(E2ECompleteRemote, ZshScriptCompletesRemoteAndLocalPaths) {
  std::string zsh = findShell("zsh");
  if (zsh.empty()) GTEST_SKIP() << "zsh is not installed";
  E2E e2e;
  seedTree(e2e);
  std::string script = saveScript(e2e, "zsh");
  fs::copy_file(e2e.configPath(), e2e.home() / "other.json");
  fs::create_directories(e2e.home() / "local");
  std::ofstream(e2e.home() / "local" / "file.txt") << "x";
  fs::path driver = e2e.home() / "drive.zsh";
  // The driver takes the line, the script and the home as $1 to $3. Both waits look for computed
  // text: the terminal echoes READY$((40+2)) as typed, so READY42 can only come from the command
  // having run, and END5 works alike. The line and Tab are sent without a newline, so netdrift is
  // never executed. Ctrl-A and Ctrl-E then wrap the completed line in a print command, and the
  // newline after that runs it.
  std::ofstream(driver) << "zmodload zsh/zpty || exit 3\n"
                           "zpty z zsh -f -i\n"
                           "zpty -w z \"PS1='%% '; autoload -U compinit; compinit -u -D; source ${(q)2}; cd ${(q)3}; "
                           "print READY\\$((40+2))\"\n"
                           "zpty -r z out '*READY42*'\n"
                           "zpty -w -n z \"$1\"$'\\t'\n"
                           "zpty -w z $'\\C-aprint -r -- LINE:\\C-e; print END$((2+3))'\n"
                           "zpty -r z out '*END5*'\n"
                           "print -r -- \"${out//$'\\r'/}\" | grep -a '^LINE:' | tail -n 1\n"
                           "zpty -d z\n";
  struct Case {
    std::string line;
    std::string want;  // the line after Tab, as the shell reads it
  };
  // In the last case the configuration does not exist, so there is no candidate and Tab must leave
  // the line as it was.
  const Case cases[] = {
      {"netdrift ls /d", "netdrift ls /docs/"},
      {"netdrift cat /my\\ f", "netdrift cat /my file.txt"},
      {"netdrift rm '/my f", "netdrift rm /my file.txt"},
      {"netdrift stat /照片/", "netdrift stat /照片/海边 2024.jpg"},
      {"netdrift download /docs/a", "netdrift download /docs/a.txt"},
      {"netdrift download /docs/a.txt local/f", "netdrift download /docs/a.txt local/file.txt"},
      {"netdrift upload local/f", "netdrift upload local/file.txt"},
      {"netdrift upload local/file.txt /d", "netdrift upload local/file.txt /docs/"},
      // The shell prints the line with "~" expanded.
      {"netdrift --config ~/other.json ls /d", "netdrift --config " + e2e.home().string() + "/other.json ls /docs/"},
      {"netdrift --config none.json ls /d", "netdrift --config none.json ls /d"},
  };
  ProcessOptions opts;
  opts.env = shellEnv(e2e);
  // Reading from the pseudo-terminal blocks until the pattern appears, so a shell that never gets
  // ready has to be cut off by a time limit.
  opts.timeout = std::chrono::seconds(30);
  for (const auto& c : cases) {
    auto r = runProcess({zsh, "-f", driver.string(), c.line, script, e2e.home().string()}, opts);
    // Status 3 is the driver's own exit when the zpty module cannot be loaded, which says nothing
    // about the script.
    if (r.status == 3) GTEST_SKIP() << "zsh has no zpty module";
    EXPECT_EQ(r.status, 0) << c.line << ": " << r.err;
    EXPECT_EQ(r.out, "LINE:" + c.want + "\n") << c.line;
  }
}
