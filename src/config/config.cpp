#include "config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>
#include <utility>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/fd_io.h"
#include "base/format.h"
#include "base/json.h"
#include "base/outside_text.h"
#include "base/path.h"
#include "base/url.h"
#include "base/user_dirs.h"

namespace netdrift::config {

namespace {

// 4194304 and 33554432 bytes. The messages in Validate spell out 4 MiB and 32 MiB, so they have to
// change together with these.
constexpr std::int64_t kMinPartSize = 4 << 20;
constexpr std::int64_t kMaxPartSize = 32 << 20;

// An OS error in the style "open /path: permission denied".

// Accepts https URLs, and http URLs on a loopback host (a token sent in plain text must not
// leave the machine), without credentials, query or fragment. The text is kept as written,
// less its trailing slashes: it starts every address the client sends.
bool checkBaseURL(std::string& url) {
  auto u = base::URL::parse(url);
  if (!u) return false;
  const base::URLText text = base::splitURL(url);
  if (text.hasUserinfo || text.hasQuery || text.hasFragment) return false;
  auto scheme = u->get(base::URL::Part::Scheme);
  auto host = u->get(base::URL::Part::Host);
  if (!scheme || !host || host->empty()) return false;
  // The loopback exception is for http alone; a scheme other than these two is refused even on a
  // loopback host.
  if (*scheme != "https" && !(*scheme == "http" && base::isLoopbackHost(*host))) return false;
  // With no query or fragment the path is the end of the text. If 24 characters end in the path
  // "/api//", the authority ends at 18 and the loop stops at "/api", leaving 22. A path of slashes
  // alone disappears entirely.
  const size_t authorityEnd = url.size() - text.path.size();
  while (url.size() > authorityEnd && url.back() == '/') url.pop_back();
  return true;
}

// An empty value means the address is not set and passes. The check runs on a copy because
// checkBaseURL trims its argument, while Validate must leave the config unchanged.
base::Status validateBase(const char* key, const std::string& value) {
  if (value.empty()) return {};
  std::string copy = value;
  if (!checkBaseURL(copy))
    return base::fail(fmt::format("{} must be an https URL or an http URL on a loopback host", key));
  return {};
}

// The result can be ignored: checkBaseURL changes the text only after every check has passed, so a
// bad address stays as written for Validate to report.
void trimBase(std::string& url) {
  if (!url.empty()) checkBaseURL(url);
}

}  // namespace

void Config::applyDefaults() {
  if (redirectURI.empty()) redirectURI = kDefaultRedirectURI;
  if (root.empty()) root = "/";
  if (root.front() != '/') root = "/" + root;
  if (root.back() == '/') {
    root.pop_back();
    if (root.empty()) root = "/";
  }
  if (userAgent.empty()) userAgent = kDefaultUserAgent;
  if (uploadParts == 0) uploadParts = 3;
  trimBase(apiBase);
  trimBase(oauthBase);
  trimBase(uploadBase);
}

base::Status Config::validate(bool requireToken) const {
  if (base::trimSpace(clientID).empty() || base::trimSpace(clientSecret).empty())
    return base::fail("client_id and client_secret are required");
  if (requireToken && refreshToken.empty() && accessToken.empty())
    return base::fail("no OAuth token; run `netdrift auth` first");
  if (uploadParts < 1 || uploadParts > 32) return base::fail("upload_parts must be between 1 and 32");
  if (partSize != 0) {
    if (partSize < kMinPartSize) return base::fail("part_size must be 0 or at least 4 MiB");
    if (partSize > kMaxPartSize) return base::fail("part_size cannot exceed Baidu's 32 MiB maximum");
  }
  if (auto st = validateBase("api_base", apiBase); !st) return st;
  if (auto st = validateBase("oauth_base", oauthBase); !st) return st;
  if (auto st = validateBase("upload_base", uploadBase); !st) return st;
  return {};
}

base::Result<std::string> defaultPath() { return defaultPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")); }

base::Result<std::string> defaultPath(const char* xdg, const char* home) {
  std::string dir;
  if (xdg && *xdg) {
    if (xdg[0] != '/')
      return base::fail(base::wrap("find config directory", base::Error::make("path in $XDG_CONFIG_HOME is relative")));
    dir = xdg;
  } else {
    if (!home || !*home)
      return base::fail(
          base::wrap("find config directory", base::Error::make("neither $XDG_CONFIG_HOME nor $HOME are defined")));
    dir = base::joinPath(home, ".config");
  }
  return base::cleanPath(dir + "/netdrift/config.json");
}

base::Result<std::string> encode(const Config& c) {
  auto expires = c.expiresAt.formatRFC3339Nano();
  if (!expires) return base::fail(expires.error());
  base::OrderedJSON j = base::OrderedJSON::object();
  j["client_id"] = c.clientID;
  j["client_secret"] = c.clientSecret;
  j["redirect_uri"] = c.redirectURI;
  if (!c.accessToken.empty()) j["access_token"] = c.accessToken;
  if (!c.refreshToken.empty()) j["refresh_token"] = c.refreshToken;
  j["expires_at"] = *expires;
  j["root"] = c.root;
  j["user_agent"] = c.userAgent;
  j["upload_parts"] = c.uploadParts;
  if (c.partSize != 0) j["part_size"] = c.partSize;
  if (!c.apiBase.empty()) j["api_base"] = c.apiBase;
  if (!c.oauthBase.empty()) j["oauth_base"] = c.oauthBase;
  if (!c.uploadBase.empty()) j["upload_base"] = c.uploadBase;
  return base::encodeJSON(j, 2);
}

base::Result<Config> decode(std::string_view text) {
  auto parsed = base::parseJSON(text);
  if (!parsed) return base::fail(base::describedJSONError("配置文件", parsed.error()));
  const base::JSON& j = *parsed;
  if (auto st = base::expectObject(j, "config"); !st) return base::fail(st.error());
  Config c;
  for (auto st : {base::readField(j, "client_id", c.clientID), base::readField(j, "client_secret", c.clientSecret),
                  base::readField(j, "redirect_uri", c.redirectURI), base::readField(j, "access_token", c.accessToken),
                  base::readField(j, "refresh_token", c.refreshToken), base::readField(j, "expires_at", c.expiresAt),
                  base::readField(j, "root", c.root), base::readField(j, "user_agent", c.userAgent),
                  base::readField(j, "upload_parts", c.uploadParts), base::readField(j, "part_size", c.partSize),
                  base::readField(j, "api_base", c.apiBase), base::readField(j, "oauth_base", c.oauthBase),
                  base::readField(j, "upload_base", c.uploadBase)}) {
    if (!st) return base::fail(st.error());
  }
  return c;
}

base::Result<Config> load(const std::string& path) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer, past any signal.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      return base::fail(fmt::format("config {} does not exist; run `netdrift config` first", base::quote(path)));
    return base::fail(base::wrap("read config", base::osError("open", path, errno)));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return base::fail(base::wrap("read config", base::osError("stat", path, err)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::fail(base::wrap("read config", base::Error::make(fmt::format("{} is not a regular file", path))));
  }
  auto tooLarge = [&] {
    return base::fail(
        base::wrap("read config", base::Error::make(fmt::format("{} is larger than {} bytes", path, kMaxFileSize))));
  };
  if (st.st_size > kMaxFileSize) {
    ::close(fd);
    return tooLarge();
  }
  std::string text;
  char buf[8192];
  for (;;) {
    auto n = base::readSome(fd, buf, sizeof buf);
    if (!n) {
      ::close(fd);
      return base::fail(base::wrap("read config", base::osError("read", path, n.error())));
    }
    if (*n == 0) break;
    text.append(buf, *n);
    // The file may grow after fstat.
    if (text.size() > static_cast<size_t>(kMaxFileSize)) {
      ::close(fd);
      return tooLarge();
    }
  }
  ::close(fd);
  auto c = decode(text);
  if (!c) return base::fail(base::wrap("parse config", c.error()));
  c->applyDefaults();
  if (auto st = c->validate(false); !st) return base::fail(st.error());
  return c;
}

namespace {
base::Status writeAll(int fd, const std::string& name, const std::string& data) {
  // base::writeAll returns 0 or an errno value; the name serves only the message.
  if (int err = base::writeAll(fd, data)) return base::fail(base::osError("write", name, err));
  return {};
}

// Follows symbolic links at the last element of `path` to the file they name (which need not
// exist yet), so that replacing it keeps the link.
base::Result<std::string> resolveLinks(std::string path) {
  // The limit ends a loop such as a link to a link that points back, which is then reported as
  // ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    // A failed lstat is not an error here: the file may not exist yet, and any other trouble shows
    // up when the caller opens the path.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    // A link's st_size is normally the length of its target. Some file systems report 0, and then
    // 4096 bytes are assumed.
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return base::fail(base::osError("readlink", path, errno));
    // readlink does not write a terminating null, so the length comes from its return value.
    target.resize(static_cast<size_t>(n));
    // A relative target counts from the link's own directory: "/etc/app/c.json" pointing to
    // "../c.json" becomes "/etc/app/../c.json".
    path = (target.empty() || target.front() == '/') ? target : base::parentDir(path) + "/" + target;
  }
  return base::fail(base::osError("open", path, ELOOP));
}

// A new file `prefix` + random part in `dir`, opened for writing with permission 0600.
base::Result<std::pair<int, std::string>> createUnique(const std::string& dir, const std::string& prefix,
                                                       const std::string& suffix = "") {
  std::string name;
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = dir + "/" + prefix + base::randomHex(8) + suffix;
    // O_EXCL refuses a name that is already taken, links included, so no existing file is
    // overwritten. The mode is given at creation, so the file is never open to other users, not
    // even briefly.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_pair(fd, name);
    // Only a taken name is worth another try with new random characters; other errors would come
    // back each time.
    if (errno != EEXIST) return base::fail(base::osError("open", name, errno));
  }
  // Reached only when all 100 names were taken.
  return base::fail(base::osError("open", name, EEXIST));
}

// The current time as 20240102T030405Z, for names that sort by time.
std::string compactUTCNow() {
  std::string civil = base::Time::now().withOffset(0).formatDateTime();
  std::string out;
  for (char c : civil) {
    if (c == ' ')
      out += 'T';
    else if (c != '-' && c != ':')
      out += c;
  }
  return out + "Z";
}

}  // namespace

