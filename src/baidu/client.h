// The one client of the service per process: token state and refresh, path mapping under the
// remote root, and the request pipeline that every API call goes through.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "baidu/types.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/http.h"
#include "base/json.h"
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

// Told after every part sent: the bytes of this upload's parts sent so far, and the file's size.
// Called from the upload's workers, one call at a time.
using UploadProgress = std::function<void(std::int64_t sent, std::int64_t total)>;

class Client;
class ContentVersion;
using Option = std::function<void(Client&)>;

Option WithTokenSaver(TokenSaver saver, SavePreparer prepare = nullptr);
Option WithSharedTokens(SharedTokenLock lock, SharedTokenLoader load);
// Replaces the pauses between API attempts (1 s, then 2 s); for tests.
Option WithRetryPause(std::function<std::chrono::milliseconds(int attempt)> pause);

struct cachedDownloadURL {
  std::string url;
  base::Time expiresAt;
};

// Decodes a successful JSON answer into the caller's record.
using Decoder = std::function<base::Status(const base::Json&)>;

// Reads an answer body in two steps: `scan` is called for every answer and yields the error
// fields at its top; `decode` is called only for a successful answer (2xx, error number 0,
// a body that is not empty) and fills the caller's record or reports why it cannot.
class AnswerReader {
 public:
  virtual ~AnswerReader() = default;
  virtual APIError scan(std::string_view body) = 0;
  virtual base::Status decode() = 0;
  // Offered the text of a successful answer after decode(), for a reader that reads it later.
  virtual void keep(std::string&& /*body*/) {}
};

class Client {
 public:
  // Takes the configuration's values (defaults already applied); checks nothing.
  static std::shared_ptr<Client> New(const config::Config& config, const std::vector<Option>& options = {});

  // Tokens.
  std::string token() const;
  base::Status ensureToken(const base::Context& ctx);
  base::Status refreshLocked(const base::Context& ctx);  // caller holds mu
  base::Result<Token> fetchToken(const base::Context& ctx, const base::Values& values);
  base::Result<Token> fetchTokenUnlocked(const base::Context& ctx, const base::Values& values);
  base::Status applyToken(const Token& token);  // caller holds mu
  // After the service refused `sent`: refreshes, unless another thread has already put a new
  // token in force meanwhile or another process has stored a newer pair (refreshing again
  // would only spend the new refresh token, or fail with a spent one).
  base::Status refreshRefused(const base::Context& ctx, const std::string& sent);
  // A refresh that happens whatever the token's state (with the newest refresh token stored).
  base::Status RefreshToken(const base::Context& ctx);
  // An outside text (an answer's body or message) fit for an error: the secrets this client
  // holds and the usual secret fields redacted, control characters escaped, the length cut.
  std::string outsideText(std::string_view text) const;
  // An error answer with its outside texts redacted of the secrets this client holds.
  APIError redacted(APIError e) const;

  // Browser authorization: the authorization page's address (state left out when empty), and
  // the exchange of its code for tokens, which puts them in force and hands them to the saver.
  std::string AuthorizationURL(const std::string& redirectURI, const std::string& state) const;
  base::Result<Token> ExchangeCode(const base::Context& ctx, const std::string& code, const std::string& redirectURI);

  // Paths.
  std::string RemotePath(std::string_view path) const;
  std::string APIPath(std::string_view path) const;
  std::string xpanFile() const { return apiBase + "/rest/2.0/xpan/file"; }
  std::string xpanMultimedia() const { return apiBase + "/rest/2.0/xpan/multimedia"; }
  const std::string& Root() const { return root; }

  // The request pipeline. `query` and `form` may be null; `result` may be empty.
  base::Status request(const base::Context& ctx, const std::string& method, const std::string& endpoint,
                       const base::Values* query, const base::Values* form, const Decoder& result);
  // The same pipeline with a reader of the raw answer (for answers too large to want a
  // document tree, such as listing pages).
  base::Status request(const base::Context& ctx, const std::string& method, const std::string& endpoint,
                       const base::Values* query, const base::Values* form, AnswerReader& reader);

  // Listing and metadata.
  base::Result<std::vector<File>> List(const base::Context& ctx, std::string_view path);
  // The same, with the entries that had to be left out appended to `skipped`.
  base::Result<std::vector<File>> List(const base::Context& ctx, std::string_view path,
                                       std::vector<SkippedEntry>& skipped);
  base::Result<File> Stat(const base::Context& ctx, std::string_view path);
  // Stat with the parent directory listed through `listParent` (handed the parent's API path),
  // for callers that share one listing between several lookups.
  using Listing = std::shared_ptr<const std::vector<File>>;
  using ParentLister = std::function<base::Result<Listing>(const std::string& parent)>;
  base::Result<File> StatThrough(std::string_view path, const ParentLister& listParent) const;

