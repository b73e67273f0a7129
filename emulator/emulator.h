// A stand-in for the Baidu Netdisk service on loopback: the OAuth pages and token endpoint, the
// file API, download links and the part upload endpoint, all served from one address with real
// state (a file tree whose contents live on disk, tokens, uploads in progress). Tests drive it
// in-process through this class; the `netdrift-emulator` program wraps it for scripts, which
// reach the same controls over HTTP under /_emulator/.
//
// Everything here is safe to call from any thread, while the server is running.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace netdrift::emulator {

struct Options {
  std::string clientID = "demo-app";
  std::string clientSecret = "demo-secret";
  int vipType = 0;  // 0 ordinary, 1 member, 2 super member: sets the part size limit
  std::chrono::seconds tokenTTL{2592000};
  std::int64_t quota = std::int64_t{2} << 40;
  // Approve authorization requests without showing the approval form.
  bool autoApprove = false;
  // Where contents are kept; empty: a fresh temporary directory, removed with the emulator.
  std::string dataDir;
  // Byte downloads refuse any other User-Agent, as the service does.
  std::string userAgent = "pan.baidu.com";
  std::chrono::seconds linkTTL{8 * 3600};
  // The service's throttled links: each download connection's file bytes are paced to this
  // many bytes per second (0: as fast as the machine goes), so parallel ranged connections
  // each get the rate.
  std::int64_t rateLimit = 0;
  // Held back before the first byte of every answer, the control interface's excepted (at
  // most an hour).
  std::chrono::milliseconds latency{0};
  // How long an upload id stays good after its precreate, as the service keeps it: later, its
  // parts are gone and it answers as an unknown one. 0: for as long as the emulator runs.
  std::chrono::seconds uploadIDTTL{24 * 3600};
};

// One entry of the remote tree, as the service describes it.
struct Entry {
  std::int64_t fsID = 0;
  std::string path;  // full path on the service
  std::string name;  // server_filename
  std::int64_t size = 0;
  bool isDir = false;
  int category = 6;
  std::int64_t serverCtime = 0, serverMtime = 0, localCtime = 0, localMtime = 0;
  std::string md5;  // files only
};

struct TokenPair {
  std::string accessToken;
  std::string refreshToken;
  std::int64_t expiresIn = 0;
};

enum class FaultKind {
  Status,          // answer `status` with `body` (a JSON error of the service when empty)
  DropBeforeBody,  // close the connection before anything is sent (libcurl retries such a
                   // request by itself once when it went out on a reused connection)
  DropDuringBody,  // send the headers and `bytes` body bytes, then drop the connection
  ShortBody,       // announce `bytes` more than the body holds, send the body, then close
  EmptyBody,       // answer as usual (a 206 for a range) but announce and send no body bytes
  CorruptBody,     // answer as usual with body byte `bytes` (of this answer) changed; a body
                   // that short is sent unchanged
  Delay,           // wait `delay`, then answer normally
  InvalidToken,    // answer as if the access token were refused, with errno `errnoValue`
  ExpiredLink,     // filemetas hands out links that have already expired; the download and
                   // byte endpoints answer as for an expired link
  NoRecord,        // create and a precreate that completes the file do their work, but answer
                   // without the entry's record (create: errno and request id only; precreate:
                   // no "info")
};

struct Fault {
  // "token", "authorize", "quota", "list", "create", "filemanager", "filemetas", "uinfo",
  // "precreate", "superfile2", "download", "bytes", or "*" for all of them.
  std::string endpoint = "*";
  FaultKind kind = FaultKind::Status;
  int status = 503;
  std::string body;
  // DropDuringBody: bytes sent before the drop; ShortBody: bytes missing (0 counts as 1);
  // CorruptBody: the offset in the body of the byte changed
  std::uint64_t bytes = 0;
  std::chrono::milliseconds delay{0};
  int errnoValue = 111;  // InvalidToken: 111 (expired) or -6 (unknown)
  // Without a probability the fault hits the next `count` calls; with one, each call is hit
  // with that probability (drawn from `seed`), at most `count` times. A count of 0 sets no
  // limit: the fault stays until the faults are cleared.
  int count = 1;
  double probability = 0;
  std::uint64_t seed = 1;
};

