#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/format.h"
#include "base/json.h"
#include "base/path.h"

namespace netdrift::config {

namespace {

constexpr std::int64_t kMinPartSize = 4 << 20;
constexpr std::int64_t kMaxPartSize = 32 << 20;

// An OS error in the style "open /path: permission denied".
base::Error pathError(std::string_view op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return base::Error::New(fmt::format("{} {}: {}", op, path, text));
}

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted-quad form only.
  int parts = 0;
  size_t i = 0;
  std::string_view first;
  while (i <= host.size()) {
    size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    std::string_view part = host.substr(i, j - i);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    if (parts == 0) first = part;
    ++parts;
    i = j + 1;
    if (j == host.size()) break;
  }
  return parts == 4 && first == "127";
}

// Accepts https URLs and http URLs on a loopback host; returns the URL without a trailing slash.
bool checkBaseURL(std::string& url) {
  std::string_view rest;
  bool https;
  if (url.rfind("https://", 0) == 0) {
    https = true;
    rest = std::string_view(url).substr(8);
  } else if (url.rfind("http://", 0) == 0) {
    https = false;
    rest = std::string_view(url).substr(7);
  } else {
    return false;
  }
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  if (end != std::string_view::npos && rest[end] != '/') return false;  // no query or fragment
  std::string_view host = authority;
  if (host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(0, close + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return false;
  if (!https && !isLoopbackHost(host)) return false;
  while (url.size() > 1 && url.back() == '/' && url.size() > (https ? 8u : 7u) + authority.size()) url.pop_back();
  return true;
}

base::Status validateBase(const char* key, const std::string& value) {
  if (value.empty()) return {};
  std::string copy = value;
  if (!checkBaseURL(copy))
    return base::fail(fmt::format("{} must be an https URL or an http URL on a loopback host", key));
  return {};
}

void trimBase(std::string& url) {
  if (!url.empty()) checkBaseURL(url);
}

}  // namespace

void Config::applyDefaults() {
  if (RedirectURI.empty()) RedirectURI = kDefaultRedirectURI;
  if (Root.empty()) Root = "/";
  if (Root.front() != '/') Root = "/" + Root;
  if (Root.back() == '/') {
    Root.pop_back();
    if (Root.empty()) Root = "/";
  }
  if (UserAgent.empty()) UserAgent = kDefaultUserAgent;
  if (UploadParts == 0) UploadParts = 3;
  trimBase(APIBase);
  trimBase(OAuthBase);
  trimBase(UploadBase);
}

base::Status Config::Validate(bool requireToken) const {
  if (base::trimSpace(ClientID).empty() || base::trimSpace(ClientSecret).empty())
    return base::fail("client_id and client_secret are required");
  if (requireToken && RefreshToken.empty() && AccessToken.empty())
    return base::fail("no OAuth token; run `netdrift auth` first");
  if (UploadParts < 1 || UploadParts > 32) return base::fail("upload_parts must be between 1 and 32");
  if (PartSize != 0) {
    if (PartSize < kMinPartSize) return base::fail("part_size must be 0 or at least 4 MiB");
    if (PartSize > kMaxPartSize) return base::fail("part_size cannot exceed Baidu's 32 MiB maximum");
  }
  if (auto st = validateBase("api_base", APIBase); !st) return st;
  if (auto st = validateBase("oauth_base", OAuthBase); !st) return st;
  if (auto st = validateBase("upload_base", UploadBase); !st) return st;
  return {};
}

base::Result<std::string> DefaultPath() {
  std::string dir;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) {
    if (xdg[0] != '/')
      return base::fail(base::wrap("find config directory", base::Error::New("path in $XDG_CONFIG_HOME is relative")));
    dir = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home)
      return base::fail(base::wrap("find config directory",
                                   base::Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined")));
    dir = base::joinPath(home, ".config");
  }
  return base::cleanPath(dir + "/netdrift/config.json");
}

base::Result<std::string> encode(const Config& c) {
  auto expires = c.ExpiresAt.formatRFC3339Nano();
  if (!expires) return base::fail(expires.error());
  base::OrderedJson j = base::OrderedJson::object();
  j["client_id"] = c.ClientID;
  j["client_secret"] = c.ClientSecret;
  j["redirect_uri"] = c.RedirectURI;
  if (!c.AccessToken.empty()) j["access_token"] = c.AccessToken;
  if (!c.RefreshToken.empty()) j["refresh_token"] = c.RefreshToken;
  j["expires_at"] = *expires;
  j["root"] = c.Root;
  j["user_agent"] = c.UserAgent;
  j["upload_parts"] = c.UploadParts;
  if (c.PartSize != 0) j["part_size"] = c.PartSize;
  if (!c.APIBase.empty()) j["api_base"] = c.APIBase;
  if (!c.OAuthBase.empty()) j["oauth_base"] = c.OAuthBase;
  if (!c.UploadBase.empty()) j["upload_base"] = c.UploadBase;
  return base::encodeJSON(j, 2);
}

base::Result<Config> decode(std::string_view text) {
  auto parsed = base::parseJSON(text);
  if (!parsed) return base::fail(parsed.error());
  const base::Json& j = *parsed;
  if (auto st = base::expectObject(j, "config"); !st) return base::fail(st.error());
  Config c;
  for (auto st : {base::readField(j, "client_id", c.ClientID), base::readField(j, "client_secret", c.ClientSecret),
                  base::readField(j, "redirect_uri", c.RedirectURI),
                  base::readField(j, "access_token", c.AccessToken),
                  base::readField(j, "refresh_token", c.RefreshToken), base::readField(j, "expires_at", c.ExpiresAt),
                  base::readField(j, "root", c.Root), base::readField(j, "user_agent", c.UserAgent),
                  base::readField(j, "upload_parts", c.UploadParts), base::readField(j, "part_size", c.PartSize),
                  base::readField(j, "api_base", c.APIBase), base::readField(j, "oauth_base", c.OAuthBase),
                  base::readField(j, "upload_base", c.UploadBase)}) {
    if (!st) return base::fail(st.error());
  }
  return c;
}

base::Result<Config> Load(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      return base::fail(fmt::format("config {} does not exist; run `netdrift config` first", base::quote(path)));
    return base::fail(base::wrap("read config", pathError("open", path, errno)));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::fail(base::wrap("read config", pathError("read", path, err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto c = decode(text);
  if (!c) return base::fail(base::wrap("parse config", c.error()));
  c->applyDefaults();
  if (auto st = c->Validate(false); !st) return base::fail(st.error());
  return c;
}

namespace {
std::string randomSuffix() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

base::Status makeDirs(const std::string& dir) {
  if (dir.empty() || dir == "/" || dir == ".") return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::fail(pathError("mkdir", dir, ENOTDIR));
  }
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto r = makeDirs(dir.substr(0, slash)); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::fail(pathError("mkdir", dir, errno));
  return {};
}

base::Status writeAll(int fd, const std::string& name, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(pathError("write", name, errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}
}  // namespace

base::Status Save(const std::string& path, Config& config) {
  config.applyDefaults();
  if (auto st = config.Validate(false); !st) return st;
  auto encoded = encode(config);
  if (!encoded) return base::fail(base::wrap("encode config", encoded.error()));
  std::string data = *encoded + "\n";

  std::string dir = ".";
  if (auto slash = path.find_last_of('/'); slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
  if (auto st = makeDirs(dir); !st) return base::fail(base::wrap("create config directory", st.error()));

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = dir + "/.config-" + randomSuffix();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST)
      return base::fail(base::wrap("create temporary config", pathError("open", tmp, errno)));
  }
  if (fd < 0) return base::fail(base::wrap("create temporary config", pathError("open", tmp, EEXIST)));

  auto failAfterCreate = [&](const char* step, base::Error err) {
    ::unlink(tmp.c_str());
    return base::fail(base::wrap(step, err));
  };
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return failAfterCreate("secure config", pathError("chmod", tmp, err));
  }
  if (auto st = writeAll(fd, tmp, data); !st) {
    ::close(fd);
    return failAfterCreate("write config", st.error());
  }
  if (::close(fd) != 0) return failAfterCreate("close config", pathError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    return failAfterCreate("replace config", base::Error::New(fmt::format("rename {} {}: {}", tmp, path, std::strerror(err))));
  }
  return {};
}

}  // namespace netdrift::config