  // Directory creation and file management.
  base::Result<File> Mkdir(const base::Context& ctx, std::string_view path);
  base::Status EnsureDirectory(const base::Context& ctx, std::string_view path);
  base::Status MkdirAll(const base::Context& ctx, std::string_view path);
  base::Status Delete(const base::Context& ctx, std::string_view path);
  base::Status Move(const base::Context& ctx, std::string_view from, std::string_view to);
  base::Status Copy(const base::Context& ctx, std::string_view from, std::string_view to);
  // Move that replaces an entry already at `to`, in the same one call.
  base::Status MoveReplacing(const base::Context& ctx, std::string_view from, std::string_view to);
  // `ondup` says what the service does with an existing target: "fail" or "overwrite".
  base::Status manage(const base::Context& ctx, const std::string& opera, const std::string& fileList,
                      std::string_view ondup = "fail");

  // Download: a link for the file (cached for 50 minutes), and its content from `offset`
  // (`length` bytes, or to the end when 0). The stream is the caller's to close.
  base::Result<std::string> DownloadURL(const base::Context& ctx, const File& file);
  // A ranged answer must hold exactly the bytes asked for, of a file of the listed size; with a
  // `version`, every answer must also be of the version that its first answer was.
  base::Result<std::unique_ptr<base::HttpResponse>> Open(const base::Context& ctx, const File& file,
                                                         std::int64_t offset, std::int64_t length,
                                                         ContentVersion* version = nullptr);

  // Capacity.
  base::Result<baidu::Quota> Quota(const base::Context& ctx);

  // Upload: a local file, or an open one (`fd` readable by position from several threads),
  // becomes the remote file at `remotePath`, replacing a file there. `progress` may be empty.
  base::Result<File> UploadFile(const base::Context& ctx, const std::string& localPath, std::string_view remotePath,
                                const UploadProgress& progress);
  base::Result<File> Upload(const base::Context& ctx, int fd, std::int64_t size, std::string_view remotePath,
                            const UploadProgress& progress, const base::Time& modTime);

  base::HttpClient& httpClient;
  std::string apiBase;
  std::string oauthBase;
  std::string uploadBase;
  std::string userAgent;
  std::string root;
  int uploadParts = 3;
  std::int64_t partSize = 0;
  std::function<std::chrono::milliseconds(int attempt)> uploadRetryDelay;
  std::function<std::chrono::milliseconds(int attempt)> retryPause;

  mutable std::mutex downloadMu;
  std::map<std::int64_t, cachedDownloadURL> downloadURL;

  mutable std::mutex mu;  // the token lock

 private:
  Client();
  std::string clientID;
  std::string secret;
  std::string accessToken;
  std::string refresh;
  base::Time expiresAt;
  TokenSaver onToken;
  SavePreparer prepareSave;
  SharedTokenLock sharedLock;
  SharedTokenLoader sharedLoad;

  // The shared lock, when there is a shared store (else nothing to hold); caller holds mu.
  base::Result<std::shared_ptr<void>> lockSharedLocked(const base::Context& ctx);
  // Puts in force a pair that another process stored after the one held here, if there is
  // one; true when that pair's access token is usable, so no refresh is needed. The caller
  // holds mu and the shared lock.
  bool adoptStoredLocked();
  // A refresh unless a newer stored pair makes it needless; caller holds mu.
  base::Status renewLocked(const base::Context& ctx);
  bool usableLocked() const;

  // The saver's preparation, if it offers one; the caller holds mu.
  base::Result<PreparedSave> prepareLocked();
  // The secrets this client holds, to be kept out of outside texts; caller holds mu.
  std::vector<std::string> heldSecretsLocked() const;

  friend Option WithTokenSaver(TokenSaver saver, SavePreparer prepare);
  friend Option WithSharedTokens(SharedTokenLock lock, SharedTokenLoader load);
};

// Waits `d` or until the context ends (then its error, unwrapped).
inline base::Status sleepContext(const base::Context& ctx, std::chrono::milliseconds d) {
  return base::sleepContext(ctx, d);
}

// Reads a whole answer of at most `limit` bytes. A longer one is an error that says so, not a
// document cut short that then fails to parse.
base::Result<std::string> readAnswer(base::HttpResponse& answer, size_t limit);

// The pause before attempt `attempt`+1 of a part upload.
std::chrono::milliseconds defaultUploadRetryDelay(int attempt);

}  // namespace netdrift::baidu
