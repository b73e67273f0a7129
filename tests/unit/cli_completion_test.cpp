// The completion scripts, checked by the shells themselves: bash always, zsh and fish when
// they are installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli_run.h"
#include "support/scoped.h"

namespace netdrift::testing {
namespace {

namespace fs = std::filesystem;

// Runs the real binary to get each completion script, then lets the shell concerned judge it.
// script() saves the output to a file in a temporary directory, and a test first has the shell
// parse that file or sources it in a one-line driver that asks for candidates. SetUp must have
// filled env_ and created the local files before that, since the drivers change into dir_ and
// complete paths there. The zsh and fish tests skip themselves when findShell returns an empty
// path.
class Completion : public ::testing::Test {
 protected:
  void SetUp() override {
    // local/file.txt is the target of the rows that complete "local/f". The temporary stream
    // closes at the end of its statement, so the file is complete before a shell looks for it.
    fs::create_directories(dir_ + "/local/sub");
    std::ofstream(dir_ + "/local/file.txt") << "x";
    // HOME points into the temporary directory, so a shell started with this environment does not
    // pick up startup files from the user's home.
    env_ = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", dir_}};
  }

  // The script for `shell`, saved to a file.
  std::string script(const std::string& shell) {
    // Anything on standard error counts as a failure even with status 0, since the script is meant
    // to be sourced from standard output alone.
    auto r = runProcess(NETDRIFT_BINARY, {"completion", shell}, env_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string path = dir_ + "/netdrift." + shell;
    std::ofstream(path) << r.out;
    return path;
  }

  static std::string findShell(const std::string& name) {
    // The first executable match wins, and an empty string means the shell was not found in these
    // directories.
    for (const char* d : {"/usr/bin/", "/bin/", "/usr/local/bin/"})
      if (::access((d + name).c_str(), X_OK) == 0) return d + name;
    return "";
  }

  TempDir tmp_{"netdrift-completion-"};
  // Initialized from tmp_, so it must stay declared after it.
  std::string dir_ = tmp_.path.string();
  std::map<std::string, std::string> env_;
};

TEST_F(Completion, BashScriptParses) {
  std::string path = script("bash");
  // With -n bash reads the script without executing it, so this covers syntax and nothing else.
  auto r = runProcess("/bin/bash", {"-n", path}, env_);
  EXPECT_EQ(r.status, 0) << r.err;
}

// The words typed, the last one being completed, and the candidates expected.
TEST_F(Completion, BashCompletesCommandsFlagsAndFiles) {
  std::string path = script("bash");
  struct Case {
    std::string line;
    std::string want;
    const char* why;
  };
  const Case cases[] = {
      {"netdrift l", "ls", "subcommand name"},
      {"netdrift m", "mkdir mount mv", "several names"},
      {"netdrift --config x.json l", "ls", "persistent flag and its value are stepped over"},
      {"netdrift --config = x.json q", "quota", "--config=value as bash splits it"},
      {"netdrift rm --r", "--recursive", "local flag"},
      {"netdrift ls --", "--bwlimit --config --help --json", "local and inherited flags"},
      {"netdrift --v", "--version", "root flag"},
      {"netdrift completion ", "bash fish zsh", "nested commands"},
      {"netdrift help q", "quota", "help completes command names"},
      {"netdrift upload local/f", "local/file.txt", "local paths for upload"},
      {"netdrift ls --config local/f", "local/file.txt", "the config flag takes a local path"},
      {"netdrift serve --addr ", "", "no guesses for an address"},
      {"netdrift mv ls ", "", "positionals that happen to be command names"},
  };
  for (const auto& c : cases) {
    // The line is pasted unquoted into the COMP_WORDS array, so bash splits it at the spaces.
    // "netdrift completion " would give two words; the added '' makes a third, and COMP_CWORD
    // becomes 2, the empty word. The driver then calls the function directly, as bash would on
    // Tab, and prints COMPREPLY joined by spaces.
    std::string words = c.line;
    // A trailing space means an empty word is being completed.
    std::string driver = "source '" + path + "'\ncd '" + dir_ + "'\nCOMP_WORDS=(" + words +
                         (words.back() == ' ' ? "''" : "") + ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\nCOMP_LINE='" +
                         c.line + "'\nCOMP_POINT=${#COMP_LINE}\n_netdrift\necho \"${COMPREPLY[*]}\"\n";
    auto r = runProcess("/bin/bash", {"-c", driver}, env_);
    EXPECT_EQ(r.status, 0) << c.why << ": " << r.err;
    // The order of the candidates counts too. No candidates still print the newline of echo, which
    // is why an empty want works.
    EXPECT_EQ(r.out, c.want + "\n") << c.why;
    EXPECT_EQ(r.err, "") << c.why;
  }
}

TEST_F(Completion, ZshScriptParsesAndLoads) {
  std::string zsh = findShell("zsh");
  if (zsh.empty()) GTEST_SKIP() << "zsh is not installed";
  std::string path = script("zsh");
  auto syntax = runProcess(zsh, {"-n", path}, env_);
  EXPECT_EQ(syntax.status, 0) << syntax.err;
  // Sourced after compinit it registers itself for netdrift.
  auto loaded = runProcess(
      zsh, {"-f", "-c", "autoload -U compinit; compinit -u -D; source '" + path + "'; print -r -- $_comps[netdrift]"},
      env_);
  // -f skips the startup files, and compinit gets -u to avoid its question about insecure
  // directories and -D to write no dump file. The entry in _comps names the function that zsh
  // would call for the command.
  EXPECT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_EQ(loaded.out, "_netdrift\n");
  EXPECT_EQ(loaded.err, "");
}

TEST_F(Completion, FishCompletesCommandsFlagsAndFiles) {
  std::string fish = findShell("fish");
  if (fish.empty()) GTEST_SKIP() << "fish is not installed";
  std::string path = script("fish");
  auto syntax = runProcess(fish, {"--no-execute", path}, env_);
  EXPECT_EQ(syntax.status, 0) << syntax.err;
  struct Case {
    std::string line;
    std::string want;  // the candidates, one per line, without descriptions
  };
  const Case cases[] = {
      {"netdrift l", "ls\n"},
      {"netdrift --config x.json m", "mkdir\nmount\nmv\n"},
      {"netdrift rm --r", "--recursive\n"},
      {"netdrift completion ", "bash\nfish\nzsh\n"},
      {"netdrift upload local/f", "local/file.txt\n"},
  };
  for (const auto& c : cases) {
    // complete -C takes the whole line as one string, so a trailing space needs no special
    // handling here. It prints a candidate and its description separated by a tab, and cut keeps
    // the first column.
    std::string driver = "source '" + path + "'; cd '" + dir_ + "'; complete -C '" + c.line + "' | cut -f1";
    env_["XDG_CONFIG_HOME"] = dir_ + "/xdg";  // no user configuration of fish
    auto r = runProcess(fish, {"--no-config", "-c", driver}, env_);
    EXPECT_EQ(r.status, 0) << c.line << ": " << r.err;
    EXPECT_EQ(r.out, c.want) << c.line;
  }
}

}  // namespace
}  // namespace netdrift::testing