base::Result<std::unique_ptr<PendingSave>> PendingSave::prepare(const std::string& path) {
  std::unique_ptr<PendingSave> p(new PendingSave());
  auto target = resolveLinks(path);
  if (!target) return base::fail(base::wrap("create config directory", target.error()));
  p->target_ = *target;
  const std::string dir = base::parentDir(p->target_);
  if (auto st = base::makeDirectories(dir, 0700); !st)
    return base::fail(base::wrap("create config directory", st.error()));
  // Ten random characters before the six of mkstemp: the name keeps the length it has always
  // had, so a directory whose paths are near the limit refuses it here, before a token is spent.
  auto created = base::AtomicFile::create(dir, ".config-" + base::randomHex(5));
  if (!created) return base::fail(base::wrap("create temporary config", created.error()));
  p->file_.emplace(std::move(*created));
  if (::fchmod(p->file_->fd(), 0600) != 0)
    return base::fail(base::wrap("secure config", base::osError("chmod", p->file_->path(), errno)));
  return p;
}

PendingSave::~PendingSave() = default;

base::Status PendingSave::commit(Config& config) {
  config.applyDefaults();
  if (auto st = config.validate(false); !st) return st;
  auto encoded = encode(config);
  if (!encoded) return base::fail(base::wrap("encode config", encoded.error()));
  return commitText(*encoded + "\n");
}

