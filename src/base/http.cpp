#include "base/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/bandwidth_limit.h"
#include "base/curl_texts.h"
#include "base/format.h"
#include "base/http_header.h"
#include "base/http_status.h"
#include "base/url.h"

namespace netdrift::base {

namespace {

// Large reads keep the number of callbacks (and so of copies and syscalls) low on fast links; one
// callback's worth is also the most a response ever holds beyond the caller's buffer.
constexpr long kReceiveBufferSize = 128 * 1024;
static_assert(kResponseBufferBytes >= 2 * kReceiveBufferSize);
constexpr long kMaxRedirects = 10;
// Wakeups end a wait early on cancellation; this only bounds a wait if a wakeup were lost.
constexpr int kPollTimeoutMs = 1000;
// Idle multi handles kept for their open connections.
constexpr size_t kMaxIdleMultis = 16;
// The most header bytes taken from one transfer (libcurl refuses a single line beyond the same).
constexpr size_t kMaxHeaderBytes = 100 * 1024;
constexpr const char* kHeaderTooLarge = "answer header too large (more than 100 KiB)";

// "300ms", "60s": a limit as people write it.
std::string formatLimit(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// Go's spelling of a method in error texts: the first letter as is, the rest in lower case.
std::string opName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i)
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  return op;
}

// "Get \"http://host/path\"": the start of every error of a request.
std::string errorPrefix(std::string_view method, std::string_view url) {
  return opName(method) + " " + quote(redactURL(url));
}

// The key under which idle connections are looked for. A text that does not parse is its own
// key; libcurl refuses to send it anyway.
std::string originOf(const std::string& url) {
  auto u = URL::parse(url);
  return u ? u->origin() : url;
}

bool hasCRLF(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The part of a transfer that a context's end callback may touch, possibly on another thread
// and possibly after the transfer has let go of its multi handle.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;

  void wake() {
    std::lock_guard lk(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void detach() {
    std::lock_guard lk(mu);
    multi = nullptr;
  }
};

}  // namespace

// Connections live in multi handles: each transfer runs on a multi taken from an idle pool and
// gives it back with its connections when done, so a later request from any thread reuses
// them. (libcurl's shared connection cache is documented as unsafe between concurrent threads,
// so only DNS answers and TLS sessions go through a share handle.)
struct HTTPClient::Impl {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  std::mutex poolMu;
  std::vector<std::pair<std::string, CURLM*>> idle;  // oldest first

  std::atomic<std::int64_t> connectMs{Limits{}.connect.count()};
  std::atomic<std::int64_t> stallMs{Limits{}.stall.count()};

  Impl() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~Impl() {
    for (auto& [origin, m] : idle) curl_multi_cleanup(m);
    curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].unlock();
  }

  CURLM* acquire(const std::string& origin) {
    {
      std::lock_guard lk(poolMu);
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if (it->first == origin) {
          CURLM* m = it->second;
          idle.erase(std::next(it).base());
          return m;
        }
      }
    }
    return curl_multi_init();
  }

  void release(std::string origin, CURLM* m) {
    CURLM* evicted = nullptr;
    {
      std::lock_guard lk(poolMu);
      idle.emplace_back(std::move(origin), m);
      if (idle.size() > kMaxIdleMultis) {
        evicted = idle.front().second;
        idle.erase(idle.begin());
      }
    }
    if (evicted) curl_multi_cleanup(evicted);
  }
};

namespace {

// `reference` (a Location's value) read against `base`, as libcurl would follow it; "" when it
// does not make an address. libcurl sets its own redirect address only once the answer is done.
std::string resolveReference(const std::string& base, const std::string& reference) {
  CURLU* u = curl_url();
  if (!u) return {};
  std::string out;
  char* text = nullptr;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, reference.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
    out = text;
  }
  curl_free(text);
  curl_url_cleanup(u);
  return out;
}

