// Basic authentication in front of the handler: which credentials pass, what the others are
// answered, and that nothing of a refused request reaches the service.
#include <crypt.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "serve/access.h"
#include "serve/server.h"
#include "support/fake_remote.h"
#include "support/scoped.h"
#include "unit/httpd_test_client.h"

namespace netdrift::serve {
namespace {

using Clock = std::chrono::steady_clock;
using testing::FakeRemote;
using testing::TempDir;

constexpr auto kDelay = std::chrono::milliseconds(100);

std::string base64(std::string_view s) {
  // Base64 gives four characters for each three bytes begun: the 4 bytes of "u:pw" make 4 * ((4 +
  // 2) / 3) = 8. EVP_EncodeBlock also writes a zero after them, which lands on the string's own
  // terminator.
  std::string out(4 * ((s.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                  static_cast<int>(s.size()));
  return out;
}

// The header brings its own line end, as do those spelled out in the cases, so an empty string
// there means no header at all.
std::string basic(std::string_view userAndPassword) {
  return "Authorization: Basic " + base64(userAndPassword) + "\r\n";
}

// A bcrypt entry as `htpasswd -B` writes it, made with the system's crypt.
std::string bcryptOf(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // Cost 5 is 2^5 = 32 rounds, which keeps the tests quick. With no random bytes passed in, the
  // library draws its own salt. The checks here are EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  EXPECT_NE(crypt_gensalt_rn("$2y$", 5, nullptr, 0, salt, sizeof salt), nullptr);
  crypt_data data{};
  const char* hash = crypt_rn(password.c_str(), salt, &data, sizeof data);
  EXPECT_NE(hash, nullptr);
  // The hash lies inside data, which ends with this function, so it is returned as a string of its
  // own. A null must not reach std::string, and EXPECT does not stop the function.
  return hash ? hash : "";
}

std::string cause(const base::Result<std::shared_ptr<const Access>>& r) {
  return r ? std::string() : r.error().message();
}

TEST(ServeAccess, OnlyTheRightCredentialsReachTheTree) {
  TempDir dir;
  // The password is the first line without its CR LF, and the space inside it counts. The second
  // line is there to be tried as a password and refused.
  std::string passwordFile = dir.file("password", "s3cret pass\r\nsecond line is not the password\n");
  std::string htpasswd =
      dir.file("htpasswd", "# users\nalice:" + bcryptOf("s3cret pass") + "\n\nbob:" + bcryptOf("bobs") + "\n");
  // Both sources hold the same name and password, so one table of cases must get the same answers
  // from either.
  struct Way {
    const char* name;
    base::Result<std::shared_ptr<const Access>> access;
  } ways[] = {
      {"a password file", Access::fromPasswordFile("alice", passwordFile)},
      {"an htpasswd file", Access::fromHtpasswd(htpasswd)},
  };
  enum class Answer { Granted, Asked, Refused };  // Refused: after the delay, and the connection closes
  // The case cut short drops the first of 24 characters, leaving 23, which is no multiple of four.
  struct Case {
    const char* why;
    std::string headers;
    Answer answer;
  } cases[] = {
      {"the right name and password", basic("alice:s3cret pass"), Answer::Granted},
      {"the scheme's name in any case", "Authorization: bAsIc " + base64("alice:s3cret pass") + "\r\n",
       Answer::Granted},
      {"no credentials: asked for, without delay", "", Answer::Asked},
      {"another scheme: asked for Basic", "Authorization: Bearer abc\r\n", Answer::Asked},
      {"a wrong password", basic("alice:wrong"), Answer::Refused},
      {"the password with more after it", basic("alice:s3cret pass!"), Answer::Refused},
      {"the start of the password", basic("alice:s3cret"), Answer::Refused},
      {"an empty password", basic("alice:"), Answer::Refused},
      {"an unknown name", basic("mallory:s3cret pass"), Answer::Refused},
      {"the name in other case", basic("Alice:s3cret pass"), Answer::Refused},
      {"the password's second line", basic("alice:second line is not the password"), Answer::Refused},
      {"no colon", basic("alices3cret pass"), Answer::Refused},
      {"not base64", "Authorization: Basic !!!!\r\n", Answer::Refused},
      {"base64 cut short", "Authorization: Basic " + base64("alice:s3cret pass").substr(1) + "\r\n", Answer::Refused},
      {"Basic with nothing after it", "Authorization: Basic\r\n", Answer::Refused},
  };
  for (auto& way : ways) {
    SCOPED_TRACE(way.name);
    ASSERT_TRUE(way.access) << cause(way.access);
    auto remote = std::make_shared<FakeRemote>();
    remote->addFile("/d/f.txt", "0123456789", 1700000000);
    Options options;
    options.access = *way.access;
    options.failedLoginDelay = kDelay;
    auto srv = createServer(remote, "127.0.0.1:0", options);
    // The front's handler uses srv by reference. Declared after it, the front is destroyed first,
    // so no request can find the server gone.
    httpd::Server front([&](httpd::Request& r, httpd::ResponseWriter& w) { srv->serveHTTP(w, r); });
    ASSERT_TRUE(front.start("127.0.0.1:0"));
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.why);
      // Counted anew for each case, because the granted ones do call the service.
      auto callsBefore = remote->calls().size();
      // A new connection for each case, since a refusal closes the one it came on.
      httpd::testclient::RawClient c(front.port());
      auto from = Clock::now();
      auto r = c.roundTrip(httpd::testclient::get("/d/f.txt", tc.headers));
      auto took = Clock::now() - from;
      ASSERT_TRUE(r);
      if (tc.answer == Answer::Granted) {
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "0123456789");
        continue;
      }
      EXPECT_EQ(r->status, 401);
      EXPECT_EQ(r->header("WWW-Authenticate"), R"(Basic realm="netdrift", charset="UTF-8")");
      // Status, challenge and body are the same for an unknown name and a wrong password, so the
      // answer does not tell which of them was wrong.
      EXPECT_EQ(r->body, "authentication required\n");
      EXPECT_EQ(remote->calls().size(), callsBefore) << "a refused request reached the service";
      if (tc.answer == Answer::Refused) {
        // Only a lower bound, so a slow machine cannot fail it. The connection left open is what
        // tells Asked from Refused below.
        EXPECT_GE(took, kDelay);
        EXPECT_EQ(r->header("Connection"), "close");
      } else {
        EXPECT_NE(r->header("Connection"), "close");
      }
    }
    // Compared as a string, since two const char* would compare their addresses. Only this source
    // knows bob, whose entry comes after a blank line.
    if (std::string(way.name) == "an htpasswd file") {
      httpd::testclient::RawClient c(front.port());
      auto r = c.roundTrip(httpd::testclient::get("/d/f.txt", basic("bob:bobs")));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200) << "every user of the file";
    }
  }
}

