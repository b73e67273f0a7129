// The token session: the one holder of the token pair, of the lock that guards it (in this
// process and, through the shared store, across processes) and of its renewal; it also keeps
// the secrets it holds out of the texts that leave the client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "baidu/options.h"
#include "baidu/types.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/http.h"
#include "base/time.h"
#include "config/config.h"

namespace netdrift::baidu {

class Session {
 public:
  // The application's identity and the token pair come from `config`; where tokens go and the
  // shared store from `options`.
  Session(base::HTTPClient& http, const config::Config& config, const ClientOptions& options);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The access token in force now.
  std::string token() const;
  // Renews the token if it is missing or expired.
  base::Status ensureToken(const base::Context& ctx);
  // After the service refused `sent`: refreshes, unless another thread has already put a new
  // token in force meanwhile or another process has stored a newer pair (refreshing again
  // would only spend the new refresh token, or fail with a spent one).
  base::Status refreshRefused(const base::Context& ctx, const std::string& sent);
  // A refresh that happens whatever the token's state (with the newest refresh token stored).
  base::Status refresh(const base::Context& ctx);

  // Browser authorization: the authorization page's address (state left out when empty), and
  // the exchange of its code for tokens, which puts them in force and hands them to the saver.
  std::string authorizationURL(const std::string& redirectURI, const std::string& state) const;
  base::Result<Token> exchangeCode(const base::Context& ctx, const std::string& code, const std::string& redirectURI);

  // An outside text (an answer's body or message) fit for an error: the secrets this session
  // holds and the usual secret fields redacted, control characters escaped, the length cut.
  std::string outsideText(std::string_view text) const;
  // An error answer with its outside texts redacted of the secrets this session holds.
  APIError redacted(APIError e) const;

 private:
  // The renewal: held by one caller at a time in this process, and with the shared lock, across
  // processes, from the check of the stored pair to the save of a new one. "Locked" methods
  // expect it held. It is waited for with the caller's context and at most the wait limit, so
  // that a renewal stuck elsewhere (a process stopped in the middle of one) holds no one up
  // past either; what it returns holds it until dropped.
  base::Result<std::shared_ptr<void>> beginRenewal(const base::Context& ctx);
  base::Result<Token> fetchTokenLocked(const base::Context& ctx, const base::Values& values);
  base::Status refreshLocked(const base::Context& ctx);
  // The same, told to the verbose log.
  base::Status tracedRefreshLocked(const base::Context& ctx);
  base::Status applyTokenLocked(const Token& token);
  // Puts in force a pair that another process stored after the one held here, if there is
  // one; true when that pair's access token is usable, so no refresh is needed.
  bool adoptStoredLocked();
  // A refresh unless a newer stored pair makes it needless.
  base::Status renewLocked(const base::Context& ctx);
  // With mu_ or the renewal held.
  bool usableLocked() const;
  // The saver's preparation, if it offers one.
  base::Result<PreparedSave> prepareLocked();
  // The secrets this session holds, to be kept out of outside texts.
  std::vector<std::string> heldSecretsLocked() const;

  base::HTTPClient& http_;
  const std::string oauthBase_;
  const std::string clientID_;
  const std::string secret_;
  const TokenSaver saveToken_;
  const SavePreparer prepareSave_;
  const SharedTokenLock sharedLock_;
  const SharedTokenLoader sharedLoad_;
  const std::chrono::milliseconds tokenWait_;

  std::mutex renewMu_;  // guards renewing_ and gaveUpAt_
  std::condition_variable renewCv_;
  bool renewing_ = false;
  std::optional<std::chrono::steady_clock::time_point> gaveUpAt_;  // of the last wait that gave up

  // The token pair below changes only with both the renewal and mu_ held: readers take either.
  mutable std::mutex mu_;
  std::string accessToken_;
  std::string refresh_;
  base::Time expiresAt_;
};

}  // namespace netdrift::baidu
