#include "baidu/session.h"

#include <fmt/format.h>

#include <algorithm>

#include "baidu/error_texts.h"
#include "baidu/trace.h"
#include "base/outside_text.h"

namespace netdrift::baidu {

namespace {
constexpr size_t kOAuthResponseLimit = 1 << 20;
// Taken off the expiry the service states, so a token is renewed before it is refused.
constexpr std::int64_t kExpiryMarginSeconds = 60;
constexpr std::int64_t kMaxLifetimeSeconds = 10LL * 366 * 24 * 3600;
// The wait for a renewal soon after another wait for it gave up.
constexpr std::chrono::milliseconds kBriefTokenWait{1000};
}  // namespace

Session::Session(base::HTTPClient& http, const config::Config& cfg, const ClientOptions& options)
    : http_(http),
      oauthBase_(options.oauthBase),
      clientID_(cfg.clientID),
      secret_(cfg.clientSecret),
      saveToken_(options.saveToken),
      prepareSave_(options.prepareSave),
      sharedLock_(options.sharedLock),
      sharedLoad_(options.sharedLoad),
      tokenWait_(options.tokenWait),
      accessToken_(cfg.accessToken),
      refresh_(cfg.refreshToken),
      expiresAt_(cfg.expiresAt) {}

std::string Session::token() const {
  std::lock_guard lk(mu_);
  return accessToken_;
}

bool Session::usableLocked() const {
  return !accessToken_.empty() && (expiresAt_.isZero() || base::Time::now().before(expiresAt_));
}

base::Status Session::ensureToken(const base::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (usableLocked()) return {};
  }
  auto renewal = beginRenewal(ctx);
  if (!renewal) return base::fail(renewal.error());
  {
    // Another caller may have renewed it while this one waited. The renewal alone guards the
    // read too, but mu_ costs nothing here: it is never held while waiting for the renewal.
    std::lock_guard lk(mu_);
    if (usableLocked()) return {};
  }
  return renewLocked(ctx);
}

base::Status Session::refreshRefused(const base::Context& ctx, const std::string& sent) {
  {
    std::lock_guard lk(mu_);
    if (accessToken_ != sent) return {};
  }
  auto renewal = beginRenewal(ctx);
  if (!renewal) return base::fail(renewal.error());
  {
    std::lock_guard lk(mu_);
    if (accessToken_ != sent) return {};
  }
  return renewLocked(ctx);
}

base::Status Session::refresh(const base::Context& ctx) {
  auto renewal = beginRenewal(ctx);
  if (!renewal) return base::fail(renewal.error());
  // The refresh token held here may be the one another process has spent.
  (void)adoptStoredLocked();
  return tracedRefreshLocked(ctx);
}

base::Status Session::renewLocked(const base::Context& ctx) {
  if (adoptStoredLocked()) return {};
  return tracedRefreshLocked(ctx);
}

base::Status Session::tracedRefreshLocked(const base::Context& ctx) {
  auto st = refreshLocked(ctx);
  if (st)
    traceRenewed(expiresAt_);
  else
    traceRenewalFailed(st.error());
  return st;
}