TEST(ServeAccess, FilesThatCannotServeAreRefusedAtStart) {
  TempDir dir;
  // One real hash serves the whole table, whole where an entry must load and cut to 50 of its 60
  // characters where it must not.
  std::string good = bcryptOf("pw");
  struct Case {
    const char* why;
    // Several cases write the same file name, so each file is written inside its call, right
    // before it is loaded. Written while the table is built, the last content would stand for all
    // of them.
    std::function<base::Result<std::shared_ptr<const Access>>()> load;
    std::string error;  // a part of the message; empty: loads
  } cases[] = {
      {"a missing password file", [&] { return Access::fromPasswordFile("u", (dir.path / "none").string()); },
       "password file"},
      {"an empty first line", [&] { return Access::fromPasswordFile("u", dir.file("empty", "\nsecret\n")); },
       "the first line is empty"},
      {"a name that Basic cannot carry", [&] { return Access::fromPasswordFile("a:b", dir.file("p", "pw\n")); },
       "no colon"},
      {"a password file without a line end", [&] { return Access::fromPasswordFile("u", dir.file("p", "pw")); }, ""},
      {"a missing htpasswd file", [&] { return Access::fromHtpasswd((dir.path / "none").string()); }, "htpasswd file"},
      {"an htpasswd file of comments only", [&] { return Access::fromHtpasswd(dir.file("h", "# none\n\n")); },
       "no users"},
      {"an MD5 entry", [&] { return Access::fromHtpasswd(dir.file("h", "a:" + good + "\nb:$apr1$xy$abcdefgh\n")); },
       "line 2: user \"b\": only bcrypt entries are accepted (htpasswd -B)"},
      {"a SHA-1 entry", [&] { return Access::fromHtpasswd(dir.file("h", "c:{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=\n")); },
       "line 1: user \"c\": only bcrypt"},
      {"a plain password", [&] { return Access::fromHtpasswd(dir.file("h", "d:secret\n")); }, "only bcrypt"},
      {"a bcrypt entry cut short", [&] { return Access::fromHtpasswd(dir.file("h", "e:" + good.substr(0, 50))); },
       "only bcrypt"},
      {"a line without a name", [&] { return Access::fromHtpasswd(dir.file("h", ":" + good + "\n")); },
       "line 1: not user:hash"},
      {"entries with Windows line ends", [&] { return Access::fromHtpasswd(dir.file("h", "a:" + good + "\r\n")); }, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    auto r = tc.load();
    if (tc.error.empty()) {
      EXPECT_TRUE(r) << cause(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(tc.error), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().find('\n'), std::string::npos) << "one line";
    // The word stands in the contents of two cases, the plain password and the line after an empty
    // first one. A file name holding it could fail this check through a path in the message.
    EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << "no password in the message";
  }
}

TEST(ServeAccess, APasswordFileOthersCanReadIsWarnedOf) {
  TempDir dir;
  std::string path = dir.file("password", "pw\n");
  // The trace prints the mode in decimal: 0640 shows as 416.
  for (mode_t mode : {0600, 0400, 0640, 0604}) {
    SCOPED_TRACE(mode);
    // Set by chmod, because the umask can take bits from a mode given at creation but not from
    // this one.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    auto a = Access::fromPasswordFile("u", path);
    ASSERT_TRUE(a) << cause(a);
    // The mask keeps the bits of group and others: 0640 leaves 040 and 0604 leaves 04, while 0600
    // and 0400 leave nothing.
    bool ownerOnly = (mode & 077) == 0;
    ASSERT_EQ((*a)->warnings().size(), ownerOnly ? 0u : 1u);
    if (!ownerOnly) {
      EXPECT_NE((*a)->warnings()[0].find(path), std::string::npos);
    }
    // A warning does not keep the file from serving. check takes the header's value alone, so
    // basic(), with its name and line end, does not fit here.
    EXPECT_EQ((*a)->check("Basic " + base64("u:pw")), Access::Verdict::Granted);
  }
}

}  // namespace
}  // namespace netdrift::serve
