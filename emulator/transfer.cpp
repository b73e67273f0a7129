// Moving bytes: download links (the link, its redirect, the byte host with ranges) and part
// uploads to the upload host.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <memory>

#include "base/fd_io.h"
#include "base/path.h"
#include "base/time.h"
#include "emulator/impl.h"
#include "emulator/multipart.h"

namespace netdrift::emulator {

namespace {

constexpr size_t kStreamBuffer = 512 * 1024;

bool parseUint(std::string_view s, std::int64_t& out) {
  if (s.empty() || s.front() == '-' || s.front() == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

enum class RangeKind { Whole, Part, Unsatisfiable };

// One byte range of a Range header, against a file of `size` bytes. A header this cannot read
// (another unit, several ranges, a malformed spec) is ignored, as HTTP allows.
RangeKind parseRange(std::string_view header, std::int64_t size, std::int64_t& first, std::int64_t& last) {
  header = base::trimSpace(header);
  if (header.empty()) return RangeKind::Whole;
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size() || !base::equalFold(header.substr(0, kUnit.size()), kUnit)) return RangeKind::Whole;
  std::string_view spec = base::trimSpace(header.substr(kUnit.size()));
  if (spec.find(',') != std::string_view::npos) return RangeKind::Whole;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeKind::Whole;
  std::string_view a = base::trimSpace(spec.substr(0, dash)), b = base::trimSpace(spec.substr(dash + 1));
  std::int64_t x = 0, y = 0;
  if (a.empty()) {
    if (!parseUint(b, y)) return RangeKind::Whole;
    if (y == 0 || size == 0) return RangeKind::Unsatisfiable;
    first = std::max<std::int64_t>(0, size - y);
    last = size - 1;
    return RangeKind::Part;
  }
  if (!parseUint(a, x)) return RangeKind::Whole;
  if (b.empty()) {
    y = size - 1;
  } else {
    if (!parseUint(b, y) || y < x) return RangeKind::Whole;
  }
  if (x >= size) return RangeKind::Unsatisfiable;
  first = x;
  last = std::min(y, size - 1);
  return RangeKind::Part;
}

std::int64_t partLimit(int vipType) {
  switch (vipType) {
    case 1:
      return 16 << 20;
    case 2:
      return 32 << 20;
    default:
      return 4 << 20;
  }
}

}  // namespace

std::string Emulator::Impl::signLink(std::int64_t fsID, std::int64_t expires) const {
  return base::md5Hex(fmt::format("{}:{}:{}", linkSecret, fsID, expires));
}

std::string Emulator::Impl::makeLink(const Call& c, std::int64_t fsID, bool expired) const {
  std::int64_t expires = expired ? clock.now() - 1 : clock.now() + opts.linkTTL.count();
  base::Values v{
      {"fid", {std::to_string(fsID)}}, {"expires", {std::to_string(expires)}}, {"sign", {signLink(fsID, expires)}}};
  return c.selfBase() + "/file/download?" + base::encodeValues(v);
}

std::optional<std::int64_t> Emulator::Impl::checkLink(Call& c) {
  std::int64_t fsID = 0, expires = 0;
  if (!parseUint(c.query("fid"), fsID) || !parseUint(c.query("expires"), expires) ||
      c.query("sign") != signLink(fsID, expires)) {
    sendErrorCode(c, 403, 31362, "sign error");
    return std::nullopt;
  }
  if (c.faultIs(FaultKind::ExpiredLink) || clock.now() >= expires) {
    sendErrorCode(c, 404, 31360, "url expired");
    return std::nullopt;
  }
  // A deleted file's id is gone, and a replaced file has a new id: both links die here.
  if (!store.byID(fsID)) {
    sendErrorCode(c, 404, 31066, "file does not exist");
    return std::nullopt;
  }
  return fsID;
}

void Emulator::Impl::download(Call& c) {
  if (!checkLink(c)) return;
  // The byte host takes the same signed query, the caller's access token included.
  c.w.setHeader("Location", c.selfBase() + "/file/bytes?" + c.req.rawQuery);
  httpd::sendText(c.w, 302, "text/plain; charset=utf-8", "");
}

void Emulator::Impl::bytes(Call& c) {
  auto fsID = checkLink(c);
  if (!fsID) return;
  if (c.req.header("User-Agent") != opts.userAgent)
    return sendErrorCode(c, 403, 31326, "user is not authorized, hitcode:119");
  std::string token = c.query("access_token");
  TokenState st = token.empty() ? TokenState::Unknown : tokens.check(token);
  if (c.faultIs(FaultKind::InvalidToken)) st = c.fault->errnoValue == 111 ? TokenState::Expired : TokenState::Unknown;
  if (st == TokenState::Expired) return sendErrorCode(c, 403, 111, "access token expired");
  if (st == TokenState::Unknown) return sendErrorCode(c, 403, -6, "identity check failed");

  auto opened = store.openFile(*fsID);
  if (!opened) return sendErrorCode(c, 404, opened.error().code, opened.error().message);
  const OpenFile& f = **opened;
  std::int64_t size = f.entry.size, first = 0, last = size - 1;
  RangeKind kind = parseRange(c.req.header("Range"), size, first, last);
  const std::string etag = "\"" + f.entry.md5 + "\"";
  const std::string lastModified = base::Time::fromUnix(f.entry.serverMtime, 0, 0).formatHTTP();
  // A range of a version other than the one the client holds is no use to it: the whole file.
  if (const std::string ifRange = c.req.header("If-Range");
      !ifRange.empty() && ifRange != etag && ifRange != lastModified) {
    kind = RangeKind::Whole;
    first = 0;
    last = size - 1;
  }
  auto& w = c.w;
  w.setHeader("Accept-Ranges", "bytes");
  w.setHeader("ETag", etag);
  w.setHeader("Content-MD5", f.entry.md5);
  if (kind == RangeKind::Unsatisfiable) {
    w.setHeader("Content-Range", fmt::format("bytes */{}", size));
    return sendErrorCode(c, 416, 2, "requested range not satisfiable");
  }
  std::int64_t length = kind == RangeKind::Part ? last - first + 1 : size;
  w.setHeader("Content-Type", "application/octet-stream");
  w.setHeader("Content-Length", std::to_string(length));
  w.setHeader("Content-Disposition", "attachment;filename=\"" + base::queryEscape(f.entry.name) + "\"");
  w.setHeader("Last-Modified", lastModified);
  if (kind == RangeKind::Part) w.setHeader("Content-Range", fmt::format("bytes {}-{}/{}", first, last, size));
  w.writeHeader(kind == RangeKind::Part ? 206 : 200);
  if (w.isHead() || length == 0) return;

  std::unique_ptr<char[]> buf(new char[kStreamBuffer]);
  TokenBucket bucket(rateLimit.load(), TokenBucket::Clock::now());
  std::int64_t off = first, left = length;
  while (left > 0) {
    std::int64_t granted = pace(bucket, std::min<std::int64_t>(left, kStreamBuffer), c.ctx);
    if (granted == 0) {
      // Stopping, or nobody is reading any more: the answer stays incomplete.
      w.abort();
      return;
    }
    auto n = base::preadSome(f.fd, buf.get(), static_cast<size_t>(granted), off);
    if (!n || *n == 0) {
      // The stored content is shorter than its record; the answer cannot be completed.
      w.abort();
      return;
    }
    if (!w.write(buf.get(), *n)) return;
    off += static_cast<std::int64_t>(*n);
    left -= static_cast<std::int64_t>(*n);
  }
}

std::int64_t Emulator::Impl::pace(TokenBucket& bucket, std::int64_t want, const base::Context& ctx) {
  using namespace std::chrono_literals;
  for (;;) {
    auto now = TokenBucket::Clock::now();
    if (std::int64_t rate = rateLimit.load(std::memory_order_relaxed); rate != bucket.rate()) bucket.setRate(rate, now);
    if (std::int64_t n = bucket.take(want, now); n > 0) return n;
    // Waits of a few milliseconds at most 50: a new rate, a stop or a departed client is
    // noticed within one of them.
    auto step = std::clamp<TokenBucket::Clock::duration>(bucket.wait(want, now), 1ms, 50ms);
    if (ctx.waitFor(step)) return 0;
  }
}

void Emulator::Impl::superfile2(Call& c) {
  if (!checkToken(c, true)) return;
  if (c.req.method != "POST") return sendErrorCode(c, 400, 2, "this method must be called with POST");
  if (c.query("method") != "upload") return sendErrorCode(c, 400, 2, "invalid method");
  if (c.query("type") != "tmpfile") return sendErrorCode(c, 400, 2, "invalid type");
  std::string rawPath = c.query("path"), uploadID = c.query("uploadid");
  if (rawPath.empty() || rawPath.front() != '/') return sendErrorCode(c, 400, 2, "invalid path");
  if (uploadID.empty()) return sendErrorCode(c, 400, 2, "uploadid is missing");
  std::int64_t seq = 0;
  if (!parseUint(c.query("partseq"), seq) || seq >= 10000) return sendErrorCode(c, 400, 2, "invalid partseq");
  // A part of some MiB arrives as a spooled file; only the form's framing is read from it, and
  // the content is copied from there into the store without passing through memory whole.
  const auto& spooled = c.req.bodyFile;
  std::optional<FieldSpan> span;
  if (auto boundary = multipartBoundary(c.req.header("Content-Type"))) {
    if (spooled) {
      auto found = findFieldInFile(spooled->fd, spooled->size, *boundary, "file");
      if (!found) return sendErrorCode(c, 500, 31023, found.error().message());
      span = *found;
    } else {
      span = findField(*boundary, c.req.body, "file");
    }
  }
  if (!span) return sendErrorCode(c, 400, 2, "a multipart/form-data body with a file field is required");
  if (span->length > static_cast<std::uint64_t>(partLimit(vipType.load())))
    return sendErrorCode(c, 400, 31364, "part size exceeds the account's limit");
  std::string path = base::cleanPath(rawPath);
  auto md5 = spooled ? store.putPart(uploadID, path, static_cast<int>(seq), spooled->fd, span->offset, span->length)
                     : store.putPart(uploadID, path, static_cast<int>(seq),
                                     std::string_view(c.req.body).substr(span->offset, span->length));
  if (!md5) return sendErrorCode(c, 400, md5.error().code, md5.error().message);
  base::OrderedJSON j;
  j["md5"] = *md5;
  j["partseq"] = std::to_string(seq);
  j["request_id"] = c.requestID;
  j["uploadid"] = uploadID;
  sendJSON(c.w, 200, j);
}

}  // namespace netdrift::emulator
