// The emulator's insides, shared by the files that answer each family of endpoints.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "base/format.h"
#include "base/html.h"
#include "base/json.h"
#include "emulator/emulator.h"
#include "emulator/faults.h"
#include "emulator/store.h"
#include "emulator/throttle.h"
#include "emulator/tokens.h"
#include "emulator/util.h"
#include "httpd/server.h"

namespace netdrift::emulator {

// Latencies are bounded so that a wait's deadline cannot overflow the clock.
constexpr std::int64_t kMaxLatencyMs = 3600 * 1000;

// One request on its way through the emulator.
struct Call {
  httpd::Request& req;
  TrackingWriter& w;
  std::string endpoint;
  std::optional<Fault> fault;
  std::int64_t requestID = 0;
  base::Values form;       // the urlencoded body, for POSTs that carry one
  std::string serverBase;  // our own base URL, for a request without a Host header
  // Ends when the client goes away or the emulator stops: the emulator's own waits (latency,
  // pacing, delays) use it, so that none of them holds up a stop.
  base::Context ctx = base::Context::background();

  bool faultIs(FaultKind kind) const { return fault && fault->kind == kind; }
  // The first value of a query parameter, or "".
  std::string query(std::string_view key) const;
  std::string formValue(std::string_view key) const;
  // The scheme and authority this request reached us by, for links that point back here.
  std::string selfBase() const;
};

// Answer shapes of the service.
void sendJSON(httpd::ResponseWriter& w, int status, const base::OrderedJSON& body);
// {"errno":N,"errmsg":"...","request_id":R} with HTTP 200, as the xpan interface answers.
void sendErrno(Call& c, int errnoValue, std::string_view message);
// {"error_code":N,"error_msg":"...","request_id":R}, as the pcs and download hosts answer.
void sendErrorCode(Call& c, int httpStatus, int code, std::string_view message);
base::OrderedJSON entryJSON(const Entry& e);
// The request body, read back from its file when the server spooled it.
base::Result<std::string> wholeBody(const httpd::Request& req);

struct Emulator::Impl {
  explicit Impl(Options o);

  void handle(httpd::Request& req, httpd::ResponseWriter& raw);
  void dispatch(Call& c);

  // oauth.cpp
  void authorizePage(Call& c);
  void approve(Call& c);
  void token(Call& c);
  // api.cpp
  // Answers the refusal itself and returns false when the call's access token is not good.
  bool checkToken(Call& c, bool errorCodeShape);
  void quota(Call& c);
  void uinfo(Call& c);
  void list(Call& c);
  void create(Call& c);
  void precreate(Call& c);
  void filemanager(Call& c);
  void filemetas(Call& c);
  // transfer.cpp
  std::string signLink(std::int64_t fsID, std::int64_t expires) const;
  std::string makeLink(const Call& c, std::int64_t fsID, bool expired) const;
  // Answers the refusal itself and returns the file's id when the link in the query is good.
  std::optional<std::int64_t> checkLink(Call& c);
  // Waits until the link's rate lets some of `want` bytes go and returns how many; 0 when the
  // call's context ended first. Follows changes of the rate limit made meanwhile.
  std::int64_t pace(TokenBucket& bucket, std::int64_t want, const base::Context& ctx);
  void download(Call& c);
  void bytes(Call& c);
  void superfile2(Call& c);
  // control.cpp
  void control(Call& c);

  void record(LogRecord rec);

  Options opts;
  Clock clock;
  Store store{clock};
  TokenBook tokens;
  FaultTable faults;
  std::atomic<int> vipType;
  std::atomic<std::int64_t> rateLimit;  // bytes per second of each download connection; 0: none
  std::atomic<std::int64_t> latencyMs;
  mutable std::mutex settingsMu;
  std::optional<std::vector<int>> precreateBlockList;  // forced precreate answers, while set
  std::optional<std::vector<int>> forcedBlockList() const {
    std::lock_guard lk(settingsMu);
    return precreateBlockList;
  }
  std::string linkSecret = base::randomHex(16);
  std::atomic<std::int64_t> nextRequestID;
  std::uint64_t nextSeq = 1;  // under logMu

  std::once_flag openOnce;
  base::Status openStatus;
  base::Status ensureOpen();

  mutable std::mutex logMu;
  std::deque<LogRecord> log;
  // A request is recorded once it is answered, which may be after its client has its answer:
  // requests numbered below this arrived before the last clearLog and are not recorded.
  std::uint64_t clearedBefore = 0;
  void clearLogLocked();  // with logMu held: forgets every request that has arrived so far
  std::map<std::string, std::int64_t, std::less<>> counts;

  std::unique_ptr<httpd::Server> server;
  mutable std::mutex baseMu;  // requests may arrive before start() has stored the URL
  std::string baseURL;
  // Ended by stop(); a fresh one for each start().
  base::Context life = base::Context::background().withCancel();
  std::string base() const {
    std::lock_guard lk(baseMu);
    return baseURL;
  }
  base::Context lifeContext() const {
    std::lock_guard lk(baseMu);
    return life;
  }
};

}  // namespace netdrift::emulator
