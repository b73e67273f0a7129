#include "baidu/client.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/outside_text.h"
#include "base/path.h"

namespace netdrift::baidu {

namespace {
constexpr size_t kAPIResponseLimit = 8 << 20;
constexpr size_t kOAuthResponseLimit = 1 << 20;
constexpr int kAttempts = 3;
// Taken off the expiry the service states, so a token is renewed before it is refused.
constexpr std::int64_t kExpiryMarginSeconds = 60;
constexpr std::int64_t kMaxLifetimeSeconds = 10LL * 366 * 24 * 3600;

std::chrono::milliseconds defaultRetryPause(int attempt) { return std::chrono::milliseconds(1000LL << attempt); }

// The configured root in clean form: rooted, no doubled slashes, no "." or "..".
std::string cleanRoot(const std::string& root) {
  std::string r = root;
  if (r.empty() || r.front() != '/') r = "/" + r;
  return base::cleanPath(r);
}
}  // namespace

base::Result<std::string> readAnswer(base::HttpResponse& answer, size_t limit) {
  auto body = answer.readAll(limit + 1);
  if (!body || body->size() <= limit) return body;
  if (limit % (1 << 20) == 0) return base::fail(fmt::format("the answer is larger than {} MiB", limit >> 20));
  return base::fail(fmt::format("the answer is larger than {} bytes", limit));
}

std::chrono::milliseconds defaultUploadRetryDelay(int attempt) {
  if (attempt >= 5) return std::chrono::seconds(30);
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(1LL << attempt), std::chrono::seconds(30));
}

Option WithTokenSaver(TokenSaver saver, SavePreparer prepare) {
  return [saver = std::move(saver), prepare = std::move(prepare)](Client& c) {
    c.onToken = saver;
    c.prepareSave = prepare;
  };
}

Option WithSharedTokens(SharedTokenLock lock, SharedTokenLoader load) {
  return [lock = std::move(lock), load = std::move(load)](Client& c) {
    c.sharedLock = lock;
    c.sharedLoad = load;
  };
}

Option WithRetryPause(std::function<std::chrono::milliseconds(int)> pause) {
  return [pause = std::move(pause)](Client& c) { c.retryPause = pause; };
}

Client::Client() : httpClient(base::HttpClient::shared()) {}

std::shared_ptr<Client> Client::New(const config::Config& cfg, const std::vector<Option>& options) {
  std::shared_ptr<Client> c(new Client());
  c->apiBase = cfg.APIBase.empty() ? kAPIBase : cfg.APIBase;
  c->oauthBase = cfg.OAuthBase.empty() ? kOAuthBase : cfg.OAuthBase;
  c->uploadBase = cfg.UploadBase.empty() ? kUploadBase : cfg.UploadBase;
  c->userAgent = cfg.UserAgent;
  c->root = cleanRoot(cfg.Root);
  c->uploadParts = cfg.UploadParts;
  c->partSize = cfg.PartSize;
  c->uploadRetryDelay = defaultUploadRetryDelay;
  c->retryPause = defaultRetryPause;
  c->clientID = cfg.ClientID;
  c->secret = cfg.ClientSecret;
  c->accessToken = cfg.AccessToken;
  c->refresh = cfg.RefreshToken;
  c->expiresAt = cfg.ExpiresAt;
  for (const auto& option : options) option(*c);
  return c;
}

// ---- tokens ----

std::string Client::token() const {
  std::lock_guard lk(mu);
  return accessToken;
}

bool Client::usableLocked() const {
  return !accessToken.empty() && (expiresAt.isZero() || base::Time::now().before(expiresAt));
}

base::Status Client::ensureToken(const base::Context& ctx) {
  std::lock_guard lk(mu);
  if (usableLocked()) return {};
  return renewLocked(ctx);
}

base::Status Client::refreshRefused(const base::Context& ctx, const std::string& sent) {
  std::lock_guard lk(mu);
  if (accessToken != sent) return {};
  return renewLocked(ctx);
}