// One transfer: a response whose body is pulled through read(). The easy handle runs on a multi
// handle of its own, driven only from send() and read(), so that libcurl receives data only
// when the caller wants it. Received data goes straight into the caller's buffer; what does not
// fit waits in `spill_`: one callback's worth, after which libcurl is paused and keeps the rest
// of its receive buffer until read() resumes it (that rest then lands in the caller's buffer
// and the spill at once, since handing it back piecemeal makes libcurl copy it again and again).
class CurlResponse final : public HTTPResponse {
 public:
  CurlResponse(HTTPClient::Impl* client, const Context& ctx, const HTTPRequest& req)
      : client_(client),
        ctx_(ctx),
        method_(req.method.empty() ? "GET" : req.method),
        url_(req.url),
        follow_(req.followRedirects),
        reader_(req.body),
        bodyData_(req.bodyData) {}

  ~CurlResponse() override { close(); }

  Status start(const HTTPRequest& req);
  Status awaitHeaders();

  Result<size_t> read(char* buf, size_t size) override;
  Result<size_t> readBody(char* buf, size_t size);

  void close() override {
    closed_ = true;
    release();
  }

 private:
  static size_t onHeader(char* data, size_t size, size_t n, void* user);
  static size_t onWrite(char* data, size_t size, size_t n, void* user);
  static size_t onRead(char* buf, size_t size, size_t n, void* user);
  static int onSeek(void* user, curl_off_t offset, int origin);

  void headerLine(std::string_view line);
  // Runs the transfer until `enough()` holds or it ends; fails on the context's end, a stall or
  // a failure of libcurl's own.
  template <typename Pred>
  Status drive(Pred enough);
  // Bytes moved so far in either direction, headers included, less what still waits in the
  // socket for the peer's acknowledgement: what the stall limit watches.
  std::int64_t bytesMoved() const;
  void collectDone();
  size_t takeSpill(char* buf, size_t size);
  // Makes `e` the answer of every later read and lets go of the transfer.
  tl::unexpected<Error> failed(Error e);
  Error transferError() const;
  Error errorWith(std::string_view text) const;
  void release();

  HTTPClient::Impl* client_;
  Context ctx_;
  std::string method_, url_, origin_;
  bool follow_ = true;
  BodyReader reader_;
  std::string bodyData_;
  std::int64_t bodyLength_ = -1;
  std::int64_t sent_ = 0;
  std::optional<Error> readerError_;

  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headerList_ = nullptr;
  std::shared_ptr<Waker> waker_;
  std::unique_ptr<Context::Registration> cancelReg_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::chrono::milliseconds stall_{0};
  size_t headerBytes_ = 0;
  bool headerTooLarge_ = false;

  // The lines of the header block being received.
  std::string blockBytes_;
  bool headersDone_ = false;

  char* dst_ = nullptr;
  size_t dstCap_ = 0, dstLen_ = 0;
  std::vector<char> spill_;
  size_t spillPos_ = 0;
  bool paused_ = false;
  bool unpausing_ = false;

  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  std::optional<Error> err_;  // sticky: every later read returns it
  bool closed_ = false;
};

Error CurlResponse::errorWith(std::string_view text) const {
  std::string msg(text);
  // libcurl's texts name hosts, not queries, but a query must never reach an error text.
  if (URLText u = splitURL(url_); !u.query.empty()) {
    const std::string query = "?" + std::string(u.query);
    for (size_t at; (at = msg.find(query)) != std::string::npos;) msg.erase(at, query.size());
  }
  return Error::make(errorPrefix(method_, url_) + ": " + msg);
}

Error CurlResponse::transferError() const {
  if (readerError_) return wrap(errorPrefix(method_, url_), *readerError_);
  if (auto e = ctx_.err()) return wrap(errorPrefix(method_, url_), *e);
  // libcurl answers a single header line beyond its limit with "Out of memory".
  if (headerTooLarge_ || (result_ == CURLE_OUT_OF_MEMORY && !headersDone_)) return errorWith(kHeaderTooLarge);
  // libcurl's own words (and its error buffer's details) are English: the code says enough.
  return errorWith(curlEasyText(result_));
}

