// scripts/try.sh, the newcomer's first command, run end to end over the programs already built:
// it must show every command working against its own emulator and leave nothing behind, also
// when it is interrupted.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

#include "support/files.h"
#include "support/process.h"
#include "support/scoped.h"

using netdrift::testing::Process;
using netdrift::testing::ProcessOptions;
using netdrift::testing::runProcess;
using netdrift::testing::TempDir;

namespace fs = std::filesystem;

namespace {

// The build directory holds the program at src/cli/netdrift; its cache names the source tree.
fs::path buildDir() { return fs::path(NETDRIFT_BINARY).parent_path().parent_path().parent_path(); }

fs::path trySource() {
  std::ifstream cache(buildDir() / "CMakeCache.txt");
  std::string line;
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  while (std::getline(cache, line))
    if (line.rfind(key, 0) == 0) return fs::path(line.substr(key.size())) / "scripts" / "try.sh";
  return {};
}

// The script's tools beside the shell's: curl plays the browser, and the test groups the run's
// processes with setsid as a terminal does.
bool haveTools() {
  for (const char* tool : {"/usr/bin/curl", "/usr/bin/setsid", "/usr/bin/mkfifo"})
    if (::access(tool, X_OK) != 0) return false;
  return true;
}

std::map<std::string, std::string> tryEnv(const TempDir& dir) {
  return {{"HOME", dir.path.string()},
          {"TMPDIR", dir.path.string()},
          {"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
          {"LANG", "C.UTF-8"}};
}

std::vector<std::string> leftovers(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
  return names;
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return -1;
}

bool answers(int port) {
  int fd = connectTo(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// Slows every answer of the emulator at `port` through its control interface, so that the
// run is surely under way when it is interrupted; true when the emulator took it.
bool slowDown(int port) {
  int fd = connectTo(port);
  if (fd < 0) return false;
  const std::string body = R"({"latency_ms":5000})";
  const std::string request =
      "POST /_emulator/link HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  bool sent = ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  char answer[64] = {};
  ssize_t n = sent ? ::read(fd, answer, sizeof answer - 1) : -1;
  ::close(fd);
  return n > 0 && std::string(answer, n).find(" 200 ") != std::string::npos;
}

}  // namespace

TEST(E2ETry, ShowsEveryCommandAndLeavesNothing) {
  if (!haveTools()) GTEST_SKIP() << "curl, setsid or mkfifo is not installed";
  fs::path script = trySource();
  ASSERT_TRUE(fs::exists(script)) << script;
  TempDir dir("netdrift-try-test-");
  ProcessOptions opts;
  opts.env = tryEnv(dir);
  opts.timeout = std::chrono::seconds(90);
  auto r = runProcess({"/bin/bash", script.string(), "--no-build", buildDir().string()}, opts);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* command :
       {"config", "auth", "quota", "ls", "stat", "cat", "mkdir", "upload", "download", "cp", "mv", "rm", "serve"})
    EXPECT_TRUE(std::regex_search(r.out, std::regex(std::string("\\$ netdrift ") + command + "[ \n]")))
        << command << "\n"
        << r.out;
  EXPECT_NE(r.out.find("授权成功"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("你好，netdrift！"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("海边 2024.txt"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(the downloaded file is the seeded one, byte for byte)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("错误"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("错误"), std::string::npos) << r.err;
  EXPECT_TRUE(leftovers(dir).empty()) << leftovers(dir).front();
}

TEST(E2ETry, AnInterruptedRunStopsTheEmulatorAndRemovesItsFiles) {
  if (!haveTools()) GTEST_SKIP() << "curl, setsid or mkfifo is not installed";
  fs::path script = trySource();
  ASSERT_TRUE(fs::exists(script)) << script;
  TempDir dir("netdrift-try-test-");
  ProcessOptions opts;
  opts.env = tryEnv(dir);
  // In a process group of its own, which gets the Ctrl-C as a terminal's foreground group does.
  Process p({"/usr/bin/setsid", "/bin/bash", script.string(), "--no-build", buildDir().string()}, opts);
  std::string line;
  for (int i = 0; i < 50 && line.rfind("service emulator at ", 0) != 0; ++i) line = p.readLine();
  std::smatch port;
  ASSERT_TRUE(std::regex_search(line, port, std::regex(":([0-9]+) "))) << line;
  ASSERT_TRUE(slowDown(std::stoi(port[1])));
  ::kill(-p.pid(), SIGINT);
  auto r = p.wait();
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("interrupted"), std::string::npos) << r.out;
  EXPECT_TRUE(leftovers(dir).empty()) << leftovers(dir).front();
  EXPECT_FALSE(answers(std::stoi(port[1]))) << "the emulator still runs";
}