base::Status Client::RefreshToken(const base::Context& ctx) {
  std::lock_guard lk(mu);
  auto shared = lockSharedLocked(ctx);
  if (!shared) return base::fail(shared.error());
  // The refresh token held here may be the one another process has spent.
  (void)adoptStoredLocked();
  return refreshLocked(ctx);
}

base::Status Client::renewLocked(const base::Context& ctx) {
  // Held until the new pair is stored, so that another process renewing at the same time
  // finds it instead of spending this process's refresh token once more.
  auto shared = lockSharedLocked(ctx);
  if (!shared) return base::fail(shared.error());
  if (adoptStoredLocked()) return {};
  return refreshLocked(ctx);
}

base::Result<std::shared_ptr<void>> Client::lockSharedLocked(const base::Context& ctx) {
  if (!sharedLock) return std::shared_ptr<void>();
  return sharedLock(ctx);
}

bool Client::adoptStoredLocked() {
  if (!sharedLoad) return false;
  auto stored = sharedLoad();
  // A store that cannot be read offers nothing newer; saving the refreshed pair reports what
  // is wrong with it.
  if (!stored || stored->accessToken.empty() || stored->accessToken == accessToken) return false;
  // A pair that expires before the one held here is older (a copy put back, a save that
  // failed): its refresh token is most likely spent already.
  if (stored->expiresAt.before(expiresAt)) return false;
  accessToken = stored->accessToken;
  if (!stored->refreshToken.empty()) refresh = stored->refreshToken;
  expiresAt = stored->expiresAt;
  return usableLocked();
}

std::vector<std::string> Client::heldSecretsLocked() const { return {accessToken, refresh, secret}; }

std::string Client::outsideText(std::string_view text) const {
  std::lock_guard lk(mu);
  return base::outsideText(text, heldSecretsLocked());
}

APIError Client::redacted(APIError e) const {
  std::vector<std::string> held;
  {
    std::lock_guard lk(mu);
    held = heldSecretsLocked();
  }
  e.ErrorMsg = base::redactSecrets(e.ErrorMsg, held);
  e.Errmsg = base::redactSecrets(e.Errmsg, held);
  if (auto* id = std::get_if<std::string>(&e.RequestID)) *id = base::redactSecrets(*id, held);
  return e;
}

base::Status Client::refreshLocked(const base::Context& ctx) {
  if (refresh.empty()) return base::fail("refresh token is empty; run `netdrift auth`");
  base::Values values{{"grant_type", {"refresh_token"}},
                      {"refresh_token", {refresh}},
                      {"client_id", {clientID}},
                      {"client_secret", {secret}}};
  auto prepared = prepareLocked();
  if (!prepared) return base::fail(prepared.error());
  auto token = fetchTokenUnlocked(ctx, values);
  if (!token) return base::fail(token.error());
  return applyToken(*token);
}

base::Result<PreparedSave> Client::prepareLocked() {
  if (!onToken || !prepareSave) return PreparedSave();
  return prepareSave();
}

base::Result<Token> Client::fetchToken(const base::Context& ctx, const base::Values& values) {
  std::lock_guard lk(mu);
  // The saver writes under the shared lock, as it does after a refresh.
  auto shared = lockSharedLocked(ctx);
  if (!shared) return base::fail(shared.error());
  auto prepared = prepareLocked();
  if (!prepared) return base::fail(prepared.error());
  auto token = fetchTokenUnlocked(ctx, values);
  if (!token) return token;
  if (auto st = applyToken(*token); !st) return base::fail(st.error());
  return token;
}

std::string Client::AuthorizationURL(const std::string& redirectURI, const std::string& state) const {
  base::Values values{{"client_id", {clientID}},
                      {"redirect_uri", {redirectURI}},
                      {"response_type", {"code"}},
                      {"scope", {"basic,netdisk"}}};
  if (!state.empty()) values["state"] = {state};
  return oauthBase + "/oauth/2.0/authorize?" + base::encodeValues(values);
}

