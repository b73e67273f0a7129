// `netdrift serve` behind a password and TLS, as curl sees it, and the lines it prints about
// where it listens and who can reach it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/eventually.h"
#include "support/ports.h"
#include "support/scoped.h"
#include "unit/httpd_test_client.h"

using netdrift::httpd::testclient::RawClient;
using netdrift::testing::E2E;
using netdrift::testing::eventually;
using netdrift::testing::pattern;
using netdrift::testing::Process;
using netdrift::testing::ProcessResult;
using netdrift::testing::runProcess;
using netdrift::testing::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The space makes sure that the password survives whole on its way through the file and through
// curl's argument.
constexpr const char* kPassword = "correct horse";

// The port of the line that tells where serve listens once it does, or 0.
std::uint16_t portOf(const std::string& line, const std::string& scheme) {
  std::smatch m;
  if (!std::regex_match(line, m, std::regex("HTTP 服务已在 " + scheme + "://127\\.0\\.0\\.1:([0-9]+) 监听"))) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

// A running `netdrift serve --addr 127.0.0.1:0` with the given flags, and the port it took.
struct Served {
  // Port 0 lets the system choose a free port. The first line only repeats the address asked for;
  // the second, printed once serve listens, has the real port. A constructor cannot use ASSERT, so
  // a failed start leaves port at 0 and the tests check that before using it.
  explicit Served(const std::vector<std::string>& flags, const std::string& scheme = "http") {
    std::vector<std::string> args = {"serve", "--addr", "127.0.0.1:0"};
    args.insert(args.end(), flags.begin(), flags.end());
    proc = e2e.start(args);
    first = proc->readLine();
    second = proc->readLine();
    port = portOf(second, scheme);
  }
  std::string url(const std::string& path, const std::string& scheme = "http") const {
    return fmt::format("{}://127.0.0.1:{}{}", scheme, port, path);
  }
  ProcessResult stop() {
    // Ends serve as Ctrl-C would and returns its status and collected error output, which is
    // complete only after the exit.
    proc->signal(SIGINT);
    return proc->wait(20s);
  }

  // Declared before proc, so it is destroyed after it: the emulator outlives the process that
  // talks to it.
  E2E e2e;
  std::unique_ptr<Process> proc;
  std::string first, second;
  std::uint16_t port = 0;
};

std::string passwordFile(const fs::path& dir) {
  fs::path p = dir / "serve-password";
  // The newline ends the line and is not part of the password, since curl gets in by sending
  // kPassword without it.
  netdrift::testing::writeFile(p, std::string(kPassword) + "\n");
  ::chmod(p.c_str(), 0600);
  return p.string();
}

}  // namespace

