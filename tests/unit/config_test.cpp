/*
 * Exercises the configuration record and its file on real temporary directories. A record gets its
 * defaults, is validated, and is then encoded and put in place through a temporary file; loading
 * goes the other way and ends with the same defaults and validation. The tests compare exact
 * bytes, messages and permission bits, because users and later runs depend on them. Further tests
 * cover the lock beside the file that keeps token renewals apart, saves prepared ahead of their
 * data, and the backup and recovery copies.
 */
#include "config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/files.h"
#include "support/scoped.h"

namespace fs = std::filesystem;
using netdrift::config::Config;
using netdrift::testing::TempDir;

namespace {

using netdrift::testing::readFile;

// Binary mode keeps the bytes as given, and the stream closes on return, so a load right after
// sees the full text. The parent directory must already exist; unlike a save, this does not create
// it.
void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// The nine permission bits as a number, for comparing with an octal literal. stat follows symbolic
// links, so for a link this is the mode of the file it leads to.
unsigned mode(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// The smallest record that can be saved: validation asks for these two values, and the defaults
// cover the rest. Defaults are not applied here, so tests can watch them being filled in.
Config minimal() {
  Config c;
  c.clientID = "app";
  c.clientSecret = "fake-secret";
  return c;
}

}  // namespace

TEST(ConfigFile, RoundTripsByteForByte) {
  // Every key, in the order the file is written, with characters that need escaping.
  const std::string text =
      "{\n"
      "  \"client_id\": \"app\\u003cid\\u003e\",\n"
      "  \"client_secret\": \"s\\u0026cret\",\n"
      "  \"redirect_uri\": \"http://127.0.0.1:53682/callback\",\n"
      "  \"access_token\": \"fake-access\",\n"
      "  \"refresh_token\": \"fake-refresh\",\n"
      "  \"expires_at\": \"2026-12-14T12:30:05.1234+08:00\",\n"
      "  \"root\": \"/apps/测试\",\n"
      "  \"user_agent\": \"pan.baidu.com\",\n"
      "  \"upload_parts\": 3,\n"
      "  \"part_size\": 4194304,\n"
      "  \"api_base\": \"http://127.0.0.1:9000\",\n"
      "  \"oauth_base\": \"https://oauth.example\",\n"
      "  \"upload_base\": \"http://localhost:9001\"\n"
      "}\n";
  TempDir dir;
  writeFile(dir.path / "config.json", text);
  auto loaded = netdrift::config::load(dir.path / "config.json");
  ASSERT_TRUE(loaded) << loaded.error().message();
  // "+08:00" is 8 * 3600 = 28800 seconds. The offset has to be kept with the time: the same moment
  // written in UTC would be equal as a time but would change the file.
  EXPECT_EQ(loaded->expiresAt.offset(), 8 * 3600);
  ASSERT_TRUE(netdrift::config::save(dir.path / "copy.json", *loaded));
  EXPECT_EQ(readFile(dir.path / "copy.json"), text);
}

TEST(ConfigFile, FreshRecordIsWrittenWithDefaultsAndWithoutEmptyKeys) {
  TempDir dir;
  Config c = minimal();
  // Two directory levels are missing, and the save has to create both.
  const fs::path file = dir.path / "new" / "deeper" / "config.json";
  ASSERT_TRUE(netdrift::config::save(file, c));
  EXPECT_EQ(readFile(file),
            "{\n"
            "  \"client_id\": \"app\",\n"
            "  \"client_secret\": \"fake-secret\",\n"
            "  \"redirect_uri\": \"http://127.0.0.1:53682/callback\",\n"
            "  \"expires_at\": \"0001-01-01T00:00:00Z\",\n"
            "  \"root\": \"/\",\n"
            "  \"user_agent\": \"pan.baidu.com\",\n"
            "  \"upload_parts\": 3\n"
            "}\n");
  // The file holds secrets, so only its owner may read it, and the directories made for it are
  // closed to others as well.
  EXPECT_EQ(mode(file), 0600u);
  EXPECT_EQ(mode(dir.path / "new"), 0700u);
  EXPECT_EQ(mode(dir.path / "new" / "deeper"), 0700u);
  // Save applies the defaults to the caller's record too.
  EXPECT_EQ(c.root, "/");
  // A caller that goes on using its record after saving sees the same values as a later load of
  // the file.
  EXPECT_EQ(c.uploadParts, 3);
  // Nothing but the file is left in the directory.
  int entries = 0;
  // Counts every entry, hidden ones included, so a temporary file left by the save would make it
  // 2.
  for ([[maybe_unused]] auto& e : fs::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

// A leading slash is added when missing and one trailing slash is taken off, just one: "/a//"
// becomes "/a/". Base addresses differ, losing all their trailing slashes.
TEST(ConfigFile, RootDefaults) {
  struct Case {
    const char* root;
    const char* want;
  } cases[] = {
      {"apps/demo/", "/apps/demo"},   {"", "/"}, {"/", "/"}, {"//", "/"}, {"/a//", "/a/"}, {"a", "/a"},
      {"/a/./b/../c", "/a/./b/../c"},  // only the slashes at the ends are touched
  };
  for (const auto& tc : cases) {
    Config c = minimal();
    c.root = tc.root;
    c.applyDefaults();
    EXPECT_EQ(c.root, tc.want) << "root " << tc.root;
  }
}

// Validation reports the first rule broken, so the order of the rules decides which message a user
// sees. Rows that break two rules at once fix that order.
TEST(ConfigFile, ValidationRulesInOrder) {
  struct Case {
    const char* why;
    // Applied to a valid record with its defaults filled in, so a row breaks only the rules it
    // means to.
    std::function<void(Config&)> change;
    // Passed to validate: true for a caller that cannot work without a token, false for one that
    // only needs a well-formed record.
    bool requireToken;
    std::string want;  // "" means valid
  } cases[] = {
      {"complete record", [](Config&) {}, false, ""},
      {"client id of spaces, even with a token",
       [](Config& c) {
         // A client ID of spaces counts as missing. The token is set to show that it does not make
         // up for that.
         c.clientID = "   ";
         c.accessToken = "t";
       },
       true, "client_id and client_secret are required"},
      {"empty secret", [](Config& c) { c.clientSecret = ""; }, false, "client_id and client_secret are required"},
      {"no token when one is required", [](Config&) {}, true, "no OAuth token; run `netdrift auth` first"},
      {"a refresh token alone is enough", [](Config& c) { c.refreshToken = "r"; }, true, ""},
      {"token rule comes before upload_parts", [](Config& c) { c.uploadParts = 33; }, true,
       "no OAuth token; run `netdrift auth` first"},
      {"33 parts", [](Config& c) { c.uploadParts = 33; }, false, "upload_parts must be between 1 and 32"},
      {"-1 parts", [](Config& c) { c.uploadParts = -1; }, false, "upload_parts must be between 1 and 32"},
      {"1 part", [](Config& c) { c.uploadParts = 1; }, false, ""},
      {"32 parts", [](Config& c) { c.uploadParts = 32; }, false, ""},
      {"part size just below 4 MiB", [](Config& c) { c.partSize = 4194303; }, false,
       "part_size must be 0 or at least 4 MiB"},
      {"negative part size", [](Config& c) { c.partSize = -1; }, false, "part_size must be 0 or at least 4 MiB"},
      {"4 MiB", [](Config& c) { c.partSize = 4194304; }, false, ""},
      {"32 MiB", [](Config& c) { c.partSize = 33554432; }, false, ""},
      {"above 32 MiB", [](Config& c) { c.partSize = 33554433; }, false,
       "part_size cannot exceed Baidu's 32 MiB maximum"},
      {"https api base", [](Config& c) { c.apiBase = "https://pan.example.com"; }, false, ""},
      {"http on loopback", [](Config& c) { c.oauthBase = "http://127.1.2.3:8080"; }, false, ""},
      {"http on ::1", [](Config& c) { c.uploadBase = "http://[::1]:8080"; }, false, ""},
      {"http on localhost", [](Config& c) { c.apiBase = "http://localhost"; }, false, ""},
      {"http elsewhere", [](Config& c) { c.apiBase = "http://example.com"; }, false,
       "api_base must be an https URL or an http URL on a loopback host"},
      {"http on a look-alike host", [](Config& c) { c.oauthBase = "http://127.0.0.1.example.com"; }, false,
       "oauth_base must be an https URL or an http URL on a loopback host"},
      {"credentials in the URL", [](Config& c) { c.uploadBase = "http://127.0.0.1@evil.example"; }, false,
       "upload_base must be an https URL or an http URL on a loopback host"},
      {"no scheme", [](Config& c) { c.apiBase = "pan.baidu.com"; }, false,
       "api_base must be an https URL or an http URL on a loopback host"},
      {"base URLs are checked after the six rules",
       [](Config& c) {
         // Both the address and the part size are wrong, and the part size is the one reported.
         c.apiBase = "ftp://x";
         c.partSize = 1;
       },
       false, "part_size must be 0 or at least 4 MiB"},
  };
  for (const auto& tc : cases) {
    Config c = minimal();
    // Defaults come before the change, so the value under test reaches validate as the row wrote
    // it and is not filled in or trimmed on the way.
    c.applyDefaults();
    tc.change(c);
    auto st = c.validate(tc.requireToken);
    if (tc.want.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // good result.
      EXPECT_TRUE(st) << tc.why << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << tc.why;
      EXPECT_EQ(st.error().message(), tc.want) << tc.why;
    }
  }
}

// A base URL starts every address the client sends, so what is kept is the text as written,
// less trailing slashes; validation decides only whether it may be used.
TEST(ConfigFile, BaseURLsAreKeptAsWrittenOrRefused) {
  // Refusals share this one message whatever the reason, so why in the table is what tells the
  // rows apart.
  const std::string refused = "api_base must be an https URL or an http URL on a loopback host";
  struct Case {
    const char* text;
    // Null rather than an empty string marks a refusal, which leaves no doubt about what an empty
    // text would mean.
    const char* kept;  // after applyDefaults; null when the text is refused
    const char* why;
  } cases[] = {
      {"https://pan.baidu.com", "https://pan.baidu.com", "the default"},
      {"https://pan.example.com/", "https://pan.example.com", "a trailing slash is dropped"},
      {"https://pan.example.com/api//", "https://pan.example.com/api", "all trailing slashes"},
      {"HTTPS://Pan.Example.COM/", "HTTPS://Pan.Example.COM", "letter case is kept"},
      {"https://pan.example.com:8443/a%20b/", "https://pan.example.com:8443/a%20b", "port and escapes are kept"},
      {"http://127.0.0.1:1/", "http://127.0.0.1:1", "plain http on loopback"},
      {"http://127.200.3.4", "http://127.200.3.4", "anywhere in 127.0.0.0/8"},
      {"http://[::1]:8080/", "http://[::1]:8080", "the IPv6 loopback"},
      {"http://localhost:9/x/", "http://localhost:9/x", "localhost"},
      {"http://127.1:8080", "http://127.1:8080", "a short form of 127.0.0.1, which is where it connects"},
      {"http://example.com", nullptr, "plain http elsewhere"},
      {"http://128.0.0.1", nullptr, "just outside loopback"},
      {"http://127.0.0.1.example.com", nullptr, "a look-alike name"},
      {"http://[::2]", nullptr, "another IPv6 address"},
      {"https://user:pw@pan.example.com", nullptr, "credentials"},
      {"https://pan.example.com?x=1", nullptr, "a query"},
      {"https://pan.example.com/api#top", nullptr, "a fragment"},
      {"https://pan.example.com/api?x=1", nullptr, "a query after a path"},
      {"https://pan.example.com:port", nullptr, "a port that is not a number"},
      {"https://pan example.com", nullptr, "a space in the host"},
      {"ftp://pan.example.com", nullptr, "another scheme"},
      {"pan.example.com", nullptr, "no scheme"},
      {"https://", nullptr, "no host"},
      {"https:///api", nullptr, "an empty authority"},
  };
  for (const auto& tc : cases) {
    Config c = minimal();
    c.apiBase = tc.text;
    // Trimming happens here and not in validate, so it runs first and validate judges the trimmed
    // text. This is the same order a save uses, and the reverse of the change-after-defaults order
    // in the rule table above.
    c.applyDefaults();
    auto st = c.validate(false);
    if (tc.kept) {
      EXPECT_TRUE(st) << tc.why << ": " << st.error().message();
      EXPECT_EQ(c.apiBase, tc.kept) << tc.why;
    } else {
      // An accepted address gives an empty string here, which differs from the message and fails
      // the row.
      EXPECT_EQ(st ? "" : st.error().message(), refused) << tc.why;
      // Keeping the refused text untouched lets the user find in the file exactly what was typed.
      EXPECT_EQ(c.apiBase, tc.text) << tc.why << ": a refused text is left alone";
    }
  }
}

TEST(ConfigFile, LoadReadsLeniently) {
  TempDir dir;
  // Keys in any letter case, unknown keys, nulls and missing keys.
  writeFile(dir.path / "c.json", R"({"CLIENT_ID":"app","Client_Secret":"s","upload_parts":null,"extra":[1,2],)"
                                 R"("root":"apps/demo/","API_BASE":"http://127.0.0.1:1/"})");
  auto c = netdrift::config::load(dir.path / "c.json");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->clientID, "app");
  // The file has null for this key, which counts as absent and gets the default instead of a type
  // error.
  EXPECT_EQ(c->uploadParts, 3);
  EXPECT_EQ(c->root, "/apps/demo");
  EXPECT_EQ(c->apiBase, "http://127.0.0.1:1");  // trailing slash dropped
  // With no expires_at in the file the time stays at its zero value, which stands for an unknown
  // expiry.
  EXPECT_TRUE(c->expiresAt.isZero());
}

// Failures from each stage of a load: finding the file, parsing it, matching field types, and
// validating the record. The message has to say which stage it was.
TEST(ConfigFile, LoadErrors) {
  TempDir dir;
  struct Case {
    const char* why;
    // Null leaves the file out, while an empty string creates an empty file; the two give
    // different errors.
    const char* content;  // null: no file
    std::string want;
  } cases[] = {
      {"missing file", nullptr, "does not exist; run `netdrift config` first"},
      {"empty file", "", "parse config: 配置文件不是有效的 JSON：文本不完整"},
      {"wrong type", R"({"client_id":"a","client_secret":"b","upload_parts":"3"})",
       "parse config: JSON 字段 upload_parts 的类型不对：应为整数，实为字符串"},
      {"not an object", "[1]", "parse config: JSON 的类型不对：config 应为对象，实为数组"},
      {"fails validation", R"({"client_id":"a","client_secret":"b","part_size":4194303})",
       "part_size must be 0 or at least 4 MiB"},
      {"bad expiry", R"({"client_id":"a","client_secret":"b","expires_at":"yesterday"})",
       "parse config: 时间 \"yesterday\" 不是 RFC 3339 格式"},
  };
  for (const auto& tc : cases) {
    fs::path file = dir.path / "x.json";
    // Clears the previous row's file, so a row with null content really finds nothing. Removing a
    // file that is not there is not an error.
    fs::remove(file);
    if (tc.content) writeFile(file, tc.content);
    auto c = netdrift::config::load(file);
    ASSERT_FALSE(c) << tc.why;
    // Looks for the wanted text anywhere in the message, as a path or other context may stand
    // around it.
    EXPECT_NE(c.error().message().find(tc.want), std::string::npos) << tc.why << ": " << c.error().message();
  }
  auto missing = netdrift::config::load(dir.path / "dir with \"quote\"/c.json");
  // The path is printed in quotes, so a quote inside it is escaped with a backslash and the reader
  // can see where the name ends.
  EXPECT_EQ(missing.error().message(), "config \"" + (dir.path / "dir with \\\"quote\\\"/c.json").string() +
                                           "\" does not exist; run `netdrift config` first");
}

TEST(ConfigFile, FailedSaveLeavesEverythingAsItWas) {
  TempDir dir;
  // An invalid record writes nothing at all, not even the directory.
  Config bad;
  // The client secret is missing, so validation refuses the record before the save touches the
  // disk.
  bad.clientID = "app";
  auto st = netdrift::config::save(dir.path / "sub" / "config.json", bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "client_id and client_secret are required");
  EXPECT_FALSE(fs::exists(dir.path / "sub"));

  // A rename that fails (the target is a directory) keeps the old state and leaves no temporary.
  fs::create_directory(dir.path / "taken");
  // The record itself is valid, so the save gets as far as the last step, where a file cannot be
  // renamed over a directory.
  Config c = minimal();
  st = netdrift::config::save(dir.path / "taken", c);
  ASSERT_FALSE(st);
  // Only the step is compared, since the system's reason follows it.
  EXPECT_EQ(st.error().message().rfind("replace config: ", 0), 0u) << st.error().message();
  // By then the temporary file existed in this directory; any name but "taken" means it was not
  // removed.
  for (auto& e : fs::directory_iterator(dir.path)) EXPECT_EQ(e.path().filename(), "taken");

  // A time outside years 0-9999 cannot be encoded.
  c.expiresAt = netdrift::base::Time::fromUnix(400000000000, 0, 0);
  // 400000000000 seconds after 1970 falls beyond the year 14000, more than the four year digits of
  // RFC 3339 can hold. Encoding fails before the target is created.
  st = netdrift::config::save(dir.path / "c.json", c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("encode config: ", 0), 0u);
  EXPECT_FALSE(fs::exists(dir.path / "c.json"));
}

// The two environment values are passed in as arguments, so the rules are tested without changing
// the environment of the test process.
TEST(ConfigFile, DefaultPath) {
  struct Case {
    // Null means the variable is unset. An empty XDG value is treated the same way and falls back
    // to HOME, but a relative one is an error even though HOME could serve.
    const char* xdg;
    const char* home;
    std::string want;
    bool ok;
  } cases[] = {
      {"/x/cfg/", "/home/u", "/x/cfg/netdrift/config.json", true},
      {"", "/home/u/", "/home/u/.config/netdrift/config.json", true},
      {nullptr, "/home/u", "/home/u/.config/netdrift/config.json", true},
      {"relative", "/home/u", "find config directory: path in $XDG_CONFIG_HOME is relative", false},
      {nullptr, nullptr, "find config directory: neither $XDG_CONFIG_HOME nor $HOME are defined", false},
  };
  for (const auto& tc : cases) {
    auto p = netdrift::config::defaultPath(tc.xdg, tc.home);
    if (tc.ok) {
      ASSERT_TRUE(p);
      EXPECT_EQ(*p, tc.want);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), tc.want);
    }
  }
}

// The path may come from a user, so a load checks what it names and how big it is before reading.
// Without those checks some of these rows would hang the test instead of failing it.
TEST(ConfigFile, OnlyABoundedRegularFileIsRead) {
  TempDir dir;
  const fs::path fifo = dir.path / "fifo.json";
  // With no writer at the other end, an ordinary open of this FIFO for reading would wait forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path big = dir.path / "big.json";
  {
    // Valid JSON up to the end, so only the size can refuse it.
    std::string text = "{\"client_id\":\"app\",\"client_secret\":\"fake-secret\",\"root\":\"/";
    // The letters alone fill the limit, and the keys around them push the text past it. Using the
    // constant keeps the file too large if the limit changes, although the expected message spells
    // out 1048576.
    text += std::string(netdrift::config::kMaxFileSize, 'a') + "\"}";
    writeFile(big, text);
  }
  struct Case {
    fs::path path;
    std::string want;
    const char* why;
  } cases[] = {
      {fifo, "read config: " + fifo.string() + " is not a regular file", "a FIFO would block the open and the read"},
      {"/dev/zero", "read config: /dev/zero is not a regular file", "a device never ends"},
      {dir.path, "read config: " + dir.path.string() + " is not a regular file", "a directory"},
      {big, "read config: " + big.string() + " is larger than 1048576 bytes", "a huge file is not read whole"},
  };
  for (const auto& tc : cases) {
    auto c = netdrift::config::load(tc.path);
    ASSERT_FALSE(c) << tc.why;
    EXPECT_EQ(c.error().message(), tc.want) << tc.why;
  }
}

// A rename onto the link's own name would replace the link with a plain file and leave the real
// one stale. The save therefore has to work out the target and do its replacing there.
TEST(ConfigFile, SaveWritesThroughASymbolicLink) {
  TempDir dir;
  fs::create_directory(dir.path / "real");
  writeFile(dir.path / "real" / "netdrift.json", "old");
  fs::create_directory(dir.path / "netdrift");
  const fs::path link = dir.path / "netdrift" / "config.json";
  // Relative to the directory the link lies in, not to the working directory of the test, so the
  // save has to resolve it from there.
  fs::create_symlink("../real/netdrift.json", link);

  Config c = minimal();
  ASSERT_TRUE(netdrift::config::save(link, c));
  EXPECT_TRUE(fs::is_symlink(link));
  // The link's text must stay the same too: one rewritten as an absolute path would still work but
  // would break once the directories are moved.
  EXPECT_EQ(fs::read_symlink(link), "../real/netdrift.json");
  // The save has already put the defaults into c, so encoding it again gives the same text; the
  // file adds one newline at its end.
  EXPECT_EQ(readFile(dir.path / "real" / "netdrift.json"), *netdrift::config::encode(c) + "\n");
  EXPECT_EQ(mode(dir.path / "real" / "netdrift.json"), 0600u);
  // The temporary file went beside the target, and nothing is left of it.
  for (auto& e : fs::directory_iterator(dir.path / "real")) EXPECT_EQ(e.path().filename(), "netdrift.json");
}

// Goes through a lock's life: taken through a link, waited for in vain, handed on, and not
// obtainable at all. Both holders live in this process, so the lock must belong to an open file
// rather than to the process, or the second would get it at once.
TEST(ConfigFile, TokenLockKeepsOtherHoldersWaitingUntilDropped) {
  using namespace std::chrono_literals;
  using netdrift::config::TokenLock;
  const auto background = netdrift::base::Context::background();
  TempDir dir;
  fs::create_directory(dir.path / "real");
  const fs::path target = dir.path / "real" / "netdrift.json";
  writeFile(target, "{}");
  const fs::path link = dir.path / "config.json";
  fs::create_symlink("real/netdrift.json", link);

  auto first = TokenLock::acquire(background, link);
  ASSERT_TRUE(first) << first.error().message();
  // Two processes may name one configuration differently, one through the link and one directly.
  // Resolving the link first brings them to the same lock file.
  EXPECT_EQ(*TokenLock::pathFor(link), target.string() + ".lock");
  EXPECT_EQ(mode(target.string() + ".lock"), 0600u);
  EXPECT_FALSE(fs::exists(dir.path / "config.json.lock")) << "the lock goes beside the file that the link names";

  // Another holder, naming the file directly, waits; an interrupt ends the wait promptly.
  // The clock starts before the canceller does, so its pause lies wholly inside what is measured.
  auto ctx = background.withCancel();
  const auto start = std::chrono::steady_clock::now();
  // Cancels from another thread, because the acquire below blocks this one.
  std::thread canceller([&] {
    std::this_thread::sleep_for(150ms);
    ctx.cancel();
  });
  auto second = TokenLock::acquire(ctx, target);
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "已取消");
  // At least 150 ms shows that the call really waited for the lock, and under 700 ms that the
  // cancel ended the wait soon after.
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 700ms);

  // A waiting holder gets it once it is dropped; the lock file stays for the next one.
  std::atomic<bool> got{false};
  // Whether this thread asks before or after the lock is dropped, it must end up with it. Its own
  // lock is let go when the function returns.
  std::thread waiter([&] {
    auto third = TokenLock::acquire(background, target);
    got = static_cast<bool>(third);
  });
  // Destroys the holder, which is what releases the lock; there is no separate unlock call in this
  // test.
  first->reset();
  EXPECT_TRUE(netdrift::testing::eventually([&] { return got.load(); }));
  // The thread writes to got, a local of this test, so it has to finish before the test returns.
  waiter.join();
  // Deleting the file on release would let one process lock the deleted file while another locks a
  // new one of the same name, both believing they hold the lock.
  EXPECT_TRUE(fs::exists(target.string() + ".lock"));

  // A lock file that cannot be made fails with the step named.
  auto missing = TokenLock::acquire(background, dir.path / "absent" / "config.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "lock config: open " + (dir.path / "absent" / "config.json.lock").string() + ": 文件或目录不存在");
}