base::Result<std::shared_ptr<void>> Session::beginRenewal(const base::Context& ctx) {
  // The limit bounds the waits only: a token request under way is never cut short, since the
  // refresh token it spends would be lost with it.
  auto limit = tokenWait_;
  {
    // Once a wait gave up, the holder is known to be stuck: the calls that follow soon after
    // look only briefly, so that a request made of several calls fails after about one wait.
    std::lock_guard lk(renewMu_);
    if (limit.count() > 0 && gaveUpAt_ && std::chrono::steady_clock::now() - *gaveUpAt_ < limit)
      limit = std::min<std::chrono::milliseconds>(limit, kBriefTokenWait);
  }
  const base::Context waitCtx = limit.count() > 0 ? ctx.withTimeout(limit) : ctx;
  auto gaveUp = [&](const base::Error& err) {
    if (ctx.done() || !base::is(err, base::errDeadlineExceeded())) return err;
    {
      std::lock_guard lk(renewMu_);
      gaveUpAt_ = std::chrono::steady_clock::now();
    }
    return base::wrapText(fmt::format("{}: {}", errTokenBusy().message(), err.message()), errTokenBusy());
  };
  {
    auto wake = waitCtx.onDone([this] {
      std::lock_guard lk(renewMu_);
      renewCv_.notify_all();
    });
    std::unique_lock lk(renewMu_);
    renewCv_.wait(lk, [&] { return !renewing_ || waitCtx.done(); });
    if (renewing_) {
      lk.unlock();
      auto err = waitCtx.err();
      return base::fail(gaveUp(err && base::is(*err, base::errDeadlineExceeded())
                                   ? base::wrapText("another renewal in this process is still waiting", *err)
                                   : err.value_or(base::errCanceled())));
    }
    renewing_ = true;
  }
  auto release = [this] {
    std::lock_guard lk(renewMu_);
    renewing_ = false;
    renewCv_.notify_all();
  };
  std::shared_ptr<void> shared;
  if (sharedLock_) {
    auto locked = sharedLock_(waitCtx);
    if (!locked) {
      release();
      return base::fail(gaveUp(locked.error()));
    }
    shared = std::move(*locked);
  }
  {
    std::lock_guard lk(renewMu_);
    gaveUpAt_.reset();
  }
  return std::shared_ptr<void>(static_cast<void*>(nullptr), [release, shared](void*) mutable {
    shared.reset();
    release();
  });
}

bool Session::adoptStoredLocked() {
  if (!sharedLoad_) return false;
  auto stored = sharedLoad_();
  // A store that cannot be read offers nothing newer; saving the refreshed pair reports what
  // is wrong with it.
  if (!stored || stored->accessToken.empty() || stored->accessToken == accessToken_) return false;
  // A pair that expires before the one held here is older (a copy put back, a save that
  // failed): its refresh token is most likely spent already.
  if (stored->expiresAt.before(expiresAt_)) return false;
  std::lock_guard lk(mu_);
  accessToken_ = stored->accessToken;
  if (!stored->refreshToken.empty()) refresh_ = stored->refreshToken;
  expiresAt_ = stored->expiresAt;
  if (!usableLocked()) return false;
  traceAdopted(expiresAt_);
  return true;
}

std::vector<std::string> Session::heldSecretsLocked() const { return {accessToken_, refresh_, secret_}; }

std::string Session::outsideText(std::string_view text) const {
  std::lock_guard lk(mu_);
  return base::outsideText(text, heldSecretsLocked());
}

APIError Session::redacted(APIError e) const {
  std::vector<std::string> held;
  {
    std::lock_guard lk(mu_);
    held = heldSecretsLocked();
  }
  e.errorMsg = base::redactSecrets(e.errorMsg, held);
  e.errmsg = base::redactSecrets(e.errmsg, held);
  if (auto* id = std::get_if<std::string>(&e.requestID)) *id = base::redactSecrets(*id, held);
  return e;
}

base::Status Session::refreshLocked(const base::Context& ctx) {
  if (refresh_.empty()) return base::fail("refresh token is empty; run `netdrift auth`");
  base::Values values{{"grant_type", {"refresh_token"}},
                      {"refresh_token", {refresh_}},
                      {"client_id", {clientID_}},
                      {"client_secret", {secret_}}};
  auto prepared = prepareLocked();
  if (!prepared) return base::fail(prepared.error());
  auto token = fetchTokenLocked(ctx, values);
  if (!token) return base::fail(refreshFailure(token.error()));
  return applyTokenLocked(*token);
}

base::Result<PreparedSave> Session::prepareLocked() {
  if (!saveToken_ || !prepareSave_) return PreparedSave();
  return prepareSave_();
}

