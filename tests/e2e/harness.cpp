/*
 * Builds a private setting for a test: a temporary home, a running emulator and a configuration
 * file that joins the two. The constructor makes them in that order, because the configuration
 * records the emulator's base URL, which depends on the port it got at its start. run,
 * runOnTerminal and start then launch the built binary with an environment computed at that
 * moment, so a test can call writeConfig or change extraEnv between launches to alter what the
 * next one sees.
 */
#include "e2e/harness.h"

#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace netdrift::testing {

namespace fs = std::filesystem;

void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  // Opening truncates, so a second writeConfig replaces the old configuration whole.
  std::ofstream out(p, std::ios::binary);
  out << content;
}

std::vector<std::string> downloadLeftovers(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".netdrift-download-", 0) == 0) names.push_back(e.path().filename());
  return names;
}

E2E::E2E(E2EOptions options) : options_(std::move(options)) {
  // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/netdrift-e2e-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  home_ = tmpl;
  fs::create_directories(home_ / ".config");
  fs::create_directories(home_ / ".cache");
  fs::create_directories(home_ / "tmp");
  emu_ = std::make_unique<emulator::Emulator>(options_.emulator);
  auto base = emu_->start("127.0.0.1:0");
  if (!base) throw std::runtime_error("start emulator: " + base.error().message());
  // Without tokens no configuration file is written at all; a test that needs one calls
  // writeConfig itself.
  if (options_.withTokens) {
    tokens = emu_->issueTokens(options_.expiredAccessToken);
    writeConfig(tokens, options_.expiredAccessToken ? "2000-01-01T00:00:00Z" : "0001-01-01T00:00:00Z");
  }
}

E2E::~E2E() {
  emu_.reset();
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  fs::remove_all(home_, ec);
}

fs::path E2E::configPath() const { return home_ / ".config" / "netdrift" / "config.json"; }

std::string E2E::readConfig() const { return readFile(configPath()); }

void E2E::writeConfig(const emulator::TokenPair& pair, const std::string& expiresAt) {
  nlohmann::ordered_json j;
  j["client_id"] = options_.emulator.clientID;
  j["client_secret"] = options_.emulator.clientSecret;
  // An empty token leaves its key out instead of storing an empty string.
  if (!pair.accessToken.empty()) j["access_token"] = pair.accessToken;
  if (!pair.refreshToken.empty()) j["refresh_token"] = pair.refreshToken;
  j["expires_at"] = expiresAt;
  j["root"] = options_.root;
  j["api_base"] = emu_->baseURL();
  j["oauth_base"] = emu_->baseURL();
  j["upload_base"] = emu_->baseURL();
  writeFile(configPath(), j.dump(2) + "\n");
  fs::permissions(configPath(), fs::perms::owner_read | fs::perms::owner_write);
}

std::map<std::string, std::string> E2E::env() const {
  std::map<std::string, std::string> vars{{"HOME", home_.string()},
                                          {"XDG_CONFIG_HOME", (home_ / ".config").string()},
                                          {"XDG_CACHE_HOME", (home_ / ".cache").string()},
                                          {"TMPDIR", (home_ / "tmp").string()},
                                          {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                          {"LANG", "C.UTF-8"}};
  // Applied last, so an entry of the same name wins: extraEnv["LANG"] = "C" replaces C.UTF-8.
  for (const auto& [name, value] : extraEnv) vars[name] = value;
  return vars;
}

ProcessResult E2E::run(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv{NETDRIFT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions opts;
  opts.env = env();
  opts.input = input;
  return runProcess(argv, opts);
}

ProcessResult E2E::runOnTerminal(const std::vector<std::string>& args) {
  std::vector<std::string> argv{NETDRIFT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions opts;
  opts.env = env();
  opts.stdoutTerminal = true;
  return runProcess(argv, opts);
}

// The caller owns the process and should end it before this object goes, since the destructor
// stops the emulator and removes the home.
std::unique_ptr<Process> E2E::start(const std::vector<std::string>& args) {
  std::vector<std::string> argv{NETDRIFT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions opts;
  opts.env = env();
  return std::make_unique<Process>(argv, opts);
}

}  // namespace netdrift::testing
