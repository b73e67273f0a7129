// The OAuth side of the emulated account: authorization codes, access tokens with their
// expiry, and single-use refresh tokens.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "emulator/emulator.h"
#include "emulator/util.h"

namespace netdrift::emulator {

// A refusal of the token endpoint: its "error" and "error_description".
struct OAuthRefusal {
  std::string error;
  std::string description;
};

enum class TokenState { Valid, Expired, Unknown };

class TokenBook {
 public:
  TokenBook(const Clock& clock, std::chrono::seconds ttl) : clock_(clock), ttl_(ttl) {}

  std::string newCode(std::string_view redirectURI);
  // Codes are single-use: the first exchange spends one, whatever its outcome.
  tl::expected<TokenPair, OAuthRefusal> exchangeCode(std::string_view code, std::string_view redirectURI);
  // The old refresh token and the access token issued with it stop working.
  tl::expected<TokenPair, OAuthRefusal> refresh(std::string_view refreshToken);
  TokenPair issue(bool expired);

  TokenState check(std::string_view accessToken) const;
  bool refreshValid(std::string_view refreshToken) const;
  void expireAll();
  void revokeAll();

 private:
  TokenPair issueLocked(bool expired);

  struct Code {
    std::string redirectURI;
    std::int64_t expiresAt = 0;
  };
  const Clock& clock_;
  std::chrono::seconds ttl_;
  mutable std::mutex mu_;
  std::map<std::string, Code, std::less<>> codes_;
  std::map<std::string, std::int64_t, std::less<>> access_;        // token -> expiry (Unix seconds)
  std::map<std::string, std::string, std::less<>> refreshTokens_;  // refresh -> its access token
};

}  // namespace netdrift::emulator
