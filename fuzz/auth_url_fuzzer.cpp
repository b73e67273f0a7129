// Addresses (redirect URIs) and the text a user pastes as an authorization code.
#include <cstdint>
#include <string_view>

#include "auth/auth.h"
#include "auth/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = netdrift::auth::parseURL(text)) {
    (void)url->hostname();
    (void)url->port();
  }
  (void)netdrift::auth::parseAuthorizationCode(text);
  return 0;
}