base::Status PendingSave::commitText(const std::string& text) {
  if (!file_) return base::fail("write config: the temporary file is already used");
  // Used once: the temporary file goes with it, whatever the outcome.
  base::AtomicFile file = std::move(*file_);
  file_.reset();
  if (auto st = writeAll(file.fd(), file.path(), text); !st) return base::fail(base::wrap("write config", st.error()));
  const std::string tmp = file.path();
  auto committed = file.commit(target_);
  if (committed) return {};
  const base::Error& err = committed.error();
  const auto* step = base::as<base::AtomicFileStep>(err);
  if (step && step->kind == base::AtomicFileStep::Rename) {
    return base::fail(base::wrap("replace config", base::Error::make(fmt::format("rename {} {}: {}", tmp, target_,
                                                                                 base::errnoText(step->err)))));
  }
  if (step && step->kind == base::AtomicFileStep::Close) return base::fail(base::wrap("close config", err));
  return base::fail(base::wrap("write config", err));
}

base::Status save(const std::string& path, Config& config) {
  config.applyDefaults();
  if (auto st = config.validate(false); !st) return st;
  auto encoded = encode(config);
  if (!encoded) return base::fail(base::wrap("encode config", encoded.error()));
  auto pending = PendingSave::prepare(path);
  if (!pending) return base::fail(pending.error());
  return (*pending)->commitText(*encoded + "\n");
}

