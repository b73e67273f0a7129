// TLS for the HTTP server: a certificate chain and its private key, loaded once and shared by
// every connection, each of which then runs its own TLS session over its socket.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace netdrift::httpd {

class TlsContext {
 public:
  // Reads a PEM certificate chain and the PEM private key that goes with it; accepts TLS 1.2
  // and later only. The errors name the file and the step, never the key.
  static base::Result<std::shared_ptr<TlsContext>> load(const std::string& certFile, const std::string& keyFile);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* native() const { return ctx_; }

 private:
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

}  // namespace netdrift::httpd
