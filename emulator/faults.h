// Fault injection: the table of armed faults, and the response writer that carries out the
// faults that act on the answer's bytes (cut or short bodies) and records the status sent.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include "emulator/emulator.h"
#include "httpd/server.h"

namespace netdrift::emulator {

class FaultTable {
 public:
  void add(const Fault& fault);
  void clear();
  // The fault that hits this call of `endpoint`, if any; faults are tried in the order added.
  std::optional<Fault> take(std::string_view endpoint);

 private:
  struct Armed {
    Fault fault;
    std::mt19937_64 rng;
    int fired = 0;
  };
  std::mutex mu_;
  std::vector<Armed> armed_;
};

class TrackingWriter : public httpd::ResponseWriter {
 public:
  explicit TrackingWriter(httpd::ResponseWriter& inner) : inner_(inner) {}

  // Drop the connection once `bytes` body bytes are out (fewer when the body is shorter).
  void cutAfter(std::uint64_t bytes) { cut_ = bytes; }
  // Announce a Content-Length `bytes` larger than the body, and end the connection after it.
  void shortBy(std::uint64_t bytes) { short_ = bytes; }
  // Announce a Content-Length of 0 and let no body byte through; the connection stays usable.
  void emptyBody() { empty_ = true; }
  // Send body byte `offset` changed, all else as it was: bytes damaged on the way.
  void corruptAt(std::uint64_t offset) { corrupt_ = offset; }
  // Called when the handler is done; ends the connection where a fault asks for it.
  void finish();

  int status() const { return status_; }
  bool aborted() const { return aborted_; }

  httpd::Headers& headers() override { return inner_.headers(); }
  void writeHeader(int status) override;
  using httpd::ResponseWriter::write;
  base::Status write(const char* data, size_t size) override;
  bool headerSent() const override { return inner_.headerSent(); }
  void abort() override;
  bool isHead() const override { return inner_.isHead(); }

 private:
  httpd::ResponseWriter& inner_;
  std::optional<std::uint64_t> cut_, short_, corrupt_;
  std::optional<std::uint64_t> limit_;  // body bytes to let through before dropping
  std::uint64_t sent_ = 0;
  int status_ = 0;
  bool aborted_ = false;
  bool empty_ = false;
};

}  // namespace netdrift::emulator
