/*
 * Judges from their headers whether HTTP answers fetched separately can be joined into one file.
 * checkContentRange() holds a single answer against the range that was requested, while
 * ContentVersion holds answers against one another, the first one checked setting the standard for
 * the rest. Once the bytes are complete, checkWhole() compares their MD5 with the one that first
 * answer carried. The failures are built on the fixed errors defined at the top, so callers can
 * tell the kinds apart without reading message text.
 */
#include "baidu/content_check.h"

#include <fmt/format.h>

#include <charconv>

#include "base/format.h"

namespace netdrift::baidu {

// The static is built on the first call, which C++ makes thread-safe, and each call returns the
// same object. The three functions below work the same way.
const base::Error& errContentChanged() {
  static const base::Error kError = base::Error::make("remote content changed during the transfer");
  return kError;
}

const base::Error& errWrongRange() {
  static const base::Error kError = base::Error::make("answer holds other bytes than asked for");
  return kError;
}

const base::Error& errCorruptTransfer() {
  static const base::Error kError = base::Error::make("corrupted transfer");
  return kError;
}

const base::Error& errVersionGone() {
  static const base::Error kError = base::Error::make("the service no longer holds this version of the file");
  return kError;
}

namespace {
// Takes a number off the front of `s`, which advances only on success. from_chars accepts a
// leading minus for a signed type, so -5 parses and is then refused by `out < 0`; a number too
// large for 64 bits is refused through `ec`. `out` may have been written even when this returns
// false.
bool readNumber(std::string_view& s, std::int64_t& out) {
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, out);
  if (ec != std::errc() || ptr == s.data() || out < 0) return false;
  s.remove_prefix(static_cast<size_t>(ptr - s.data()));
  return true;
}

bool skip(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}
}  // namespace

// The two forms are told apart by length after trimming: 32 characters are read as hexadecimal, 24
// as base64.
std::string contentMD5Hex(std::string_view header) {
  header = base::trimSpace(header);
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  if (header.size() == 32) {
    for (char c : header) {
      const char lower = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
      if (kHex.find(lower) == std::string_view::npos) return "";
      out.push_back(lower);
    }
    return out;
  }
  // Base64 of the 16 bytes: 22 digits and "==".
  constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (header.size() != 24 || header.substr(22) != "==") return "";
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : header.substr(0, 22)) {
    const size_t v = kBase64.find(c);
    if (v == std::string_view::npos) return "";
    // Each digit adds six bits, and a byte is written once eight are held. For text starting
    // "1B2": '1' is 53 and 'B' is 1, giving 53 * 64 + 1 = 3393 in 12 bits; shifted right by 4 that
    // is 212, written "d4", with 4 bits left over.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      const auto byte = static_cast<unsigned char>(bits >> held);
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
    // Drops the bits already written. Without this they would still be in `bits` after the loop,
    // and the final test for zero would refuse valid digests. The 22 digits carry 132 bits: 16
    // bytes and 4 spare.
    bits &= (1u << held) - 1;
  }
  // The last digit's four spare bits must be zero for the text to be canonical.
  if (out.size() != 32 || bits != 0) return "";
  return out;
}

// "bytes 0-499/1234" gives first 0, last 499 and total 1234. The unit must be in lower case, and
// anything after the total makes the header unusable.
std::optional<ContentRange> parseContentRange(std::string_view h) {
  while (!h.empty() && (h.front() == ' ' || h.front() == '\t')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == ' ' || h.back() == '\t')) h.remove_suffix(1);
  constexpr std::string_view kUnit = "bytes ";
  if (h.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  h.remove_prefix(kUnit.size());
  ContentRange r;
  if (!readNumber(h, r.first) || !skip(h, '-') || !readNumber(h, r.last) || !skip(h, '/') || !readNumber(h, r.total) ||
      !h.empty())
    return std::nullopt;
  // Callers may rely on first <= last < total, so a parsed total is at least 1.
  if (r.first > r.last || r.last >= r.total) return std::nullopt;
  return r;
}

base::Status checkContentRange(const base::HTTPResponse& answer, std::int64_t offset, std::int64_t length,
                               std::int64_t size) {
  const std::string header = answer.header("Content-Range");
  const auto got = parseContentRange(header);
  if (!got)
    return base::fail(base::wrapText(
        fmt::format("{}: Content-Range {}", errWrongRange().message(), base::quote(header.substr(0, 100))),
        errWrongRange()));
  // Tested before the range itself, so that a file whose size changed is reported as changed
  // content and not as a wrong range.
  if (size > 0 && got->total != size)
    return base::fail(base::wrapText(
        fmt::format("{}: the file has {} bytes, not the {} listed", errContentChanged().message(), got->total, size),
        errContentChanged()));
  // `last` is inclusive: offset 100 with length 50 wants 149, and length 0 with a total of 1234
  // wants 1233. A range shortened at the end of the file is refused, so callers must keep offset +
  // length within the file.
  const std::int64_t wantLast = length > 0 ? offset + length - 1 : got->total - 1;
  if (got->first != offset || got->last != wantLast)
    return base::fail(base::wrapText(fmt::format("{}: bytes {}-{} for bytes {}-{}", errWrongRange().message(),
                                                 got->first, got->last, offset, wantLast),
                                     errWrongRange()));
  return {};
}

// Falls back to Last-Modified when the ETag is missing or weak (it begins with W/), and that may
// be empty too. A weak ETag is still compared by check().
std::string ContentVersion::ifRange() const {
  std::lock_guard lk(mu_);
  if (!etag_.empty() && etag_.rfind("W/", 0) != 0) return etag_;
  return lastModified_;
}

base::Status ContentVersion::check(const base::HTTPResponse& answer) {
  std::string etag = answer.header("ETag"), lastModified = answer.header("Last-Modified");
  std::string md5 = contentMD5Hex(answer.header("Content-MD5"));
  std::lock_guard lk(mu_);
  // Whichever worker takes the lock first sets the standard, and it is never updated. `known_` is
  // a separate flag because the first answer may carry no validators at all, leaving the strings
  // empty. A later answer that lacks an ETag or Last-Modified the first one had counts as changed.
  if (!known_) {
    known_ = true;
    etag_ = std::move(etag);
    lastModified_ = std::move(lastModified);
    contentMD5_ = std::move(md5);
    return {};
  }
  // Each validator is compared only where the first answer had it; the digest only where both
  // have one, since the bytes of the whole file are held to the first answer's in the end.
  if ((!etag_.empty() && etag != etag_) || (!lastModified_.empty() && lastModified != lastModified_) ||
      (!contentMD5_.empty() && !md5.empty() && md5 != contentMD5_))
    return base::fail(errContentChanged());
  return {};
}

std::string ContentVersion::contentMD5() const {
  std::lock_guard lk(mu_);
  return contentMD5_;
}

base::Status ContentVersion::checkWhole(std::string_view path, const std::string& computedHex) const {
  // contentMD5() takes the lock itself, so this method must not hold `mu_` when calling it: the
  // mutex is not recursive.
  const std::string want = contentMD5();
  // The comparison is exact and the stored digest is in lower case, so `computedHex` must be lower
  // case as well.
  if (want.empty() || computedHex == want) return {};
  return base::fail(base::wrapText(fmt::format("download {}: {}: the bytes have MD5 {}, the service sent {}", path,
                                               errCorruptTransfer().message(), computedHex, want),
                                   errCorruptTransfer()));
}

}  // namespace netdrift::baidu