Status CurlResponse::start(const HTTPRequest& req) {
  globalInit();
  for (const auto& [name, value] : req.headers) {
    if (hasCRLF(name) || name.find(':') != std::string::npos || name.empty())
      return fail(errorWith(fmt::format("请求头名称无效：{}", quote(name))));
    if (hasCRLF(value)) return fail(errorWith(fmt::format("请求头 {} 的值无效", quote(name))));
  }
  if (req.body) {
    if (req.bodyLength < 0) return fail(errorWith("request body reader without a length"));
    bodyLength_ = req.bodyLength;
  } else if (req.bodyLength >= 0 || !req.bodyData.empty()) {
    if (req.bodyLength >= 0 && static_cast<std::uint64_t>(req.bodyLength) != req.bodyData.size())
      return fail(
          errorWith(fmt::format("请求体长度 {} 与 Content-Length {} 不符", req.bodyData.size(), req.bodyLength)));
    bodyLength_ = static_cast<std::int64_t>(bodyData_.size());
  }

  origin_ = originOf(url_);
  easy_ = curl_easy_init();
  multi_ = client_->acquire(origin_);
  if (!easy_ || !multi_) return fail(errorWith("cannot create a transfer"));

  CURL* e = easy_;
  // The first option that libcurl refuses ends the request.
  CURLcode optErr = CURLE_OK;
  auto opt = [&](CURLoption option, auto value) {
    if (optErr == CURLE_OK) optErr = curl_easy_setopt(e, option, value);
  };
  opt(CURLOPT_URL, url_.c_str());
  opt(CURLOPT_SHARE, client_->share);
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_ERRORBUFFER, errbuf_);
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_FOLLOWLOCATION, follow_ ? 1L : 0L);
  opt(CURLOPT_MAXREDIRS, kMaxRedirects);
  opt(CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  // A host that never completes the handshake fails here; one that connects and then goes
  // quiet is the stall limit's (see drive()).
  opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client_->connectMs.load()));
  stall_ = std::chrono::milliseconds(client_->stallMs.load());
  // HTTP/1.1 only: a transfer that is paused and resumed as its reader goes is what HTTP/2
  // flow control handles worst in libcurl, and with one multi handle per transfer there is
  // nothing to multiplex anyway.
  opt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  opt(CURLOPT_TCP_KEEPALIVE, 1L);
  opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  opt(CURLOPT_HEADERFUNCTION, &CurlResponse::onHeader);
  opt(CURLOPT_HEADERDATA, this);
  opt(CURLOPT_WRITEFUNCTION, &CurlResponse::onWrite);
  opt(CURLOPT_WRITEDATA, this);

  bool hasAgent = false, hasType = false;
  for (const auto& [name, value] : req.headers) {
    // Framing and the host come from the URL and the body, never from a caller's header.
    if (equalFold(name, "Content-Length") || equalFold(name, "Transfer-Encoding") || equalFold(name, "Host") ||
        equalFold(name, "Trailer"))
      continue;
    if (equalFold(name, "User-Agent")) hasAgent = true;
    if (equalFold(name, "Content-Type")) hasType = true;
    // "Name;" is libcurl's way to send a header with an empty value ("Name:" would remove it).
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headerList_ = curl_slist_append(headerList_, line.c_str());
  }
  if (!hasAgent) opt(CURLOPT_USERAGENT, HTTPClient::defaultUserAgent());

  if (method_ == "HEAD") {
    opt(CURLOPT_NOBODY, 1L);
  } else if (bodyLength_ >= 0 || method_ == "POST" || method_ == "PUT" || method_ == "PATCH") {
    // Methods that carry a body announce even an empty one, as other HTTP clients do.
    opt(CURLOPT_POST, 1L);
    opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(std::max<std::int64_t>(bodyLength_, 0)));
    if (reader_) {
      opt(CURLOPT_READFUNCTION, &CurlResponse::onRead);
      opt(CURLOPT_READDATA, this);
      opt(CURLOPT_SEEKFUNCTION, &CurlResponse::onSeek);
      opt(CURLOPT_SEEKDATA, this);
    } else {
      opt(CURLOPT_POSTFIELDS, bodyData_.c_str());
    }
    if (method_ != "POST") opt(CURLOPT_CUSTOMREQUEST, method_.c_str());
    // No default form type and no 100-continue round trip: the body goes out at once.
    if (!hasType) headerList_ = curl_slist_append(headerList_, "Content-Type:");
    headerList_ = curl_slist_append(headerList_, "Expect:");
  } else if (method_ != "GET") {
    opt(CURLOPT_CUSTOMREQUEST, method_.c_str());
  }
  opt(CURLOPT_HTTPHEADER, headerList_);
  if (optErr != CURLE_OK) return fail(errorWith(curlEasyText(optErr)));

  if (CURLMcode mc = curl_multi_add_handle(multi_, easy_); mc != CURLM_OK) {
    std::string text = curlMultiText(mc);
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
    return fail(errorWith(text));
  }

  waker_ = std::make_shared<Waker>();
  waker_->multi = multi_;
  cancelReg_ = ctx_.onDone([w = waker_] { w->wake(); });
  return {};
}