base::Result<std::string> TokenLock::pathFor(const std::string& path) {
  auto target = resolveLinks(path);
  if (!target) return base::fail(target.error());
  return *target + ".lock";
}

namespace {

// Who holds the lock, as its holder wrote it into the lock file: "process 1234 (a token
// renewal)", with ", stopped" when the process is stopped (a Ctrl-Z); the pid is 0 when the
// file names none.
struct LockHolder {
  long pid = 0;
  std::string text;
};

LockHolder lockHolder(int fd) {
  char buf[256];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  LockHolder h{0, "another process"};
  if (n <= 0) return h;
  std::string_view text(buf, static_cast<size_t>(n));
  const size_t digits = text.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos) return h;
  h.pid = std::strtol(std::string(text.substr(0, digits)).c_str(), nullptr, 10);
  std::string purpose(base::trimSpace(text.substr(digits)));
  std::ifstream stat("/proc/" + std::to_string(h.pid) + "/stat");
  std::string line;
  bool stopped = false;
  if (std::getline(stat, line)) {
    const auto paren = line.rfind(')');
    stopped =
        paren != std::string::npos && paren + 2 < line.size() && (line[paren + 2] == 'T' || line[paren + 2] == 't');
  }
  std::string notes = base::escapeControls(purpose);
  if (stopped) notes += notes.empty() ? "stopped" : ", stopped";
  h.text = fmt::format("process {}{}", h.pid, notes.empty() ? "" : " (" + notes + ")");
  return h;
}

std::string waitingLine(const std::string& lockPath, const LockHolder& holder) {
  if (holder.pid == 0)
    return fmt::format(
        "netdrift: waiting for the configuration lock {} held by another process; end that process "
        "if it does not finish",
        lockPath);
  return fmt::format(
      "netdrift: waiting for the configuration lock {} held by {}; resume it (fg, or kill -CONT {}) "
      "or end it",
      lockPath, holder.text, holder.pid);
}

}  // namespace