std::string Session::authorizationURL(const std::string& redirectURI, const std::string& state) const {
  base::Values values{{"client_id", {clientID_}},
                      {"redirect_uri", {redirectURI}},
                      {"response_type", {"code"}},
                      {"scope", {"basic,netdisk"}}};
  if (!state.empty()) values["state"] = {state};
  return oauthBase_ + "/oauth/2.0/authorize?" + base::encodeValues(values);
}

base::Result<Token> Session::exchangeCode(const base::Context& ctx, const std::string& code,
                                          const std::string& redirectURI) {
  const base::Values values{{"client_id", {clientID_}},
                            {"client_secret", {secret_}},
                            {"code", {code}},
                            {"grant_type", {"authorization_code"}},
                            {"redirect_uri", {redirectURI}}};
  // The saver writes under the shared lock, as it does after a refresh.
  auto renewal = beginRenewal(ctx);
  if (!renewal) return base::fail(renewal.error());
  auto prepared = prepareLocked();
  if (!prepared) return base::fail(prepared.error());
  auto token = fetchTokenLocked(ctx, values);
  if (!token) return token;
  if (auto st = applyTokenLocked(*token); !st) return base::fail(st.error());
  return token;
}

base::Result<Token> Session::fetchTokenLocked(const base::Context& ctx, const base::Values& values) {
  base::HTTPRequest req;
  req.method = "GET";
  req.url = oauthBase_ + "/oauth/2.0/token?" + base::encodeValues(values);
  auto resp = http_.send(ctx, req);
  if (!resp) return base::fail(base::wrap("OAuth request", resp.error()));
  auto body = readAnswer(**resp, kOAuthResponseLimit);
  (*resp)->close();
  if (!body) return base::fail(base::wrap("read OAuth response", body.error()));

  // The secrets this request carries besides those held (the code, a refresh token not yet
  // in force).
  std::vector<std::string> held = heldSecretsLocked();
  for (const char* key : {"refresh_token", "client_secret", "code"})
    if (auto it = values.find(key); it != values.end()) held.insert(held.end(), it->second.begin(), it->second.end());

  auto parsed = base::parseJSON(*body);
  if (parsed && parsed->is_object()) {
    OAuthError oauthErr;
    if (base::readField(*parsed, "error", oauthErr.errorCode) &&
        base::readField(*parsed, "error_description", oauthErr.errorDescription) && !oauthErr.errorCode.empty()) {
      // The description may echo the request: the code, the refresh token or the secret.
      oauthErr.errorDescription = base::redactSecrets(oauthErr.errorDescription, held);
      return base::fail(oauthErr.toError());
    }
  }
  int status = (*resp)->status();
  if (status >= 200 && status <= 299) {
    if (!parsed)
      return base::fail(
          base::wrap("decode OAuth response", base::describedJSONError("授权服务的回答", parsed.error())));
    auto token = Token::fromJSON(*parsed);
    if (!token) return base::fail(base::wrap("decode OAuth response", token.error()));
    if (token->accessToken.empty()) return base::fail("OAuth response contains no access_token");
    return token;
  }
  return base::fail(
      fmt::format("OAuth HTTP {}: {}", (*resp)->statusLine(), base::outsideText(base::trimSpace(*body), held)));
}

base::Status Session::applyTokenLocked(const Token& t) {
  std::string refreshInForce = t.refreshToken.empty() ? refresh_ : t.refreshToken;
  // A lifetime out of any sensible range (a fault of the answer) must not overflow the
  // arithmetic: a negative one counts as none, a huge one as ten years.
  const std::int64_t lifetime = std::clamp<std::int64_t>(t.expiresIn, 0, kMaxLifetimeSeconds);
  {
    std::lock_guard lk(mu_);
    accessToken_ = t.accessToken;
    refresh_ = refreshInForce;
    expiresAt_ = base::Time::now().add(std::chrono::seconds(lifetime - kExpiryMarginSeconds));
  }
  if (!saveToken_) return {};
  Token saved{t.accessToken, refreshInForce, t.expiresIn, t.scope};
  return saveToken_(saved, expiresAt_);
}

}  // namespace netdrift::baidu
