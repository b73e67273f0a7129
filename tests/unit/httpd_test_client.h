// A blocking loopback HTTP/1.x client for the httpd tests: raw bytes out, Beast-parsed answers
// in, so that tests see exactly what went over the wire (framing, connection reuse, closes).
#pragma once

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "support/eventually.h"

namespace netdrift::httpd::testclient {

struct Response {
  int status = 0;
  bool chunked = false;
  std::string body;
  boost::beast::http::response<boost::beast::http::string_body> msg;
  std::string header(std::string_view name) const {
    auto it = msg.find(boost::beast::string_view(name.data(), name.size()));
    return it == msg.end() ? std::string() : std::string(it->value());
  }
  bool hasHeader(std::string_view name) const {
    return msg.find(boost::beast::string_view(name.data(), name.size())) != msg.end();
  }
};

class RawClient {
 public:
  // `from`: the loopback address to connect from, so that a test can be several clients.
  explicit RawClient(std::uint16_t port, const char* from = nullptr) : socket_(io_) {
    boost::system::error_code ec;
    if (from) {
      socket_.open(boost::asio::ip::tcp::v4(), ec);
      if (!ec) socket_.bind({boost::asio::ip::make_address(from), 0}, ec);
      if (ec) return;
    }
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    connected_ = !ec;
  }

  bool connected() const { return connected_; }
  int fd() { return socket_.native_handle(); }

  bool send(std::string_view bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  // Reads one answer; nothing when the connection ended or the answer was malformed.
  std::optional<Response> read(bool head = false) {
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.body_limit(1ull << 32);
    if (head) parser.skip(true);
    boost::system::error_code ec;
    boost::beast::http::read(socket_, buffer_, parser, ec);
    if (ec) return std::nullopt;
    Response r;
    r.chunked = parser.chunked();
    r.msg = parser.release();
    r.status = static_cast<int>(r.msg.result_int());
    r.body = r.msg.body();
    return r;
  }

  std::optional<Response> roundTrip(std::string_view request, bool head = false) {
    if (!send(request)) return std::nullopt;
    return read(head);
  }

  // Everything until the server closes the connection (or `wait` passes).
  std::string readToEnd(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    auto deadline = std::chrono::steady_clock::now() + wait;
    char buf[65536];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd pfd{fd(), POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::recv(fd(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // True when the server closed the connection within `wait` (bytes still arriving are dropped).
  bool closedByPeer(std::chrono::milliseconds wait) {
    readToEnd(wait);
    return closed_;
  }

  // Ends the sending side only: the server sees the end of input and can still answer.
  bool shutdownWrite() { return ::shutdown(fd(), SHUT_WR) == 0; }

  // True once every byte sent has been acknowledged by the server's end, waiting at most `wait`.
  bool sentAcknowledged(std::chrono::milliseconds wait = std::chrono::seconds(5));

  void close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

  // Closes with a reset, the way a client that crashed or gave up abruptly goes away; false
  // when the socket would not be set up for it (it is closed in order then).
  bool reset() {
    linger l{1, 0};
    bool set = ::setsockopt(fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0;
    close();
    return set;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  bool connected_ = false;
  bool closed_ = false;
};

using netdrift::testing::eventually;

inline bool RawClient::sentAcknowledged(std::chrono::milliseconds wait) {
  return eventually(
      [&] {
        int unacked = 0;
        return ::ioctl(fd(), SIOCOUTQ, &unacked) == 0 && unacked == 0;
      },
      wait);
}

inline std::string get(std::string_view target, std::string_view extra = "") {
  return std::string("GET ") + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) + "\r\n";
}

}  // namespace netdrift::httpd::testclient
