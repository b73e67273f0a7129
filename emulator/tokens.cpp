/*
 * Issues, checks and withdraws tokens held in memory. A code from newCode() buys a pair through
 * exchangeCode(), and refresh() swaps that pair for a new one, using the link from refresh token
 * to access token to drop both. Public methods lock mu_ and issueLocked() relies on it being held;
 * calling a public method from inside another would deadlock.
 */
#include "emulator/tokens.h"

#include "base/digest.h"

namespace netdrift::emulator {

namespace {
constexpr std::int64_t kCodeLifetime = 600;
}

std::string TokenBook::newCode(std::string_view redirectURI) {
  std::string code = base::randomHex(16);
  std::lock_guard lk(mu_);
  codes_[code] = Code{std::string(redirectURI), clock_.now() + kCodeLifetime};
  return code;
}

tl::expected<TokenPair, OAuthRefusal> TokenBook::exchangeCode(std::string_view code, std::string_view redirectURI) {
  std::lock_guard lk(mu_);
  auto it = codes_.find(code);
  if (it == codes_.end()) return tl::unexpected(OAuthRefusal{"invalid_grant", "Invalid authorization code"});
  // Copied because the erase destroys the entry while the checks below still need it.
  Code c = it->second;
  codes_.erase(it);
  if (clock_.now() >= c.expiresAt)
    return tl::unexpected(OAuthRefusal{"invalid_grant", "authorization code has expired"});
  if (c.redirectURI != redirectURI) return tl::unexpected(OAuthRefusal{"invalid_grant", "redirect_uri mismatch"});
  return issueLocked(false);
}

tl::expected<TokenPair, OAuthRefusal> TokenBook::refresh(std::string_view refreshToken) {
  std::lock_guard lk(mu_);
  auto it = refreshTokens_.find(refreshToken);
  if (it == refreshTokens_.end())
    return tl::unexpected(OAuthRefusal{"invalid_grant", "refresh token has been used or is invalid"});
  // Goes first, as it->second dies with the refresh entry. The old access token then checks as
  // Unknown, not Expired.
  access_.erase(it->second);
  refreshTokens_.erase(it);
  return issueLocked(false);
}

TokenPair TokenBook::issue(bool expired) {
  std::lock_guard lk(mu_);
  return issueLocked(expired);
}

TokenPair TokenBook::issueLocked(bool expired) {
  // Shaped like the service's tokens: a kind prefix, a random body and a short suffix.
  TokenPair p;
  p.accessToken = "121." + base::randomHex(16) + "." + base::randomHex(4);
  p.refreshToken = "122." + base::randomHex(16) + "." + base::randomHex(4);
  p.expiresIn = expired ? 0 : ttl_.count();
  // With the clock at 1000 and a ttl of 3600, the token is Valid through 4599 and Expired from
  // 4600. An expired issue stores 999, yet its refresh token works.
  access_[p.accessToken] = expired ? clock_.now() - 1 : clock_.now() + ttl_.count();
  refreshTokens_[p.refreshToken] = p.accessToken;
  return p;
}

TokenState TokenBook::check(std::string_view accessToken) const {
  std::lock_guard lk(mu_);
  auto it = access_.find(accessToken);
  if (it == access_.end()) return TokenState::Unknown;
  return clock_.now() < it->second ? TokenState::Valid : TokenState::Expired;
}

bool TokenBook::refreshValid(std::string_view refreshToken) const {
  std::lock_guard lk(mu_);
  return refreshTokens_.count(refreshToken) > 0;
}

void TokenBook::expireAll() {
  std::lock_guard lk(mu_);
  // The minimum keeps earlier expiries as they are. Refresh tokens are untouched, so a client can
  // still recover by refreshing.
  for (auto& [token, expiresAt] : access_) expiresAt = std::min(expiresAt, clock_.now() - 1);
}

// Unlike expireAll(), this makes access tokens Unknown and ends refreshing; pending codes in
// codes_ survive and can still be exchanged.
void TokenBook::revokeAll() {
  std::lock_guard lk(mu_);
  access_.clear();
  refreshTokens_.clear();
}

}  // namespace netdrift::emulator
