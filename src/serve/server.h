// Read-only HTTP access to the remote tree: a directory is answered with its entries as JSON, a
// file with its content, whole or as one byte range. Every request path goes to the Client as
// is; the Client maps it under the configured root, so no path reaches outside it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "baidu/client.h"
#include "base/context.h"
#include "base/error.h"
#include "httpd/server.h"

namespace netdrift::serve {

// One byte range of a file to answer: `length` bytes from `start`; `partial` answers 206.
struct byteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
  bool partial = false;
};

// Reads a Range header value (empty: the whole file) against a file of `size` bytes. Only a
// single "bytes=START-[END]" range is accepted; an END past the file is cut to its last byte.
base::Result<byteRange> parseRange(std::string_view header, std::int64_t size);

class Server {
 public:
  Server(std::shared_ptr<baidu::Client> client, std::string addr);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on the address and serves until listening fails or `ctx` ends. After `ctx` ended
  // it stops accepting, gives running requests up to 5 seconds and returns an error that
  // contains ctx's error (joined with the shutdown's, when that ran out of time).
  base::Status ListenAndServe(const base::Context& ctx);

  // The request handler; safe to call from many threads at once.
  void ServeHTTP(httpd::ResponseWriter& w, httpd::Request& r);

 private:
  void serveDirectory(httpd::ResponseWriter& w, httpd::Request& r);
  void serveFile(httpd::ResponseWriter& w, httpd::Request& r, const baidu::File& file);

  std::shared_ptr<baidu::Client> client;
  std::string addr;
  httpd::Server server;
};

std::unique_ptr<Server> New(std::shared_ptr<baidu::Client> client, std::string addr);

}  // namespace netdrift::serve
