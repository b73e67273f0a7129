// What `download` and `cat` do when the answer's length is wrong or the local target is not a
// plain file or leads nowhere, and commands whose standard output cannot be written or whose
// reader has gone.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/scripted_server.h"

namespace fs = std::filesystem;
using netdrift::testing::downloadLeftovers;
using netdrift::testing::E2E;
using netdrift::testing::ProcessOptions;
using netdrift::testing::readFile;
using netdrift::testing::runProcess;
using netdrift::testing::ScriptedAnswer;
using netdrift::testing::ScriptedServer;
using netdrift::testing::writeFile;

namespace {

const std::string kContent = "0123456789abcdefghij";  // the 20 bytes that the listing promises

// A service whose listing shows /a.bin with 20 bytes and whose download link answers `bytes`.
struct LyingService {
  E2E e2e;
  ScriptedServer server;

  explicit LyingService(ScriptedAnswer bytes) {
    nlohmann::json entry = {{"fs_id", 7}, {"path", "/a.bin"}, {"server_filename", "a.bin"}, {"size", 20}, {"isdir", 0}};
    server.json("GET", "/rest/2.0/xpan/file", nlohmann::json{{"errno", 0}, {"list", {entry}}}.dump());
    entry["dlink"] = server.baseURL() + "/dl?fid=7";
    server.json("GET", "/rest/2.0/xpan/multimedia", nlohmann::json{{"errno", 0}, {"list", {entry}}}.dump());
    server.script("GET", "/dl", {std::move(bytes)});
    nlohmann::ordered_json cfg = {{"client_id", "app"},
                                  {"client_secret", "secret"},
                                  {"access_token", "fake-access"},
                                  {"refresh_token", "fake-refresh"},
                                  {"expires_at", "0001-01-01T00:00:00Z"},
                                  {"root", "/"},
                                  {"api_base", server.baseURL()},
                                  {"oauth_base", server.baseURL()},
                                  {"upload_base", server.baseURL()}};
    writeFile(e2e.configPath(), cfg.dump(2) + "\n");
  }
};

ScriptedAnswer announced(std::string body) {
  ScriptedAnswer a;
  a.body = std::move(body);
  return a;
}

// Without a Content-Length the body is chunked: only the listed size can tell that it is wrong.
ScriptedAnswer chunked(std::string body) {
  ScriptedAnswer a;
  a.handler = [body](netdrift::httpd::Request&, netdrift::httpd::ResponseWriter& w) {
    w.writeHeader(200);
    (void)w.write(body);
  };
  return a;
}

}  // namespace

TEST(E2EDownloadSafety, ALengthOtherThanTheListedSizeFails) {
  struct Case {
    const char* why;
    ScriptedAnswer answer;
    std::string err;  // "" for success
  } cases[] = {
      {"announced and short", announced(kContent.substr(0, 10)),
       "错误: download /a.bin: the answer announces 10 bytes, expected 20\n"},
      {"announced and long", announced(kContent + "0123456789"),
       "错误: download /a.bin: the answer announces 30 bytes, expected 20\n"},
      {"chunked and short", chunked(kContent.substr(0, 10)), "错误: download /a.bin: got 10 bytes, expected 20\n"},
      {"chunked and long", chunked(kContent + "0123456789"),
       "错误: download /a.bin: got more than 20 bytes, expected 20\n"},
      {"chunked and exact", chunked(kContent), ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    {
      LyingService svc(tc.answer);
      const fs::path local = svc.e2e.home() / "keep.bin";
      writeFile(local, "old content");
      auto r = svc.e2e.run({"download", "/a.bin", local.string()});
      EXPECT_EQ(r.err, tc.err);
      EXPECT_EQ(r.status, tc.err.empty() ? 0 : 1);
      EXPECT_EQ(readFile(local), tc.err.empty() ? kContent : "old content");
      EXPECT_TRUE(downloadLeftovers(svc.e2e.home()).empty());
    }
    {
      LyingService svc(tc.answer);
      auto r = svc.e2e.run({"cat", "/a.bin"});
      EXPECT_EQ(r.err, tc.err);
      EXPECT_EQ(r.status, tc.err.empty() ? 0 : 1);
      // What was written is the file's start, and never more than the listed size.
      EXPECT_EQ(r.out, kContent.substr(0, r.out.size()));
    }
  }
}

TEST(E2EDownloadSafety, RefusesTargetsThatAreNotRegularFiles) {
  struct Case {
    const char* kind;
    std::function<int(const fs::path&)> make;  // 0 or an errno
    const char* inside = "";                   // the refused path below the target
  } cases[] = {
      {"named pipe", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0 ? 0 : errno; }},
      {"character device",
       [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 7)) == 0 ? 0 : errno; }},
      {"socket",
       [](const fs::path& p) {
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
         int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
         ::close(fd);
         return rc;
       }},
      // A directory receives the file under its own name, so what is refused is a directory there.
      {"directory", [](const fs::path& p) { return fs::create_directories(p / "f" / "inside") ? 0 : EEXIST; }, "/f"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.kind);
    E2E e2e;
    ASSERT_TRUE(e2e.emu().seedFile("/f", "remote content"));
    const fs::path special = e2e.home() / "special";
    if (int err = tc.make(special); err != 0) {
      ADD_FAILURE() << "cannot make a " << tc.kind << ": " << std::strerror(err);
      continue;
    }
    const auto before = fs::symlink_status(special).type();
    const fs::path link = e2e.home() / "link";
    fs::create_symlink("special", link);
    for (const fs::path& target : {special, link}) {
      auto r = e2e.run({"download", "/f", target.string()});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "错误: refusing to download to " + target.string() + tc.inside + ": it is a " + tc.kind +
                           ", not a regular file\n");
    }
    EXPECT_EQ(fs::symlink_status(special).type(), before);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(e2e.emu().callCount("filemetas"), 0) << "refused before any download request";
    EXPECT_EQ(e2e.emu().callCount("bytes"), 0);
    EXPECT_TRUE(downloadLeftovers(e2e.home()).empty());
  }
}

