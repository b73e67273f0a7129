#include "cli/config_show.h"

#include <fmt/format.h>

#include "base/outside_text.h"
#include "cli/output.h"

namespace netdrift::cli {

namespace {

// A secret as whether it is there and how long, never any of its characters: even a few of them
// narrow down a guess, and a screen or a pasted report is no place for them.
std::string masked(const std::string& value) {
  if (value.empty()) return "未设置";
  return fmt::format("已设置（长度 {}）", value.size());
}

}  // namespace

std::string shownConfig(const config::Config& cfg) {
  auto expires = cfg.expiresAt.formatRFC3339Nano();
  std::string out;
  auto line = [&out](std::string_view key, std::string_view value) {
    // The file may hold anything: its values must not drive the terminal.
    out += fmt::format("{}: {}\n", key, base::escapeControls(value));
  };
  line("client_id", cfg.clientID);
  line("client_secret", masked(cfg.clientSecret));
  line("redirect_uri", cfg.redirectURI);
  line("access_token", masked(cfg.accessToken));
  line("refresh_token", masked(cfg.refreshToken));
  line("expires_at", cfg.expiresAt.isZero() ? "未知" : (expires ? *expires : "?"));
  line("root", cfg.root);
  line("user_agent", cfg.userAgent);
  line("upload_parts", std::to_string(cfg.uploadParts));
  line("part_size", cfg.partSize == 0 ? "0（按会员等级自动）" : std::to_string(cfg.partSize));
  if (!cfg.apiBase.empty()) line("api_base", cfg.apiBase);
  if (!cfg.oauthBase.empty()) line("oauth_base", cfg.oauthBase);
  if (!cfg.uploadBase.empty()) line("upload_base", cfg.uploadBase);
  return out;
}

base::Status showConfig(const Command& self, const std::string& path) {
  for (const auto& flag : self.localFlags())
    if (flag.name != "show" && self.changed(flag.name))
      return base::fail(fmt::format("--show changes nothing: give it without --{}", flag.name));
  auto loaded = config::load(path);
  if (!loaded) return base::fail(loaded.error());
  return writeStdout(fmt::format("配置文件 {}\n{}", path, shownConfig(*loaded)));
}

}  // namespace netdrift::cli
