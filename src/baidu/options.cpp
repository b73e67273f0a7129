#include "baidu/options.h"

#include <algorithm>

#include "base/path.h"

namespace netdrift::baidu {

namespace {
// The configured root in clean form: rooted, no doubled slashes, no "." or "..".
std::string cleanRoot(const std::string& root) {
  std::string r = root;
  // An empty root becomes "/" and "data" becomes "/data"; emptiness is tested first because
  // front() needs a character.
  if (r.empty() || r.front() != '/') r = "/" + r;
  return base::cleanPath(r);
}
}  // namespace

std::chrono::milliseconds defaultRetryPause(int attempt) { return std::chrono::milliseconds(1000LL << attempt); }

std::chrono::milliseconds defaultUploadRetryDelay(int attempt) {
  // Delays double from 1 s at attempt 0 to 16 s at attempt 4; from 5 on they stay at 30 s, which
  // also keeps the shift small.
  if (attempt >= 5) return std::chrono::seconds(30);
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(1LL << attempt), std::chrono::seconds(30));
}

ClientOptions ClientOptions::fromConfig(const config::Config& cfg) {
  ClientOptions o;
  if (!cfg.apiBase.empty()) o.apiBase = cfg.apiBase;
  if (!cfg.oauthBase.empty()) o.oauthBase = cfg.oauthBase;
  if (!cfg.uploadBase.empty()) o.uploadBase = cfg.uploadBase;
  o.userAgent = cfg.userAgent;
  o.root = cleanRoot(cfg.root);
  o.uploadParts = cfg.uploadParts;
  o.partSize = cfg.partSize;
  return o;
}

Option withTokenSaver(TokenSaver saver, SavePreparer prepare) {
  return [saver = std::move(saver), prepare = std::move(prepare)](ClientOptions& o) {
    o.saveToken = saver;
    o.prepareSave = prepare;
  };
}

Option withSharedTokens(SharedTokenLock lock, SharedTokenLoader load) {
  return [lock = std::move(lock), load = std::move(load)](ClientOptions& o) {
    o.sharedLock = lock;
    o.sharedLoad = load;
  };
}

Option withTokenWait(std::chrono::milliseconds limit) {
  return [limit](ClientOptions& o) { o.tokenWait = limit; };
}

Option withRetryPause(RetryPause pause) {
  return [pause = std::move(pause)](ClientOptions& o) { o.retryPause = pause; };
}

Option withUploadRetryDelay(RetryPause delay) {
  return [delay = std::move(delay)](ClientOptions& o) { o.uploadRetryDelay = delay; };
}

}  // namespace netdrift::baidu