TEST(E2EDownloadSafety, ASymbolicLinkKeepsPointingAtTheNewContent) {
  E2E e2e;
  ASSERT_TRUE(e2e.emu().seedFile("/f", "new content"));
  const fs::path realDir = e2e.home() / "real";
  fs::create_directories(realDir);
  writeFile(realDir / "file.bin", "old content");
  struct Case {
    const char* why;
    fs::path link;
    fs::path pointsTo;  // as written in the link
    fs::path lands;     // the file that gets the content
  } cases[] = {
      {"relative link", e2e.home() / "rel", "real/file.bin", realDir / "file.bin"},
      {"absolute link", e2e.home() / "abs", realDir / "file.bin", realDir / "file.bin"},
      {"link to a link", e2e.home() / "chain", "rel", realDir / "file.bin"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    writeFile(realDir / "file.bin", "old content");
    fs::create_symlink(tc.pointsTo, tc.link);
    auto r = e2e.run({"download", "/f", tc.link.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(tc.link));
    EXPECT_EQ(fs::read_symlink(tc.link), tc.pointsTo);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tc.lands)));
    EXPECT_EQ(readFile(tc.lands), "new content");
    EXPECT_TRUE(downloadLeftovers(e2e.home()).empty());
    EXPECT_TRUE(downloadLeftovers(realDir).empty());
  }
}

