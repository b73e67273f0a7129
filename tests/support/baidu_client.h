// A Client of a test's own server (scripted or the emulator), with retry pauses of a
// millisecond so that tests of failures stay quick.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "baidu/client.h"

namespace netdrift::testing {

// What a test's client holds; what is left as it is stays at these values.
struct ClientSetup {
  std::string clientID = "app";
  std::string secret = "fake-secret";
  std::string access = "fake-access";
  std::string refresh;
  std::string root = "/";
  int uploadParts = 0;        // 0: the configuration's default
  std::int64_t partSize = 0;  // 0: by the account's membership level
  // Applied after the millisecond pauses, so a test may replace them.
  std::vector<baidu::Option> options;
};

// A client whose API, OAuth and upload requests all go to `baseURL`, set up as `adjust` leaves
// the defaults above.
inline std::shared_ptr<baidu::Client> clientFor(const std::string& baseURL,
                                                const std::function<void(ClientSetup&)>& adjust = nullptr) {
  ClientSetup setup;
  if (adjust) adjust(setup);
  config::Config cfg;
  cfg.clientID = setup.clientID;
  cfg.clientSecret = setup.secret;
  cfg.accessToken = setup.access;
  cfg.refreshToken = setup.refresh;
  cfg.root = setup.root;
  cfg.apiBase = cfg.oauthBase = cfg.uploadBase = baseURL;
  cfg.partSize = setup.partSize;
  cfg.applyDefaults();
  if (setup.uploadParts != 0) cfg.uploadParts = setup.uploadParts;
  std::vector<baidu::Option> options{baidu::withRetryPause([](int) { return std::chrono::milliseconds(1); }),
                                     baidu::withUploadRetryDelay([](int) { return std::chrono::milliseconds(1); })};
  options.insert(options.end(), setup.options.begin(), setup.options.end());
  return baidu::Client::create(cfg, options);
}

}  // namespace netdrift::testing