// Whoever waits for the lock learns who holds it: the holder's pid and purpose are in the lock
// file while it holds it, one line names them once the wait has lasted, and a wait that gives up
// at a deadline names them in its error.
TEST(ConfigFile, TokenLockNamesItsHolderToThoseWaiting) {
  using namespace std::chrono_literals;
  using netdrift::config::LockWait;
  using netdrift::config::TokenLock;
  const auto background = netdrift::base::Context::background();
  TempDir dir;
  const fs::path target = dir.path / "config.json";
  writeFile(target, "{}");
  const std::string lockPath = target.string() + ".lock";
  const std::string pid = std::to_string(::getpid());
  std::vector<std::string> lines;
  LockWait waiting;
  // Well below the 400 ms deadline used below, so the notice is due before the wait gives up.
  waiting.noticeAfter = 50ms;
  waiting.notice = [&](const std::string& line) { lines.push_back(line); };

  struct Case {
    const char* why;
    // True takes the lock through TokenLock with a purpose; false locks the file with a bare flock
    // and writes nothing into it.
    bool holderWrites;  // a holder of this program, or one that only takes the lock
    std::string wantHolder;
  } cases[] = {
      {"a holder that names itself", true, "process " + pid + " (a token renewal)"},
      {"a holder that names nothing", false, "another process"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    lines.clear();
    std::unique_ptr<TokenLock> holder;
    int bare = -1;
    if (tc.holderWrites) {
      LockWait renewal;
      // Written after the pid as the holder's single line, from which a waiting process builds its
      // message.
      renewal.purpose = "a token renewal";
      auto held = TokenLock::acquire(background, target, renewal);
      ASSERT_TRUE(held) << held.error().message();
      holder = std::move(*held);
      EXPECT_EQ(readFile(lockPath), pid + " a token renewal\n");
    } else {
      // Opened without O_CREAT, so this row depends on the one before it having created the lock
      // file. The file must also be empty by now, or the wrong holder would be named.
      bare = ::open(lockPath.c_str(), O_RDWR);
      ASSERT_GE(bare, 0);
      ASSERT_EQ(::flock(bare, LOCK_EX), 0);
    }
    // Blocks until the timeout, since the holder is kept until after the checks.
    auto waited = TokenLock::acquire(background.withTimeout(400ms), target, waiting);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message(), "lock config: " + tc.wantHolder + " holds the configuration lock " + lockPath);
    // The message names the holder, yet the error must still be recognised as a passed deadline by
    // code that tests for it.
    EXPECT_TRUE(netdrift::base::is(waited.error(), netdrift::base::errDeadlineExceeded()));
    // A holder with a known pid may merely be stopped, so the advice gives the command to resume
    // it. Without a pid there is no command to offer.
    const std::string advice = tc.holderWrites ? "; resume it (fg, or kill -CONT " + pid + ") or end it"
                                               : "; end that process if it does not finish";
    EXPECT_EQ(lines, std::vector<std::string>{"netdrift: waiting for the configuration lock " + lockPath + " held by " +
                                              tc.wantHolder + advice})
        << "one line, once";
    // Drops whichever holder this row used, so the next one starts with a free lock; resetting an
    // empty pointer does nothing.
    holder.reset();
    if (bare >= 0) ::close(bare);
  }
  // The first holder's line was cleared when it let go and the bare one wrote none. A line left
  // behind would blame a process that no longer has the lock.
  EXPECT_EQ(readFile(lockPath), "") << "a holder that let go is named no more";
  lines.clear();
  auto free = TokenLock::acquire(background, target, waiting);
  EXPECT_TRUE(free);
  EXPECT_TRUE(lines.empty()) << "no line when nothing was waited for";
}