base::Result<std::unique_ptr<TokenLock>> TokenLock::acquire(const base::Context& ctx, const std::string& path,
                                                            const LockWait& wait) {
  auto lockPath = pathFor(path);
  if (!lockPath) return base::fail(base::wrap("lock config", lockPath.error()));
  std::unique_ptr<TokenLock> l(new TokenLock());
  // O_NOFOLLOW: a link put in its place must not make this create or lock a file elsewhere.
  l->fd_ = ::open(lockPath->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (l->fd_ < 0) return base::fail(base::wrap("lock config", base::osError("open", *lockPath, errno)));
  // Polled rather than waited for in the kernel, so that an interrupt ends the wait at once.
  auto pause = std::chrono::milliseconds(5);
  const auto noticeAt = std::chrono::steady_clock::now() + wait.noticeAfter;
  bool noticed = !wait.notice;
  for (;;) {
    if (::flock(l->fd_, LOCK_EX | LOCK_NB) == 0) {
      // Who holds it, for those who wait meanwhile; a failure to say so hides nothing they need.
      const std::string who = fmt::format("{} {}\n", ::getpid(), wait.purpose);
      if (::ftruncate(l->fd_, 0) == 0) (void)!::pwrite(l->fd_, who.data(), who.size(), 0);
      return l;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return base::fail(base::wrap("lock config", base::osError("flock", *lockPath, errno)));
    if (!noticed && std::chrono::steady_clock::now() >= noticeAt) {
      noticed = true;
      wait.notice(waitingLine(*lockPath, lockHolder(l->fd_)));
    }
    if (auto st = base::sleepContext(ctx, pause); !st) {
      if (!base::is(st.error(), base::errDeadlineExceeded())) return base::fail(st.error());
      return base::fail(base::wrapText(
          fmt::format("lock config: {} holds the configuration lock {}", lockHolder(l->fd_).text, *lockPath),
          st.error()));
    }
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

TokenLock::~TokenLock() {
  if (fd_ < 0) return;
  // A holder named after it has let go would mislead the next one who waits.
  (void)::ftruncate(fd_, 0);
  // Closing the last descriptor of the open file lets the lock go.
  ::close(fd_);
}

base::Result<std::string> backup(const std::string& path) {
  auto target = resolveLinks(path);
  if (!target) return base::fail(base::wrap("back up config", target.error()));
  int in = ::open(target->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) {
    if (errno == ENOENT) return std::string();
    return base::fail(base::wrap("back up config", base::osError("open", *target, errno)));
  }
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return std::string();
  }
  auto slash = target->find_last_of('/');
  std::string name0 = slash == std::string::npos ? *target : target->substr(slash + 1);
  auto created = createUnique(base::parentDir(*target), name0 + ".bak-" + compactUTCNow() + "-");
  if (!created) {
    ::close(in);
    return base::fail(base::wrap("back up config", created.error()));
  }
  const int out = created->first;
  const std::string name = created->second;
  auto fail = [&](base::Error err) {
    ::close(in);
    ::close(out);
    ::unlink(name.c_str());
    return base::fail(base::wrap("back up config", err));
  };
  char buf[65536];
  for (;;) {
    auto n = base::readSome(in, buf, sizeof buf);
    if (!n) return fail(base::osError("read", *target, n.error()));
    if (*n == 0) break;
    if (int err = base::writeAll(out, std::string_view(buf, *n))) return fail(base::osError("write", name, err));
  }
  if (::fsync(out) != 0) return fail(base::osError("fsync", name, errno));
  ::close(in);
  if (::close(out) != 0) {
    int err = errno;
    ::unlink(name.c_str());
    return base::fail(base::wrap("back up config", base::osError("close", name, err)));
  }
  return name;
}

base::Result<std::string> saveRecovery(const Config& config, const std::string& cacheDir) {
  const std::string dir = base::joinPath(cacheDir, "netdrift");
  if (auto st = base::makeDirectories(dir, 0700); !st) return base::fail(st.error());
  auto encoded = encode(config);
  if (!encoded) return base::fail(encoded.error());
  auto created = createUnique(dir, "recovered-config-", ".json");
  if (!created) return base::fail(created.error());
  auto [fd, name] = *created;
  auto st = writeAll(fd, name, *encoded + "\n");
  if (st && ::fsync(fd) != 0) st = base::fail(base::osError("fsync", name, errno));
  if (::close(fd) != 0 && st) st = base::fail(base::osError("close", name, errno));
  if (!st) {
    ::unlink(name.c_str());
    return base::fail(st.error());
  }
  return name;
}

}  // namespace netdrift::config