base::Result<Token> Client::ExchangeCode(const base::Context& ctx, const std::string& code,
                                         const std::string& redirectURI) {
  return fetchToken(ctx, {{"client_id", {clientID}},
                          {"client_secret", {secret}},
                          {"code", {code}},
                          {"grant_type", {"authorization_code"}},
                          {"redirect_uri", {redirectURI}}});
}

base::Result<Token> Client::fetchTokenUnlocked(const base::Context& ctx, const base::Values& values) {
  base::HttpRequest req;
  req.method = "GET";
  req.url = oauthBase + "/oauth/2.0/token?" + base::encodeValues(values);
  auto resp = httpClient.send(ctx, req);
  if (!resp) return base::fail(base::wrap("OAuth request", resp.error()));
  auto body = readAnswer(**resp, kOAuthResponseLimit);
  (*resp)->close();
  if (!body) return base::fail(base::wrap("read OAuth response", body.error()));

  // The secrets this request carries besides those held (the code, a refresh token not yet
  // in force); the caller holds mu.
  std::vector<std::string> held = heldSecretsLocked();
  for (const char* key : {"refresh_token", "client_secret", "code"})
    if (auto it = values.find(key); it != values.end()) held.insert(held.end(), it->second.begin(), it->second.end());

  auto parsed = base::parseJSON(*body);
  if (parsed && parsed->is_object()) {
    OAuthError oauthErr;
    if (base::readField(*parsed, "error", oauthErr.ErrorCode) &&
        base::readField(*parsed, "error_description", oauthErr.ErrorDescription) && !oauthErr.ErrorCode.empty())
    {
      // The description may echo the request: the code, the refresh token or the secret.
      oauthErr.ErrorDescription = base::redactSecrets(oauthErr.ErrorDescription, held);
      return base::fail(oauthErr.toError());
    }
  }
  int status = (*resp)->status();
  if (status >= 200 && status <= 299) {
    if (!parsed) return base::fail(base::wrap("decode OAuth response", parsed.error()));
    auto token = Token::fromJSON(*parsed);
    if (!token) return base::fail(base::wrap("decode OAuth response", token.error()));
    if (token->AccessToken.empty()) return base::fail("OAuth response contains no access_token");
    return token;
  }
  return base::fail(fmt::format("OAuth HTTP {}: {}", (*resp)->statusLine(), base::outsideText(base::trimSpace(*body), held)));
}

base::Status Client::applyToken(const Token& t) {
  std::string refreshInForce = t.RefreshToken.empty() ? refresh : t.RefreshToken;
  accessToken = t.AccessToken;
  refresh = refreshInForce;
  // A lifetime out of any sensible range (a fault of the answer) must not overflow the
  // arithmetic: a negative one counts as none, a huge one as ten years.
  const std::int64_t lifetime = std::clamp<std::int64_t>(t.ExpiresIn, 0, kMaxLifetimeSeconds);
  expiresAt = base::Time::now().add(std::chrono::seconds(lifetime - kExpiryMarginSeconds));
  if (!onToken) return {};
  Token saved{t.AccessToken, refreshInForce, t.ExpiresIn, t.Scope};
  return onToken(saved, expiresAt);
}

// ---- paths ----

std::string Client::RemotePath(std::string_view path) const {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string rooted(1, '/');  // not "/" + path: g++ 12 warns falsely (-Wrestrict) on that at -O3
  rooted.append(path);
  std::string clean = base::cleanPath(rooted);
  if (root == "/") return clean;
  return base::cleanPath(root + "/" + clean);
}

std::string Client::APIPath(std::string_view path) const {
  std::string clean = base::cleanPath(path);
  if (root == "/") return clean;
  if (clean != root && clean.rfind(root + "/", 0) != 0) return "/";
  std::string rest = clean.substr(root.size());
  if (rest.empty()) return "/";
  return "/" + rest.substr(1);
}