// A save in two steps: prepare creates the directory and a temporary file, so problems with the
// place show up before there is anything to lose, and commit puts the record in place.
TEST(ConfigFile, PreparedSaveFailsEarlyAndCleansUp) {
  TempDir dir;
  // Root is not stopped by permissions; a directory that cannot exist stops everyone.
  writeFile(dir.path / "file", "x");
  // The parent "file" is a regular file, so no directory can be made there, whoever runs the test.
  auto p = netdrift::config::PendingSave::prepare((dir.path / "file" / "config.json").string());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message().rfind("create config directory: ", 0), 0u) << p.error().message();

  // A prepared save that is never committed leaves nothing behind.
  const fs::path path = dir.path / "cfg" / "config.json";
  {
    auto pending = netdrift::config::PendingSave::prepare(path.string());
    ASSERT_TRUE(pending) << pending.error().message();
    EXPECT_EQ(mode(dir.path / "cfg"), 0700u);
    // The temporary file must exist as soon as prepare returns. Its name starts with ".config-",
    // and each match adds 1 to the count.
    int temporaries = 0;
    for (auto& e : fs::directory_iterator(dir.path / "cfg"))
      temporaries += e.path().filename().string().rfind(".config-", 0) == 0;
    EXPECT_EQ(temporaries, 1);
  }
  // Leaving the block destroyed the pending save, which removes its temporary file. The directory
  // it created stays.
  EXPECT_TRUE(fs::is_empty(dir.path / "cfg"));

  // A committed one is the file; the record got its defaults.
  auto pending = netdrift::config::PendingSave::prepare(path.string());
  ASSERT_TRUE(pending);
  Config c = minimal();
  // Takes the record only now, so it can be filled with values that were not known when the save
  // was prepared.
  ASSERT_TRUE((*pending)->commit(c));
  EXPECT_EQ(c.root, "/");
  EXPECT_EQ(readFile(path), *netdrift::config::encode(c) + "\n");
  EXPECT_EQ(mode(path), 0600u);
  // Destroying a committed save must leave the file alone; the cleanup applies only to a save that
  // was not completed.
  pending->reset();
  for (auto& e : fs::directory_iterator(dir.path / "cfg")) EXPECT_EQ(e.path().filename(), "config.json");
}