TEST(E2EServeAccess, TheRealPortFollowsTheListeningLine) {
  Served s({});
  EXPECT_EQ(s.first, "HTTP 服务监听 http://127.0.0.1:0");
  ASSERT_NE(s.port, 0) << s.second;
  RawClient c(s.port);
  auto r = c.roundTrip("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << "the port shown is the one served";
  auto done = s.stop();
  EXPECT_EQ(done.err, "") << "no warning on loopback";
}

TEST(E2EServeAccess, CurlNeedsThePasswordAndWaitsAfterAWrongOne) {
  std::string curl = netdrift::testing::installedProgram("curl");
  ASSERT_FALSE(curl.empty()) << "curl is needed (scripts/install-deps.sh)";
  TempDir dir;
  std::string pw = passwordFile(dir.path);
  Served s({"--user", "alice", "--password-file", pw});
  ASSERT_NE(s.port, 0) << s.second;
  // Seeding after the start works because serve asks the emulator for the file when a client
  // requests it.
  const std::string content = pattern(300000);
  ASSERT_TRUE(s.e2e.emu().seedFile("/media/a.bin", content));

  auto good = runProcess({curl, "-sS", "-f", "--user", std::string("alice:") + kPassword, s.url("/media/a.bin")});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_TRUE(good.out == content) << "the file through the password";

  // Taken after the successful download, so that any growth by the later comparison would come
  // from the two refused requests.
  auto before = s.e2e.emu().requestLog().size();
  // No -f here: with it curl would fail on the 401 instead of printing the response, whose headers
  // -i adds to the output.
  auto asked = runProcess({curl, "-sS", "-i", s.url("/media/a.bin")});
  EXPECT_NE(asked.out.find("HTTP/1.1 401 Unauthorized\r\n"), std::string::npos) << asked.out;
  EXPECT_NE(asked.out.find("WWW-Authenticate: Basic realm=\"netdrift\", charset=\"UTF-8\"\r\n"), std::string::npos);

  auto from = Clock::now();
  auto wrong = runProcess({curl, "-sS", "-i", "--user", "alice:guess-one", s.url("/media/a.bin")});
  // Only a lower bound is checked, so a slow machine cannot fail it.
  EXPECT_GE(Clock::now() - from, 1s) << "a wrong password is answered after the delay";
  EXPECT_NE(wrong.out.find("HTTP/1.1 401 Unauthorized\r\n"), std::string::npos) << wrong.out;
  // Neither the response nor, as checked after the stop, the error output may repeat a password
  // that was tried.
  EXPECT_EQ(wrong.out.find("guess-one"), std::string::npos);
  EXPECT_EQ(s.e2e.emu().requestLog().size(), before) << "a refused request reached the service";

  auto done = s.stop();
  EXPECT_EQ(done.err.find("guess-one"), std::string::npos);
  EXPECT_EQ(done.err.find(kPassword), std::string::npos);
}

TEST(E2EServeAccess, TLSWithACertificateMadeHere) {
  std::string curl = netdrift::testing::installedProgram("curl"),
              openssl = netdrift::testing::installedProgram("openssl");
  if (curl.empty() || openssl.empty()) GTEST_SKIP() << "curl and openssl are needed";
  TempDir dir;
  fs::path cert = dir.path / "cert.pem", key = dir.path / "key.pem";
  // A self-signed certificate that curl can later trust through --cacert. The address is named in
  // subjectAltName because that is where clients look for the IP they connected to, and -nodes
  // leaves the key without a passphrase.
  auto made =
      runProcess({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                  "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key.string(), "-out", cert.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  std::string pw = passwordFile(dir.path);
  Served s({"--cert", cert.string(), "--key", key.string(), "--user", "alice", "--password-file", pw}, "https");
  // The first line says http even with TLS; the scheme in use appears in the second, which is why
  // Served is told "https" to find the port.
  EXPECT_EQ(s.first, "HTTP 服务监听 http://127.0.0.1:0");
  ASSERT_NE(s.port, 0) << s.second;
  // Large enough for many records, chunks and a range across them.
  const std::string content = pattern(3 << 20);
  ASSERT_TRUE(s.e2e.emu().seedFile("/media/big.bin", content));
  const std::string user = std::string("alice:") + kPassword;

  auto whole =
      runProcess({curl, "-sS", "-f", "--cacert", cert.string(), "--user", user, s.url("/media/big.bin", "https")});
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_TRUE(whole.out == content) << "the file over TLS";
  // The range includes both ends, so 1000000-2099999 is 1100000 bytes, the length given to substr.
  // It crosses the MiB boundaries at 1048576 and 2097152.
  auto part = runProcess({curl, "-sS", "-f", "--cacert", cert.string(), "--user", user, "-r", "1000000-2099999",
                          s.url("/media/big.bin", "https")});
  EXPECT_EQ(part.status, 0) << part.err;
  EXPECT_TRUE(part.out == content.substr(1000000, 1100000)) << "a range over TLS";
  auto listing = runProcess({curl, "-sS", "-i", "--cacert", cert.string(), "--user", user, s.url("/", "https")});
  EXPECT_NE(listing.out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << listing.out;
  // A trusted TLS connection does not replace the password.
  auto refused = runProcess({curl, "-sS", "-i", "--cacert", cert.string(), s.url("/", "https")});
  EXPECT_NE(refused.out.find("HTTP/1.1 401 "), std::string::npos) << refused.out;

  // Holds curl to TLS 1.0 and 1.1, so there is no version both sides accept and curl must exit
  // with an error.
  auto old = runProcess(
      {curl, "-sS", "--cacert", cert.string(), "--tlsv1.0", "--tls-max", "1.1", "--user", user, s.url("/", "https")});
  EXPECT_NE(old.status, 0) << "TLS before 1.2 is refused";
  // The five-second limit keeps the test from hanging if the server goes on waiting for a TLS
  // handshake; a timeout is a failure of curl as well.
  auto plain = runProcess({curl, "-sS", "-m", "5", s.url("/", "http")});
  EXPECT_NE(plain.status, 0) << "no plain HTTP on the TLS port";
  // Without --cacert curl has no reason to trust the certificate, which shows that the successful
  // requests really verified it.
  auto untrusted = runProcess({curl, "-sS", "--user", user, s.url("/", "https")});
  EXPECT_NE(untrusted.status, 0) << "the certificate is checked against the one made";

  // The server still answers after the clients that failed.
  auto again = runProcess({curl, "-sS", "-f", "--cacert", cert.string(), "--user", user, s.url("/", "https")});
  EXPECT_EQ(again.status, 0) << again.err;
  auto done = s.stop();
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.err.find("PRIVATE KEY"), std::string::npos);
}

TEST(E2EServeAccess, AReachableAddressWithoutAPasswordIsWarnedOfOnce) {
  struct Case {
    const char* why;
    std::vector<std::string> flags;
    bool warned;
  } cases[] = {
      {"every interface, no password", {"--addr", "0.0.0.0:0"}, true},
      {"every interface, with a password", {"--addr", "0.0.0.0:0", "--user", "alice", "--password-file", ""}, false},
      {"loopback", {"--addr", "127.0.0.1:0"}, false},
  };
  // Not const, because the empty flag is a placeholder replaced below by the path of a password
  // file. That file lives in the home of the case's own E2E, which does not exist when the table
  // is written.
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    E2E e2e;
    for (auto& f : tc.flags)
      if (f.empty()) f = passwordFile(e2e.home());
    std::vector<std::string> args = {"serve"};
    args.insert(args.end(), tc.flags.begin(), tc.flags.end());
    auto proc = e2e.start(args);
    (void)proc->readLine();
    // Waiting for this line means serve is already listening when it is interrupted. portOf is of
    // no use here, as it accepts only 127.0.0.1.
    std::string second = proc->readLine();
    EXPECT_NE(second.find("HTTP 服务已在 http://"), std::string::npos) << second;
    proc->signal(SIGINT);
    auto done = proc->wait(20s);
    EXPECT_EQ(done.status, 0) << done.err;
    std::size_t warnings = 0;
    // Counts every occurrence by searching on from one byte past the last one found, so a warning
    // printed twice would give 2 and fail.
    for (std::size_t at = done.err.find("警告："); at != std::string::npos; at = done.err.find("警告：", at + 1))
      ++warnings;
    EXPECT_EQ(warnings, tc.warned ? 1u : 0u) << done.err;
    if (tc.warned) {
      EXPECT_EQ(done.err.back(), '\n');
    }
  }
}

TEST(E2EServeAccess, FlagsThatDoNotGoTogetherFailAtStart) {
  E2E e2e;
  std::string pw = passwordFile(e2e.home());
  fs::path md5 = e2e.home() / "md5.htpasswd";
  // An entry in the MD5 format of Apache's tool. It is well formed enough to reach the check of
  // the hash type, whose message names the file, line and user.
  netdrift::testing::writeFile(md5, "alice:$apr1$abcdefgh$0123456789abcdefghijkl\n");
  // The password file doubles as a certificate and key that exist but are neither. In the first
  // two cases the missing partner is reported, not the unsuitable content; only with both flags
  // given is the content complained of.
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  } cases[] = {
      {{"--cert", pw}, "错误: --cert and --key: give both or neither\n"},
      {{"--key", pw}, "错误: --cert and --key: give both or neither\n"},
      {{"--user", "alice"}, "错误: --user and --password-file: give both or neither\n"},
      {{"--password-file", pw}, "错误: --user and --password-file: give both or neither\n"},
      {{"--htpasswd", md5.string(), "--user", "alice"},
       "错误: --htpasswd: names its own users: give it without --user and --password-file\n"},
      {{"--htpasswd", md5.string()},
       "错误: htpasswd file \"" + md5.string() +
           "\" line 1: user \"alice\": only bcrypt entries are accepted (htpasswd -B)\n"},
      {{"--cert", pw, "--key", pw}, ""},  // not a certificate: told, whatever OpenSSL's words
  };
  for (const auto& tc : cases) {
    std::vector<std::string> args = {"serve", "--addr", "127.0.0.1:0"};
    args.insert(args.end(), tc.flags.begin(), tc.flags.end());
    std::string line;
    for (const auto& a : args) line += a + " ";
    SCOPED_TRACE(line);
    // run waits for the command to end, which suits a serve that is refused at the start.
    auto r = e2e.run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "") << "refused before the listening line";
    if (!tc.err.empty()) {
      EXPECT_EQ(r.err, tc.err);
    } else {
      // OpenSSL's wording differs between versions, so only the part written by netdrift is
      // compared.
      EXPECT_EQ(r.err.rfind("错误: tls certificate \"" + pw + "\": ", 0), 0u) << r.err;
    }
  }
}

