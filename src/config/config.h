// The configuration file: application credentials, tokens, the remote root and upload tuning,
// kept as a small JSON file readable by its owner only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/atomic_file.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace netdrift::config {

// Sent on API, download and upload calls when the file names no other agent; the service's
// download links refuse other agents.
inline constexpr const char* kDefaultUserAgent = "pan.baidu.com";
inline constexpr const char* kDefaultRedirectURI = "http://127.0.0.1:53682/callback";

struct Config {
  std::string clientID;
  std::string clientSecret;
  std::string redirectURI;
  std::string accessToken;
  std::string refreshToken;
  base::Time expiresAt;
  std::string root;
  std::string userAgent;
  int uploadParts = 0;
  std::int64_t partSize = 0;
  // Endpoints of a compatible service (or the emulator); empty means the real service's.
  std::string apiBase;
  std::string oauthBase;
  std::string uploadBase;

  // The first rule that fails, or success; with `requireToken` a token must be present.
  base::Status validate(bool requireToken) const;
  // Fills empty fields with their defaults. Load and Save call it.
  void applyDefaults();
};

// "config.json" under "netdrift" in the user's configuration directory.
base::Result<std::string> defaultPath();
// The same for the values of $XDG_CONFIG_HOME and $HOME given (null when unset).
base::Result<std::string> defaultPath(const char* xdgConfigHome, const char* home);

// The file must be a regular file of at most kMaxFileSize bytes: a FIFO or a device in its
// place is refused instead of blocking or being read without end.
inline constexpr std::int64_t kMaxFileSize = 1 << 20;

base::Result<Config> load(const std::string& path);
// Applies the defaults to `config` in place, checks it and atomically replaces the file.
base::Status save(const std::string& path, Config& config);

// A replacement of the file at `path` set up ahead of time: the directory exists and the
// temporary file beside the file is created, so a location that cannot take a new file fails
// before the caller obtains something it cannot afford to lose (a single-use refresh token).
// A symbolic link at `path` is written through: the link stays and its target is replaced.
// Dropping it without Commit removes the temporary file.
class PendingSave {
 public:
  static base::Result<std::unique_ptr<PendingSave>> prepare(const std::string& path);
  ~PendingSave();
  PendingSave(const PendingSave&) = delete;
  PendingSave& operator=(const PendingSave&) = delete;

  // Applies the defaults to `config`, checks it, writes it and renames it over the file.
  // Used once; the temporary file is gone afterwards, whatever the outcome.
  base::Status commit(Config& config);
  // The same with the file's text already made.
  base::Status commitText(const std::string& text);

 private:
  PendingSave() = default;
  std::string target_;                    // the file that is replaced (symbolic links resolved)
  std::optional<base::AtomicFile> file_;  // until used
};

// How a holder of the lock shows itself to those waiting, and how a wait shows: the holder
// writes its process id and `purpose` into the lock file; a waiter tells `notice` one line
// naming the holder and what to do once it has waited `noticeAfter`.
struct LockWait {
  std::string purpose;  // what the holder does, as "a token renewal"
  std::chrono::milliseconds noticeAfter{2000};
  std::function<void(const std::string& line)> notice;  // may be empty
};

// The lock that keeps token renewals of the processes sharing the file at `path` apart: an
// exclusive lock on the file "<name>.lock" beside it (beside the target of a symbolic link at
// `path`), made with permission 0600 and left in place. Acquire waits while another process
// holds it, until `ctx` ends (then with the context's error; past a deadline the error also
// names the holder); the lock goes with the object.
class TokenLock {
 public:
  static base::Result<std::unique_ptr<TokenLock>> acquire(const base::Context& ctx, const std::string& path,
                                                          const LockWait& wait = {});
  ~TokenLock();
  TokenLock(const TokenLock&) = delete;
  TokenLock& operator=(const TokenLock&) = delete;

  // The lock file for the configuration at `path`.
  static base::Result<std::string> pathFor(const std::string& path);

 private:
  TokenLock() = default;
  int fd_ = -1;
};

// Copies the file at `path` to a new file beside it, "<name>.bak-<UTC time>" with a unique
// suffix when needed, permission 0600, and returns the copy's path. Only a regular file is
// copied; anything else (absent, a FIFO, a device) gives an empty path and no error.
base::Result<std::string> backup(const std::string& path);

// The file a new token pair goes to when the configuration cannot take it: a new file with
// permission 0600 under "netdrift" in `cacheDir` (the user's, base::userCacheDir()). Returns
// its path.
base::Result<std::string> saveRecovery(const Config& config, const std::string& cacheDir);

// The file's JSON text for a record (no checks, no defaults).
base::Result<std::string> encode(const Config& config);
// Parses the file's JSON text into a record (no defaults, no checks).
base::Result<Config> decode(std::string_view text);

}  // namespace netdrift::config
