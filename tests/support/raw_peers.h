// Loopback peers below HTTP, for what the scripted server will not do on demand: answer bytes
// exactly as given, accept no connection, or take a request body slowly.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace netdrift::testing {

// Answers every request with the same bytes, written as given (a status line of its own, or a
// malformed one), then closes the connection.
class FixedAnswerServer {
 public:
  explicit FixedAnswerServer(std::string answer);
  ~FixedAnswerServer();
  FixedAnswerServer(const FixedAnswerServer&) = delete;
  FixedAnswerServer& operator=(const FixedAnswerServer&) = delete;

  std::string url(std::string_view path) const;

 private:
  void serve();
  std::string answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A loopback socket that listens but is never accepted from: the kernel completes handshakes
// and takes in what fits its buffers, and no answer ever comes. With `full` the accept queue is
// filled first, so that a further connection attempt is never answered at all.
class SilentListener {
 public:
  explicit SilentListener(bool full = false);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::string url(std::string_view path) const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// Takes one request at a steady pace, a chunk at a time, then answers "ok". Its receive buffer
// is one chunk, so the sender sees each chunk taken.
class SlowReader {
 public:
  SlowReader(std::size_t chunk, std::chrono::milliseconds pace);
  ~SlowReader();
  SlowReader(const SlowReader&) = delete;
  SlowReader& operator=(const SlowReader&) = delete;

  std::string url(std::string_view path) const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace netdrift::testing
