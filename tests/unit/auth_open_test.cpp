// The browser opener: a stand-in "xdg-open" on PATH records what it was given and the signal
// state it inherited.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "auth/auth.h"
#include "support/files.h"
#include "support/scoped.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace auth = netdrift::auth;

namespace {

using netdrift::testing::readFile;

// Children of this process that have ended but were never waited for.
int zombieChildren() {
  int count = 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string stat = readFile(fs::path("/proc") / e->d_name / "stat");
    // pid (comm) state ppid ...; comm may hold spaces, so read after the last ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && state == 'Z') ++count;
  }
  ::closedir(proc);
  return count;
}

class OpenURL : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* p = std::getenv("PATH")) oldPath_ = p;
    ::setenv("PATH", dir_.c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }
  void installOpener() {
    fs::path script = dir_ / "xdg-open";
    // The mask is read with builtins only: a shell blocks every signal while it waits for a
    // child such as grep, and that child would see the shell's mask of that moment.
    std::ofstream(script) << "#!/bin/sh\nPATH=/usr/bin:/bin\n"
                          << "while IFS= read -r line; do case \"$line\" in SigBlk*) printf '%s\\n' \"$line\" > '"
                          << (dir_ / "sigblk").string() << "';; esac; done < /proc/$$/status\n"
                          << "echo $$ > '" << (dir_ / "pid").string() << "'\n"
                          << "printf '%s|%s' \"$#\" \"$1\" > '" << (dir_ / "args.tmp").string() << "'\n"
                          << "mv '" << (dir_ / "args.tmp").string() << "' '" << (dir_ / "args").string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  std::string waitForArgs() {
    for (int i = 0; i < 1000 && !fs::exists(dir_ / "args"); ++i) std::this_thread::sleep_for(10ms);
    return readFile(dir_ / "args");
  }

  netdrift::testing::TempDir tmp_{"netdrift-open-"};
  fs::path dir_ = tmp_.path;
  std::string oldPath_;
};

}  // namespace

TEST_F(OpenURL, PassesTheAddressAsOneUninterpretedArgument) {
  installOpener();
  // What a shell would expand, split or run must arrive as it is.
  const std::string address = "http://127.0.0.1:1/a?x=1&y=$(touch pwned);z=`id` *|'\"";
  ASSERT_TRUE(auth::openURL(address));
  EXPECT_EQ(waitForArgs(), "1|" + address);
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(OpenURL, TheOpenerGetsNoBlockedSignalsAndLeavesNoZombie) {
  installOpener();
  // The program blocks these in every thread while it runs; the opener must not inherit that.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto st = auth::openURL("http://127.0.0.1:1/");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(st) << st.error().message();
  waitForArgs();
  EXPECT_EQ(readFile(dir_ / "sigblk"), "SigBlk:\t0000000000000000\n");

  // An ended child keeps its /proc entry, as a zombie, until it is waited for.
  fs::path entry = fs::path("/proc") / readFile(dir_ / "pid").substr(0, readFile(dir_ / "pid").find('\n'));
  for (int i = 0; i < 1000 && fs::exists(entry); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(entry)) << "the ended opener was reaped";
  EXPECT_EQ(zombieChildren(), 0);
}

TEST_F(OpenURL, AMissingOpenerIsAnError) {
  auto st = auth::openURL("http://127.0.0.1:1/");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exec: \"xdg-open\": executable file not found in $PATH");
}
