// The configuration file: application credentials, tokens, the remote root and upload tuning,
// kept as a small JSON file readable by its owner only.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace netdrift::config {

// Sent on API, download and upload calls when the file names no other agent; the service's
// download links refuse other agents.
inline constexpr const char* kDefaultUserAgent = "pan.baidu.com";
inline constexpr const char* kDefaultRedirectURI = "http://127.0.0.1:53682/callback";

struct Config {
  std::string ClientID;
  std::string ClientSecret;
  std::string RedirectURI;
  std::string AccessToken;
  std::string RefreshToken;
  base::Time ExpiresAt;
  std::string Root;
  std::string UserAgent;
  int UploadParts = 0;
  std::int64_t PartSize = 0;
  // Endpoints of a compatible service (or the emulator); empty means the real service's.
  std::string APIBase;
  std::string OAuthBase;
  std::string UploadBase;

  // The first rule that fails, or success; with `requireToken` a token must be present.
  base::Status Validate(bool requireToken) const;
  // Fills empty fields with their defaults. Load and Save call it.
  void applyDefaults();
};

// "config.json" under "netdrift" in the user's configuration directory.
base::Result<std::string> DefaultPath();

base::Result<Config> Load(const std::string& path);
// Applies the defaults to `config` in place, checks it and atomically replaces the file.
base::Status Save(const std::string& path, Config& config);

// The file's JSON text for a record (no checks, no defaults).
base::Result<std::string> encode(const Config& config);
// Parses the file's JSON text into a record (no defaults, no checks).
base::Result<Config> decode(std::string_view text);

}  // namespace netdrift::config
