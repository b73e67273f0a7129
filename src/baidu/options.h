// The client's tuning and token hooks, gathered once from the configuration (and from the
// program's or a test's own options) before the client is built.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "baidu/types.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "config/config.h"

namespace netdrift::baidu {

inline constexpr const char* kAPIBase = "https://pan.baidu.com";
inline constexpr const char* kOAuthBase = "https://openapi.baidu.com";
inline constexpr const char* kUploadBase = "https://d.pcs.baidu.com";

// Called with every newly obtained token and the expiry computed for it, under the token
// lock; it must not call back into the Client.
using TokenSaver = std::function<base::Status(const Token&, const base::Time& expiresAt)>;

// The half of a token saver that runs before a token request, under the token lock: it sets
// up what the save will need and fails when a new token could not be stored, so that a
// single-use refresh token or authorization code is not spent only to be lost. What it
// returns is held until the request's token was handed to the saver, and dropped then or
// when the request obtained nothing (so the saver can let go of what it set up).
using PreparedSave = std::shared_ptr<void>;
using SavePreparer = std::function<base::Result<PreparedSave>()>;

// The token pair as the shared store holds it now (another process may have put it there).
struct StoredTokens {
  std::string accessToken;
  std::string refreshToken;
  base::Time expiresAt;
};

// The token pair shared with other processes that use the same store. A refresh token works
// once, so a process whose pair another process has renewed holds a spent one: renewals take
// the shared lock, which `lock` holds (waiting for another process until `ctx` ends) until
// what it returns is dropped, and read the stored pair with `load` before spending anything.
// The token saver runs under the same lock.
using SharedTokenLock = std::function<base::Result<std::shared_ptr<void>>(const base::Context& ctx)>;
using SharedTokenLoader = std::function<base::Result<StoredTokens>()>;

using RetryPause = std::function<std::chrono::milliseconds(int attempt)>;

// The pause before attempt `attempt`+1 of an API request: 1 s, then 2 s.
std::chrono::milliseconds defaultRetryPause(int attempt);
// The pause before attempt `attempt`+1 of a part upload.
std::chrono::milliseconds defaultUploadRetryDelay(int attempt);

struct ClientOptions {
  std::string apiBase = kAPIBase;
  std::string oauthBase = kOAuthBase;
  std::string uploadBase = kUploadBase;
  std::string userAgent;
  std::string root = "/";  // clean and rooted
  int uploadParts = 3;
  std::int64_t partSize = 0;  // 0: by the account's membership level
  RetryPause retryPause = defaultRetryPause;
  RetryPause uploadRetryDelay = defaultUploadRetryDelay;

  // Tokens: where new ones are saved, and the store shared with other processes (none when empty).
  TokenSaver saveToken;
  SavePreparer prepareSave;
  SharedTokenLock sharedLock;
  SharedTokenLoader sharedLoad;
  // How long a caller waits for a renewal that another caller or process holds, 0: until the
  // caller's context ends. The token request itself is not bounded by it.
  std::chrono::milliseconds tokenWait{0};

  // The configuration's values (defaults already applied); checks nothing.
  static ClientOptions fromConfig(const config::Config& config);
};

using Option = std::function<void(ClientOptions&)>;

Option withTokenSaver(TokenSaver saver, SavePreparer prepare = nullptr);
Option withSharedTokens(SharedTokenLock lock, SharedTokenLoader load);
// Bounds the wait for a renewal held elsewhere (see ClientOptions::tokenWait).
Option withTokenWait(std::chrono::milliseconds limit);
// Replaces the pauses between API attempts (1 s, then 2 s); for tests.
Option withRetryPause(RetryPause pause);
// Replaces the pauses between the attempts of a part upload; for tests.
Option withUploadRetryDelay(RetryPause delay);

}  // namespace netdrift::baidu