// One request as it reached the emulator; token, secret and code values read "REDACTED".
struct LogRecord {
  std::uint64_t seq = 0;
  std::int64_t timeMs = 0;  // Unix time in milliseconds
  std::string method;
  std::string path;
  std::string query;     // encoded, redacted
  std::string endpoint;  // the names of Fault::endpoint, "control" or "unknown"
  int status = 0;        // 0 when no answer was sent (a dropped connection)
  bool faulted = false;
};

class Emulator {
 public:
  explicit Emulator(Options options = {});
  ~Emulator();  // stops the server and removes a temporary data directory
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Listens on "host:port" (port 0: any free port) and serves on background threads. Returns
  // the base URL, "http://127.0.0.1:PORT", for the client's api, oauth and upload bases.
  base::Result<std::string> start(std::string_view address = "127.0.0.1:0");
  void stop();
  std::string baseURL() const;
  const std::string& dataDir() const;

  // --- the remote tree ---
  // Stores a file (parents made as needed), replacing a file at the path with a new fs_id.
  // Empty files are allowed here although uploads refuse them. `mtime` 0: now.
  base::Result<Entry> seedFile(std::string_view path, std::string_view content, std::int64_t mtime = 0);
  base::Result<Entry> seedLocalFile(std::string_view path, const std::string& localPath);
  // Copies the local tree `localDir` (directories and files, empty ones too) under `remoteDir`.
  base::Status seedTree(const std::string& localDir, std::string_view remoteDir = "/");
  base::Result<Entry> mkdir(std::string_view path);
  base::Status remove(std::string_view path);
  std::optional<Entry> stat(std::string_view path) const;
  // The directory's entries, directories first, each group in byte order of the name.
  base::Result<std::vector<Entry>> list(std::string_view dir) const;
  base::Result<std::string> readFile(std::string_view path) const;
  std::int64_t usedBytes() const;

  // --- tokens ---
  // A fresh pair, as a code exchange would give; `expired` makes the access token expired
  // already (the refresh token stays good).
  TokenPair issueTokens(bool expired = false);
  // An authorization code for `redirectURI`, as the approval page would hand out.
  std::string issueCode(std::string_view redirectURI);
  void expireAccessTokens();  // every access token answers 111 from now on
  void revokeTokens();        // every access and refresh token is forgotten
  bool accessTokenValid(std::string_view token) const;
  bool refreshTokenValid(std::string_view token) const;

  // --- behaviour ---
  void setVipType(int vipType);
  void setQuota(std::int64_t bytes);
  // Makes every precreate that is not refused answer "block_list" with exactly these part
  // numbers (any numbers, for testing a client's checks), with neither a rapid upload nor a
  // completion from parts already held. std::nullopt restores the usual answers.
  void setPrecreateBlockList(std::optional<std::vector<int>> partNumbers);
  // Moves the emulator's clock forward (token and link expiry, timestamps).
  void advanceClock(std::chrono::seconds by);
  // The link settings of Options, changed at run time; transfers under way follow a new rate
  // from their next slice on. Negative values count as 0; latencies above an hour as an hour.
  void setRateLimit(std::int64_t bytesPerSecond);
  void setLatency(std::chrono::milliseconds latency);
  std::int64_t rateLimit() const;
  std::chrono::milliseconds latency() const;

  // --- faults and observation ---
  void addFault(const Fault& fault);
  void clearFaults();
  std::vector<LogRecord> requestLog() const;
  void clearLog();
  // Requests seen per endpoint name, faulted ones included.
  std::map<std::string, std::int64_t> callCounts() const;
  std::int64_t callCount(std::string_view endpoint) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Reads a fault from the control interface's JSON form: {"endpoint":"list","kind":"status",
// "status":503,"body":"","bytes":0,"delay_ms":0,"errno":111,"count":1,"probability":0,"seed":1},
// kinds "status", "drop_before_body", "drop_during_body", "short_body", "empty_body",
// "corrupt_body", "delay", "invalid_token", "expired_link", "no_record".
base::Result<Fault> parseFault(std::string_view json);

// The category number the service gives a file name (1 video, 2 audio, 3 picture, 4 document,
// 5 application, 6 other, 7 torrent).
int categoryOf(std::string_view name);

}  // namespace netdrift::emulator
