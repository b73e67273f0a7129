/*
 * Decides whether an HTTP request may be served, from its Basic credentials. One of two factories
 * reads a file once and builds an immutable user list; admit() then passes each request's header
 * to Access::check(), which decodes it with parseBasic() and judges it with verify(). Both
 * factories leave at least one user, which verify() relies on, and an empty `hash` in the first
 * user selects plain password comparison over bcrypt. The only state that changes afterwards is
 * the list of recent good logins, guarded by `mu_`. Buffers that held a password are wiped once
 * their content has been copied or used.
 */
#include "serve/access.h"

#include <crypt.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/context.h"
#include "base/format.h"

namespace netdrift::serve {

namespace {

// Bounds `good_`: with 64 digests held, the next success drops the oldest, whose owner merely pays
// for one more bcrypt.
constexpr std::size_t kRememberedLogins = 64;

std::array<unsigned char, 32> sha256(std::string_view s) {
  std::array<unsigned char, 32> d{};
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

// Equal digests, compared in constant time; digests first so that the lengths of the two texts
// do not show either.
bool sameText(std::string_view a, std::string_view b) {
  auto da = sha256(a), db = sha256(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

// An empty file is a success with an empty string, so callers check for missing content
// themselves. `what` only opens the error message.
base::Result<std::string> readWhole(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail(fmt::format("{} {}: {}", what, base::quote(path), base::errnoText(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::fail(fmt::format("{} {}: read failed", what, base::quote(path)));
  return ss.str();
}

// "secret\r\nnote" gives "secret"; without a newline the whole text is the line. Other spaces stay
// part of it. The result points into `text`, so it must be used before that buffer is wiped.
std::string_view firstLine(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

bool bcryptEntry(std::string_view hash) {
  // "$2y$" cost "$" then 22 characters of salt and 31 of hash.
  constexpr std::size_t kLength = 60;
  // The size test comes first so that the fixed indexes exist. In "$2y$05$" the dollars sit at 0,
  // 3 and 6 and the cost at 4 and 5; 7 + 22 + 31 makes the 60. The salt and hash characters
  // themselves are not examined.
  if (hash.size() != kLength || hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[6] != '$') return false;
  if (hash[2] != 'y' && hash[2] != 'a' && hash[2] != 'b') return false;
  return hash[4] >= '0' && hash[4] <= '9' && hash[5] >= '0' && hash[5] <= '9';
}

// The bcrypt of `password` with the setting of `hash`, "" when it cannot be computed.
std::string bcrypt(std::string_view password, const std::string& hash) {
  // The structure is too large to put comfortably on a thread's stack, and make_unique zeroes it,
  // as crypt_rn needs before its first use.
  auto data = std::make_unique<crypt_data>();
  std::string phrase(password);
  const char* out = crypt_rn(phrase.c_str(), hash.c_str(), data.get(), static_cast<int>(sizeof(crypt_data)));
  // `out` points into `data`, so it is copied before the wipe below.
  std::string result = out ? out : "";
  OPENSSL_cleanse(phrase.data(), phrase.size());
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return result;
}

}  // namespace

base::Result<BasicCredentials> parseBasic(std::string_view authorization) {
  authorization = base::trimSpace(authorization);
  constexpr std::string_view kScheme = "basic";
  // The strict size test guarantees a character after the scheme, so a bare "Basic" is refused
  // without reading past its end.
  if (authorization.size() <= kScheme.size() || !base::equalFold(authorization.substr(0, kScheme.size()), kScheme) ||
      (authorization[kScheme.size()] != ' ' && authorization[kScheme.size()] != '\t'))
    return base::fail("not basic credentials");
  std::string_view token = base::trimSpace(authorization.substr(kScheme.size()));
  if (token.empty() || token.size() % 4 != 0 || token.size() > 4096 ||
      token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
          std::string_view::npos)
    return base::fail("malformed basic credentials");
  // "YTo=" has its last other character at 2, so padding is 4 - 2 - 1 = 1. For "====" the search
  // gives npos, the unsigned arithmetic wraps to 4, and the test below refuses it.
  std::size_t padding = token.size() - token.find_last_not_of('=') - 1;
  if (padding > 2 || token.substr(0, token.size() - padding).find('=') != std::string_view::npos)
    return base::fail("malformed basic credentials");
  std::string decoded(token.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                          reinterpret_cast<const unsigned char*>(token.data()), static_cast<int>(token.size()));
  if (n < 0) return base::fail("malformed basic credentials");
  // EVP_DecodeBlock counts padding as decoded zero bytes: "YTo=" yields 3, and taking off 1 leaves
  // "a:".
  decoded.resize(static_cast<std::size_t>(n) - padding);
  // The first colon separates, so "a:b:c" is user "a" with password "b:c"; either half may be
  // empty.
  auto colon = decoded.find(':');
  if (colon == std::string::npos) {
    OPENSSL_cleanse(decoded.data(), decoded.size());
    return base::fail("malformed basic credentials");
  }
  BasicCredentials c{decoded.substr(0, colon), decoded.substr(colon + 1)};
  OPENSSL_cleanse(decoded.data(), decoded.size());
  return c;
}

base::Result<std::shared_ptr<const Access>> Access::fromPasswordFile(std::string_view user,
                                                                     const std::string& passwordFile) {
  // parseBasic() ends the name at the first colon, so a configured name containing one could never
  // match.
  if (user.empty() || user.find(':') != std::string_view::npos)
    return base::fail(
        fmt::format("user {}: a name that basic authentication can carry (no colon) is needed", base::quote(user)));
  auto text = readWhole(passwordFile, "password file");
  if (!text) return base::fail(text.error());
  std::shared_ptr<Access> a(new Access());
  std::string_view password = firstLine(*text);
  if (password.empty()) {
    OPENSSL_cleanse(text->data(), text->size());
    return base::fail(fmt::format("password file {}: the first line is empty", base::quote(passwordFile)));
  }
  // The password is a view into `text` and must be copied before the wipe. The empty hash is what
  // makes verify() compare it directly.
  a->users_.push_back({sha256(user), std::string(password), ""});
  OPENSSL_cleanse(text->data(), text->size());
  struct stat st {};
  // Any group or other permission bit counts: 0640 warns, 0600 does not. A failed stat only loses
  // the warning.
  if (::stat(passwordFile.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    a->warnings_.push_back(
        fmt::format("警告：密码文件 {} 其他用户也能读取，建议 chmod 600", base::quote(passwordFile)));
  return std::shared_ptr<const Access>(std::move(a));
}

// One bad line fails the whole file, so a mistake in it can't silently drop a user.
base::Result<std::shared_ptr<const Access>> Access::fromHtpasswd(const std::string& htpasswdFile) {
  auto text = readWhole(htpasswdFile, "htpasswd file");
  if (!text) return base::fail(text.error());
  std::shared_ptr<Access> a(new Access());
  std::istringstream lines(*text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view entry = base::trimSpace(line);
    if (entry.empty() || entry.front() == '#') continue;
    auto colon = entry.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return base::fail(fmt::format("htpasswd file {} line {}: not user:hash", base::quote(htpasswdFile), number));
    std::string_view name = entry.substr(0, colon), hash = entry.substr(colon + 1);
    if (!bcryptEntry(hash))
      return base::fail(fmt::format("htpasswd file {} line {}: user {}: only bcrypt entries are accepted (htpasswd -B)",
                                    base::quote(htpasswdFile), number, base::quote(name)));
    a->users_.push_back({sha256(name), "", std::string(hash)});
  }
  if (a->users_.empty()) return base::fail(fmt::format("htpasswd file {}: no users", base::quote(htpasswdFile)));
  // A library without bcrypt would refuse every login; better to say so now.
  if (bcrypt("", a->users_.front().hash).empty())
    return base::fail(
        fmt::format("htpasswd file {}: this system's crypt cannot check bcrypt", base::quote(htpasswdFile)));
  return std::shared_ptr<const Access>(std::move(a));
}

Access::~Access() {
  for (auto& u : users_) OPENSSL_cleanse(u.password.data(), u.password.size());
}

// An unparsable "Basic ..." is Denied, while "Bearer ..." is Missing and so gets its challenge
// without the delay.
Access::Verdict Access::check(std::string_view authorization) const {
  if (base::trimSpace(authorization).empty()) return Verdict::Missing;
  auto creds = parseBasic(authorization);
  if (!creds) {
    // Another scheme: the client may know Basic as well once asked for it.
    auto scheme = base::trimSpace(authorization);
    scheme = scheme.substr(0, scheme.find_first_of(" \t"));
    return base::equalFold(scheme, "basic") ? Verdict::Denied : Verdict::Missing;
  }
  bool ok = verify(creds->user, creds->password);
  OPENSSL_cleanse(creds->password.data(), creds->password.size());
  return ok ? Verdict::Granted : Verdict::Denied;
}

bool Access::verify(std::string_view name, std::string_view password) const {
  // Every user is compared, matched or not, so that the time taken shows no name.
  auto given = sha256(name);
  // With duplicate names the last entry wins, since the loop runs on after a match.
  const User* match = nullptr;
  for (const auto& u : users_)
    if (CRYPTO_memcmp(u.name.data(), given.data(), given.size()) == 0) match = &u;
  if (users_.front().hash.empty()) return match != nullptr && sameText(password, match->password);

  // The name holds no colon when it comes from parseBasic(), so two different pairs can't join
  // into the same text.
  std::string both = fmt::format("{}:{}", name, password);
  auto key = sha256(both);
  OPENSSL_cleanse(both.data(), both.size());
  if (match && rememberedGood(key)) return true;
  // An unknown name costs a bcrypt all the same.
  const std::string& hash = match ? match->hash : users_.front().hash;
  std::string computed = bcrypt(password, hash);
  // crypt returns the complete entry, setting included, so the whole strings are compared. The
  // size test also rejects the "" of a failed bcrypt before memory is read.
  bool ok = match != nullptr && computed.size() == hash.size() &&
            CRYPTO_memcmp(computed.data(), hash.data(), hash.size()) == 0;
  // Only successes are kept, so wrong guesses can't push good logins out.
  if (ok) rememberGood(key);
  return ok;
}

bool Access::rememberedGood(const Digest& credentials) const {
  std::lock_guard lk(mu_);
  bool found = false;
  for (const auto& d : good_) found |= CRYPTO_memcmp(d.data(), credentials.data(), d.size()) == 0;
  return found;
}

// Eviction follows insertion order; a hit does not renew an entry. The lock isn't held during
// bcrypt, so simultaneous first logins may store the same digest twice, which only uses up a slot.
void Access::rememberGood(const Digest& credentials) const {
  std::lock_guard lk(mu_);
  if (good_.size() >= kRememberedLogins) good_.erase(good_.begin());
  good_.push_back(credentials);
}

bool admit(const Access* access, httpd::Request& r, httpd::ResponseWriter& w, std::chrono::milliseconds failedDelay) {
  if (!access) return true;
  // Clients that repeat the header mean the first one.
  std::string authorization;
  for (const auto& [name, value] : r.headers)
    if (base::equalFold(name, "Authorization")) {
      authorization = value;
      break;
    }
  auto verdict = access->check(authorization);
  OPENSSL_cleanse(authorization.data(), authorization.size());
  if (verdict == Access::Verdict::Granted) return true;
  if (verdict == Access::Verdict::Denied) {
    // The wait holds this connection's own thread only, and the server bounds the connections of
    // each client address, so a flood of guesses holds at most that many.
    (void)base::sleepContext(r.ctx, failedDelay);
    w.setHeader("Connection", "close");
  }
  // Both refusals carry the challenge, and it has to be set before sendError() sends the response.
  w.setHeader("WWW-Authenticate", std::string(kAuthenticateChallenge));
  httpd::sendError(w, 401, "authentication required");
  return false;
}

}  // namespace netdrift::serve