size_t CurlResponse::onHeader(char* data, size_t size, size_t n, void* user) {
  auto* self = static_cast<CurlResponse*>(user);
  size_t len = size * n;
  // Counted over every answer of the transfer (redirects, interim answers): a service that
  // sends headers without end must not grow memory without end.
  self->headerBytes_ += len;
  if (self->headerBytes_ > kMaxHeaderBytes) {
    self->headerTooLarge_ = true;
    return 0;
  }
  if (!self->headersDone_) self->headerLine(std::string_view(data, len));
  return len;
}

void CurlResponse::headerLine(std::string_view line) {
  std::string_view bare = line;
  while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
  // Earlier blocks (redirects, interim answers) are dropped as the next one begins.
  if (bare.substr(0, 5) == "HTTP/") blockBytes_.clear();
  blockBytes_.append(line);
  if (blockBytes_.empty() || blockBytes_.back() != '\n') blockBytes_ += '\n';
  if (!bare.empty()) return;
  auto block = parseHeaderBlock(blockBytes_);
  blockBytes_.clear();
  if (!block || !(block->isFinal() || (block->redirects && !follow_))) return;
  status_ = block->status;
  statusLine_ = std::move(block->statusLine);
  headers_ = std::move(block->fields);
  char* eff = nullptr;
  if (curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) effectiveURL_ = eff;
  if (block->redirects && !follow_)
    redirectURL_ = resolveReference(effectiveURL_.empty() ? url_ : effectiveURL_, header("Location"));
  headersDone_ = true;
}

size_t CurlResponse::onWrite(char* data, size_t size, size_t n, void* user) {
  auto* self = static_cast<CurlResponse*>(user);
  size_t len = size * n;
  if (!self->headersDone_) return len;  // the body of an answer that is not the final one
  size_t used = 0;
  if (self->spill_.empty() && self->dst_ && self->dstLen_ < self->dstCap_) {
    used = std::min(len, self->dstCap_ - self->dstLen_);
    std::memcpy(self->dst_ + self->dstLen_, data, used);
    self->dstLen_ += used;
  }
  if (used == len) return len;
  if (used == 0 && !self->spill_.empty() && !self->unpausing_) {
    // libcurl keeps this chunk (and the rest of what it received) and stops receiving until
    // read() resumes it.
    self->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  self->spill_.insert(self->spill_.end(), data + used, data + len);
  return len;
}

size_t CurlResponse::onRead(char* buf, size_t size, size_t n, void* user) {
  auto* self = static_cast<CurlResponse*>(user);
  std::int64_t remaining = self->bodyLength_ - self->sent_;
  if (remaining <= 0) return 0;
  size_t want = std::min<size_t>(size * n, static_cast<std::uint64_t>(remaining));
  BandwidthLimiter* limit = uploadLimiter();
  if (limit) want = std::min(want, limit->chunk());
  auto got = self->reader_(buf, want);
  if (!got) {
    self->readerError_ = got.error();
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0 || *got > want) {
    std::int64_t total = self->sent_ + static_cast<std::int64_t>(*got);
    self->readerError_ = Error::make(fmt::format("请求体长度 {} 与 Content-Length {} 不符", total, self->bodyLength_));
    return CURL_READFUNC_ABORT;
  }
  // The wait holds libcurl in this callback, on the caller's thread, bounded by its context;
  // an ended context aborts the transfer with the context's error.
  if (limit && !limit->take(self->ctx_, static_cast<std::int64_t>(*got))) return CURL_READFUNC_ABORT;
  self->sent_ += static_cast<std::int64_t>(*got);
  return *got;
}

// libcurl rewinds when it resends a request on a fresh connection; a stream can only be
// "rewound" before anything was taken from it.
int CurlResponse::onSeek(void* user, curl_off_t offset, int origin) {
  auto* self = static_cast<CurlResponse*>(user);
  if (offset == 0 && origin == SEEK_SET && self->sent_ == 0) return CURL_SEEKFUNC_OK;
  return CURL_SEEKFUNC_CANTSEEK;
}

void CurlResponse::collectDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
      finished_ = true;
      result_ = msg->data.result;
    }
  }
}

