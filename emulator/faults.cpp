/*
 * Picks the armed fault that hits a call and applies byte-level faults to an answer on its way to
 * the inner writer. Faults must be set on the writer before the header goes out, because that is
 * when they become a Content-Length and a byte limit. Later writes count against that limit, and
 * once aborted the writer refuses further bytes.
 */
#include "emulator/faults.h"

#include <charconv>

namespace netdrift::emulator {

void FaultTable::add(const Fault& fault) {
  std::lock_guard lk(mu_);
  armed_.push_back(Armed{fault, std::mt19937_64(fault.seed), 0});
}

void FaultTable::clear() {
  std::lock_guard lk(mu_);
  armed_.clear();
}

std::optional<Fault> FaultTable::take(std::string_view endpoint) {
  std::lock_guard lk(mu_);
  for (auto it = armed_.begin(); it != armed_.end(); ++it) {
    if (it->fault.endpoint != "*" && it->fault.endpoint != endpoint) continue;
    // Each armed fault draws from its own generator, so other faults' draws don't shift its
    // sequence; a miss passes the call to later faults.
    if (it->fault.probability > 0) {
      std::uniform_real_distribution<double> draw(0.0, 1.0);
      if (draw(it->rng) >= it->fault.probability) continue;
    }
    // Copied first, since the erase destroys the entry.
    Fault hit = it->fault;
    if (it->fault.count > 0 && ++it->fired >= it->fault.count) armed_.erase(it);
    return hit;
  }
  return std::nullopt;
}

void TrackingWriter::writeHeader(int status) {
  if (inner_.headerSent()) return;
  status_ = status;
  std::string cl = httpd::headerValue(inner_.headers(), "Content-Length");
  std::uint64_t length = 0;
  bool known = !cl.empty() && std::from_chars(cl.data(), cl.data() + cl.size(), length).ec == std::errc();
  if (empty_) setHeader("Content-Length", "0");
  if (short_) {
    std::uint64_t missing = *short_ == 0 ? 1 : *short_;
    if (known) setHeader("Content-Length", std::to_string(length + missing));
  }
  if (cut_) {
    limit_ = *cut_;
    // A cut at or past the end would be no fault at all.
    if (known) limit_ = length == 0 ? 0 : std::min(*cut_, length - 1);
  }
  inner_.writeHeader(status);
  // An empty body may bring no write to trigger the drop.
  if (limit_ && *limit_ == 0 && known && length == 0) abort();
}

base::Status TrackingWriter::write(const char* data, size_t size) {
  if (aborted_) return base::fail("connection dropped by an injected fault");
  if (!inner_.headerSent()) writeHeader(200);
  if (aborted_) return base::fail("connection dropped by an injected fault");
  if (empty_) return {};  // the answer announced no body
  if (corrupt_ && *corrupt_ >= sent_ && *corrupt_ - sent_ < size) {
    std::string changed(data, size);
    changed[static_cast<size_t>(*corrupt_ - sent_)] ^= 0x20;
    // With offset 10 and 8 bytes sent, data[2] changes; resetting stops the recursive call from
    // flipping it again.
    corrupt_.reset();
    return write(changed.data(), changed.size());
  }
  if (limit_ && sent_ + size > *limit_) {
    size_t allowed = static_cast<size_t>(*limit_ - sent_);
    if (allowed > 0) (void)inner_.write(data, allowed);
    sent_ += allowed;
    abort();
    return base::fail("connection dropped by an injected fault");
  }
  sent_ += size;
  return inner_.write(data, size);
}

void TrackingWriter::abort() {
  if (aborted_) return;
  aborted_ = true;
  inner_.abort();
}

void TrackingWriter::finish() {
  if (aborted_) return;
  if (short_ || limit_) abort();
}

}  // namespace netdrift::emulator