TEST(ConfigFile, BackupAndRecoveryCopies) {
  TempDir dir;
  const fs::path path = dir.path / "config.json";
  // Not valid JSON on purpose: a backup copies the bytes without parsing them, as a broken file is
  // one a user may want to keep.
  writeFile(path, "{broken");
  ::chmod(path.c_str(), 0644);
  auto first = netdrift::config::backup(path);
  // Taken right after the first with nothing changed, so the name has to be made unique and the
  // earlier copy must not be overwritten.
  auto second = netdrift::config::backup(path);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second) << "each backup is a new file";
  for (const auto& b : {*first, *second}) {
    EXPECT_EQ(fs::path(b).parent_path(), dir.path);
    EXPECT_EQ(fs::path(b).filename().string().rfind("config.json.bak-", 0), 0u) << b;
    EXPECT_EQ(readFile(b), "{broken");
    // The original was opened up to 0644, so this shows that a copy gets its own strict mode and
    // does not inherit the looser one.
    EXPECT_EQ(mode(b), 0600u);
  }
  // Nothing to keep: no file, or no regular file.
  auto none = netdrift::config::backup(dir.path / "absent.json");
  // Success with an empty path means there was nothing to copy. A caller has to tell this apart
  // from a failed backup, which returns an error.
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  // Reading this device would not end, so the backup has to look at the file type before it
  // copies.
  auto device = netdrift::config::backup("/dev/zero");
  ASSERT_TRUE(device);
  EXPECT_EQ(*device, "");

  Config c = minimal();
  c.applyDefaults();
  c.refreshToken = "fake-refresh";
  // The cache directory does not exist yet; the call creates it together with a netdrift directory
  // inside, where the copy goes.
  auto kept = netdrift::config::saveRecovery(c, (dir.path / "cache").string());
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(fs::path(*kept).parent_path(), dir.path / "cache" / "netdrift");
  EXPECT_EQ(mode(*kept), 0600u);
  // load also validates, so this proves more than that the text was written: the recovered file
  // can be used in place of the configuration, with the refresh token intact.
  auto back = netdrift::config::load(*kept);
  ASSERT_TRUE(back) << "the copy is a usable configuration";
  EXPECT_EQ(back->refreshToken, "fake-refresh");
}