namespace {
// Bytes handed to the kernel that the peer has not acknowledged yet. A send queue of megabytes
// can take longer than the stall limit to drain on a slow uplink: its draining is progress.
std::int64_t unacknowledgedBytes(CURL* easy) {
  curl_socket_t sock = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD) return 0;
  int queued = 0;
  if (::ioctl(sock, SIOCOUTQ, &queued) != 0) return 0;
  return queued;
}
}  // namespace

std::int64_t CurlResponse::bytesMoved() const {
  curl_off_t down = 0, up = 0;
  long headers = 0, request = 0;
  curl_easy_getinfo(easy_, CURLINFO_SIZE_DOWNLOAD_T, &down);
  curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &up);
  curl_easy_getinfo(easy_, CURLINFO_HEADER_SIZE, &headers);
  curl_easy_getinfo(easy_, CURLINFO_REQUEST_SIZE, &request);
  return static_cast<std::int64_t>(down) + static_cast<std::int64_t>(up) + headers + request -
         unacknowledgedBytes(easy_);
}

template <typename Pred>
Status CurlResponse::drive(Pred enough) {
  using Clock = std::chrono::steady_clock;
  // The stall clock runs only while a caller waits on the transfer: time the caller spends
  // elsewhere between reads is not the service's silence.
  Clock::time_point lastMoved = Clock::now();
  std::int64_t moved = bytesMoved();
  for (;;) {
    if (auto e = ctx_.err()) return fail(wrap(errorPrefix(method_, url_), *e));
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) return fail(errorWith(curlMultiText(mc)));
    collectDone();
    if (finished_ || enough()) return {};
    const Clock::time_point now = Clock::now();
    if (std::int64_t m = bytesMoved(); m != moved) {
      moved = m;
      lastMoved = now;
    }
    const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastMoved);
    std::int64_t wait = kPollTimeoutMs;
    if (stall_.count() > 0) {
      if (quiet >= stall_) return fail(errorWith("stalled: nothing received or sent for " + formatLimit(stall_)));
      wait = std::min<std::int64_t>(wait, (stall_ - quiet).count() + 1);
    }
    mc = curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait), nullptr);
    if (mc != CURLM_OK) return fail(errorWith(curlMultiText(mc)));
  }
}

Status CurlResponse::awaitHeaders() {
  if (auto st = drive([this] { return headersDone_; }); !st) return st;
  if (headersDone_) return {};
  // Ended before a final answer's headers: a failure, or an answer without any header block.
  if (result_ != CURLE_OK) return fail(transferError());
  long code = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
  status_ = static_cast<int>(code);
  statusLine_ = fmt::format("{} {}", code, statusText(status_));
  headersDone_ = true;
  return {};
}

Result<size_t> CurlResponse::read(char* buf, size_t size) {
  BandwidthLimiter* limit = downloadLimiter();
  if (!limit) return readBody(buf, size);
  // A chunk at a time, so that connections sharing the limit take turns.
  auto n = readBody(buf, std::min(size, limit->chunk()));
  if (n && *n > 0) {
    if (auto st = limit->take(ctx_, static_cast<std::int64_t>(*n)); !st)
      return failed(wrap(errorPrefix(method_, url_), st.error()));
  }
  return n;
}