TEST(E2EDownloadSafety, AnUnwritableStandardOutputFails) {
  E2E e2e;
  ASSERT_TRUE(e2e.emu().seedFile("/f", "content"));
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"ls", "/"}, {"ls", "--json", "/"}, {"stat", "/f"}, {"cat", "/f"}}) {
    std::string line = "exec \"$0\"";
    for (const auto& a : args) line += " " + a;
    ProcessOptions opts;
    opts.env = e2e.env();
    auto r = runProcess({"/bin/sh", "-c", line + " > /dev/full", NETDRIFT_BINARY}, opts);
    EXPECT_EQ(r.status, 1) << line;
    EXPECT_EQ(r.err.rfind("错误: write /dev/stdout: ", 0), 0u) << line << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// A link that leads nowhere is no place to download to: following it would create the file,
// and the directories missing on its way, wherever the link points.
TEST(E2EDownloadSafety, RefusesADanglingLinkAndCreatesNothing) {
  E2E e2e;
  ASSERT_TRUE(e2e.emu().seedFile("/f", "new content"));
  const fs::path links = e2e.home() / "links";
  fs::create_directories(links);
  fs::create_directories(e2e.home() / "real");
  struct Case {
    const char* why;
    std::string name;
    fs::path pointsTo;  // as written in the link
    fs::path missing;   // as the error names it
    fs::path absent;    // what must still not exist afterwards
  } cases[] = {
      {"absolute, into directories that do not exist", "abs", e2e.home() / "elsewhere" / "deep" / "file.bin",
       e2e.home() / "elsewhere" / "deep" / "file.bin", e2e.home() / "elsewhere"},
      {"relative, climbing out of its directory", "rel", "../far/away/file.bin", links / "../far/away/file.bin",
       e2e.home() / "far"},
      {"into an existing directory", "near", "../real/new.bin", links / "../real/new.bin",
       e2e.home() / "real" / "new.bin"},
      {"through another link", "chain", "abs", e2e.home() / "elsewhere" / "deep" / "file.bin",
       e2e.home() / "elsewhere"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    const fs::path link = links / tc.name;
    fs::create_symlink(tc.pointsTo, link);
    auto r = e2e.run({"download", "/f", link.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "错误: refusing to download to " + link.string() + ": it is a symbolic link to " +
                         tc.missing.string() + ", which does not exist\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(tc.absent))) << tc.absent;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), tc.pointsTo);
    EXPECT_TRUE(downloadLeftovers(links).empty());
  }
  EXPECT_EQ(e2e.emu().callCount("filemetas"), 0) << "refused before any download request";
}

namespace {

// How a run whose output pipe lost its reader ended, and what it wrote on a separate standard error.
struct ClosedPipeRun {
  int raw = -1;  // as waitpid gives it
  std::string err;
};

// Runs netdrift with standard output (and standard error too, when `errorsToo`) into a pipe
// whose reader takes the first `readFirst` bytes and then closes it, as `| head -c N` does.
ClosedPipeRun runIntoClosedPipe(E2E& e2e, const std::vector<std::string>& args, bool errorsToo, size_t readFirst) {
  ClosedPipeRun run;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return run;
  }
  std::vector<std::string> argv{NETDRIFT_BINARY}, env;
  argv.insert(argv.end(), args.begin(), args.end());
  for (const auto& [k, v] : e2e.env()) env.push_back(k + "=" + v);
  std::vector<char*> argp, envp;
  for (auto& a : argv) argp.push_back(a.data());
  for (auto& e : env) envp.push_back(e.data());
  argp.push_back(nullptr);
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(errorsToo ? out[1] : err[1], STDERR_FILENO);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);  // as a shell starts it
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  char buf[4096];
  for (size_t got = 0; got < readFirst;) {
    const ssize_t n = ::read(out[0], buf, std::min(sizeof buf, readFirst - got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(out[0]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    pollfd p{err[0], POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      const ssize_t n = ::read(err[0], buf, sizeof buf);
      if (n <= 0) break;
      run.err.append(buf, static_cast<size_t>(n));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "still running";
      ::kill(pid, SIGKILL);
      break;
    }
  }
  ::close(err[0]);
  ::waitpid(pid, &run.raw, 0);
  return run;
}

std::string describeEnd(int raw) {
  if (WIFSIGNALED(raw)) return "killed by signal " + std::to_string(WTERMSIG(raw));
  if (WIFEXITED(raw)) return "exit status " + std::to_string(WEXITSTATUS(raw));
  return "raw status " + std::to_string(raw);
}

}  // namespace

// `netdrift ls | head -1`: once the reader has gone, every command ends quietly by SIGPIPE (or
// with status 141), whether its errors go to the same pipe or elsewhere; it never aborts.
TEST(E2EDownloadSafety, AClosedPipeEndsEveryCommandQuietly) {
  E2E e2e;
  // A listing several times the size of a pipe's buffer, so that the reader leaves mid-way.
  for (int i = 0; i < 1500; ++i)
    ASSERT_TRUE(e2e.emu().seedFile(fmt::format("/big/file-with-a-rather-long-name-{:05}.txt", i), "x"));
  ASSERT_TRUE(e2e.emu().seedFile("/f", "content"));
  ASSERT_TRUE(e2e.emu().seedFile("/large.bin", netdrift::testing::pattern(1 << 20)));
  writeFile(e2e.home() / "up" / "a.txt", "a");
  struct Case {
    std::vector<std::string> args;
    size_t readFirst;
    bool stdoutOnly;  // writes nothing on standard output: only its errors can meet the closed pipe
  } cases[] = {
      {{"ls", "/big"}, 100, false},
      {{"ls", "--json", "/big"}, 100, false},
      {{"ls", "/big"}, 0, false},
      {{"stat", "/f"}, 0, false},
      {{"cat", "/large.bin"}, 4096, false},
      {{"cat", "/f"}, 0, false},
      {{"quota"}, 0, false},
      {{"--version"}, 0, false},
      {{"help"}, 0, false},
      {{"ls", "--help"}, 0, false},
      {{"completion", "bash"}, 0, false},
      {{"upload", (e2e.home() / "up").string(), "/up"}, 0, true},
  };
  for (const auto& tc : cases) {
    for (const bool errorsToo : {false, true}) {
      if (tc.stdoutOnly && !errorsToo) continue;
      const std::string what = fmt::format("{}{}", fmt::join(tc.args, " "), errorsToo ? " 2>&1" : "");
      SCOPED_TRACE(what);
      auto run = runIntoClosedPipe(e2e, tc.args, errorsToo, tc.readFirst);
      const bool bySigpipe = (WIFSIGNALED(run.raw) && WTERMSIG(run.raw) == SIGPIPE) ||
                             (WIFEXITED(run.raw) && WEXITSTATUS(run.raw) == 128 + SIGPIPE);
      EXPECT_TRUE(bySigpipe) << describeEnd(run.raw) << "; standard error: " << run.err;
      EXPECT_EQ(run.err, "");
    }
  }
}