TEST(E2EServeAccess, UsersOfAnHtpasswdFileMadeByApachesTool) {
  std::string curl = netdrift::testing::installedProgram("curl"),
              htpasswd = netdrift::testing::installedProgram("htpasswd");
  if (curl.empty() || htpasswd.empty()) GTEST_SKIP() << "curl and htpasswd (apache2-utils) are needed";
  TempDir dir;
  std::string file = (dir.path / "users").string();
  // -c creates the file, -b takes the password from the command line and -B selects bcrypt. The
  // second call leaves out -c, which would overwrite alice's entry, and sets a cost of its own
  // with -C.
  auto made = runProcess({htpasswd, "-cbB", file, "alice", "first pw"});
  ASSERT_EQ(made.status, 0) << made.err;
  made = runProcess({htpasswd, "-bB", "-C", "6", file, "bob", "second:pw"});
  ASSERT_EQ(made.status, 0) << made.err;
  Served s({"--htpasswd", file});
  ASSERT_NE(s.port, 0) << s.second;
  // Basic credentials split at the first colon, so "bob:second:pw" is user bob with the password
  // "second:pw". The refused cases are alice with bob's password and carol, who is not in the
  // file.
  struct Case {
    const char* user;
    const char* code;
  } cases[] = {
      {"alice:first pw", "200"}, {"bob:second:pw", "200"}, {"alice:second:pw", "401"}, {"carol:first pw", "401"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.user);
    // The body is thrown away and -w prints the status, so the output is the three digits alone.
    auto r = runProcess({curl, "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--user", tc.user, s.url("/")});
    EXPECT_EQ(r.out, tc.code) << r.err;
  }
}