// ---- the request pipeline ----

base::Status Client::request(const base::Context& ctx, const std::string& method, const std::string& endpoint,
                             const base::Values* query, const base::Values* form, const Decoder& result) {
  // Parses the answer into a document once; the error check and the caller both read it.
  class DocumentReader : public AnswerReader {
   public:
    explicit DocumentReader(const Decoder& result) : result_(result) {}
    APIError scan(std::string_view body) override {
      parsed_ = base::parseJSON(body);
      return parsed_ ? APIError::fromJSON(*parsed_) : APIError{};
    }
    base::Status decode() override {
      if (!result_) return {};
      if (!parsed_) return base::fail(parsed_.error());
      return result_(*parsed_);
    }

   private:
    const Decoder& result_;
    base::Result<base::Json> parsed_ = base::Json();
  } reader(result);
  return request(ctx, method, endpoint, query, form, reader);
}

base::Status Client::request(const base::Context& ctx, const std::string& method, const std::string& endpoint,
                             const base::Values* query, const base::Values* form, AnswerReader& reader) {
  if (auto st = ensureToken(ctx); !st) return st;

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const bool last = attempt == kAttempts - 1;
    base::Values values = query ? *query : base::Values{};
    const std::string sentToken = token();
    values["access_token"] = {sentToken};

    base::HttpRequest req;
    req.method = method;
    req.url = endpoint + "?" + base::encodeValues(values);
    req.headers.emplace_back("User-Agent", userAgent);
    if (form) {
      req.bodyData = base::encodeValues(*form);
      req.bodyLength = static_cast<std::int64_t>(req.bodyData.size());
      req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    }

    auto resp = httpClient.send(ctx, req);
    if (!resp) {
      if (last) return base::fail(base::wrap("Baidu API request", resp.error()));
      if (auto st = sleepContext(ctx, retryPause(attempt)); !st) return st;
      continue;
    }
    auto body = readAnswer(**resp, kAPIResponseLimit);
    (*resp)->close();
    if (!body) {
      // A body that broke off or stalled is retried like a failed send when asking again
      // changes nothing at the service; a POST may already have taken effect.
      if (last || method != "GET" || ctx.done()) return base::fail(base::wrap("read Baidu API response", body.error()));
      if (auto st = sleepContext(ctx, retryPause(attempt)); !st) return st;
      continue;
    }

    APIError apiErr = reader.scan(*body);
    const int code = apiErr.effectiveErrno();
    if (code == 111 || code == -6) {
      if (auto st = refreshRefused(ctx, sentToken); !st) return st;
      continue;
    }
    const int status = (*resp)->status();
    if ((status == 429 || status >= 500) && !last) {
      if (auto st = sleepContext(ctx, retryPause(attempt)); !st) return st;
      continue;
    }
    if (status >= 200 && status <= 299) {
      if (code != 0) return base::fail(redacted(apiErr).toError());
      if (!base::trimSpace(*body).empty()) {
        if (auto st = reader.decode(); !st) return base::fail(base::wrap("decode Baidu API response", st.error()));
      }
      reader.keep(std::move(*body));
      return {};
    }
    return base::fail(fmt::format("Baidu API HTTP {}: {}", (*resp)->statusLine(), outsideText(base::trimSpace(*body))));
  }
  return base::fail("Baidu API request failed after token refresh");
}

base::Result<baidu::Quota> Client::Quota(const base::Context& ctx) {
  baidu::Quota q;
  auto st = request(ctx, "GET", apiBase + "/api/quota", nullptr, nullptr, [&q](const base::Json& j) -> base::Status {
    if (auto s = base::expectObject(j, "quota"); !s) return s;
    if (auto s = base::readField(j, "total", q.Total); !s) return s;
    return base::readField(j, "used", q.Used);
  });
  if (!st) return base::fail(st.error());
  return q;
}

}  // namespace netdrift::baidu