Result<size_t> CurlResponse::readBody(char* buf, size_t size) {
  if (closed_ || size == 0) return 0;
  if (err_) return fail(*err_);
  if (easy_) {
    if (auto e = ctx_.err()) return failed(wrap(errorPrefix(method_, url_), *e));
  }
  size_t n = takeSpill(buf, size);
  if (n == size || !easy_) return n;

  dst_ = buf;
  dstCap_ = size;
  dstLen_ = n;
  if (paused_) {
    // The held data comes before anything still to be received; it all fits the caller's
    // buffer and the (then empty) spill, so it never has to be held a second time.
    paused_ = false;
    unpausing_ = true;
    CURLcode rc = curl_easy_pause(easy_, CURLPAUSE_CONT);
    unpausing_ = false;
    if (rc != CURLE_OK && !finished_) {
      finished_ = true;
      result_ = rc;
    }
  }
  Status st;
  if (dstLen_ == 0 && !finished_) st = drive([this] { return dstLen_ > 0 || !spill_.empty(); });
  dst_ = nullptr;
  n = dstLen_;
  dstLen_ = dstCap_ = 0;
  if (!st) return failed(st.error());
  if (n > 0) return n;
  if (!spill_.empty()) return takeSpill(buf, size);
  if (result_ != CURLE_OK) return failed(transferError());
  release();  // the end: the connection goes back to its pool at once
  return 0;
}

size_t CurlResponse::takeSpill(char* buf, size_t size) {
  size_t k = std::min(size, spill_.size() - spillPos_);
  if (k == 0) return 0;
  std::memcpy(buf, spill_.data() + spillPos_, k);
  spillPos_ += k;
  if (spillPos_ == spill_.size()) {
    spill_.clear();  // keeps its capacity for the next chunk
    spillPos_ = 0;
  }
  return k;
}

tl::unexpected<Error> CurlResponse::failed(Error e) {
  err_ = e;
  release();
  return fail(std::move(e));
}

void CurlResponse::release() {
  cancelReg_.reset();
  if (waker_) waker_->detach();
  if (easy_) {
    if (multi_) curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }
  if (headerList_) {
    curl_slist_free_all(headerList_);
    headerList_ = nullptr;
  }
  if (multi_) {
    client_->release(origin_, multi_);
    multi_ = nullptr;
  }
}

}  // namespace

std::string HTTPResponse::header(std::string_view name) const {
  for (auto it = headers_.rbegin(); it != headers_.rend(); ++it)
    if (equalFold(it->first, name)) return it->second;
  return "";
}

Result<std::string> HTTPResponse::readAll(size_t limit) {
  std::string out;
  // A declared length sizes the buffer once, so a large answer is not copied as it grows.
  size_t declared = 0;
  std::string length = header("Content-Length");
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), declared);
  if (ec == std::errc() && end == length.data() + length.size() && declared > 0)
    out.reserve(std::min(declared, limit) + 1);  // the +1 reads the end without growing
  while (out.size() < limit) {
    size_t at = out.size();
    const size_t room = out.capacity() - at;
    size_t want = std::min(limit - at, room > 0 ? room : 64 * 1024);
    out.resize(at + want);
    auto n = read(out.data() + at, want);
    if (!n) return fail(n.error());
    out.resize(at + *n);
    if (*n == 0) break;
  }
  return out;
}

HTTPClient::HTTPClient() : impl_(std::make_unique<Impl>()) {}

HTTPClient& HTTPClient::shared() {
  // Never destroyed: threads may still be finishing transfers while the process exits.
  static HTTPClient* client = [] {
    globalInit();
    return new HTTPClient();
  }();
  return *client;
}

const char* HTTPClient::defaultUserAgent() { return "netdrift/1.0.1"; }

void HTTPClient::setLimits(Limits limits) {
  impl_->connectMs = limits.connect.count();
  impl_->stallMs = limits.stall.count();
}

HTTPClient::Limits HTTPClient::limits() const {
  return {std::chrono::milliseconds(impl_->connectMs.load()), std::chrono::milliseconds(impl_->stallMs.load())};
}

Result<std::unique_ptr<HTTPResponse>> HTTPClient::send(const Context& ctx, const HTTPRequest& request) {
  auto resp = std::make_unique<CurlResponse>(impl_.get(), ctx, request);
  if (auto st = resp->start(request); !st) return fail(st.error());
  if (auto st = resp->awaitHeaders(); !st) return fail(st.error());
  return std::unique_ptr<HTTPResponse>(std::move(resp));
}

}  // namespace netdrift::base
