// End-to-end harness: the service emulator on a free loopback port, a temporary HOME with
// its configuration, cache and temporary directories, and the built `netdrift` run as a
// process against them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "support/faults.h"
#include "support/files.h"
#include "support/pattern.h"
#include "support/process.h"

namespace netdrift::testing {

struct E2EOptions {
  emulator::Options emulator;
  bool withTokens = true;  // write a configuration holding a fresh token pair
  bool expiredAccessToken = false;
  std::string root = "/";
};

class E2E {
 public:
  explicit E2E(E2EOptions options = {});
  ~E2E();

  emulator::Emulator& emu() { return *emu_; }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path configPath() const;
  std::string readConfig() const;
  // Writes the configuration file: the emulator's endpoints, its application and `tokens`.
  void writeConfig(const emulator::TokenPair& tokens, const std::string& expiresAt = "0001-01-01T00:00:00Z");

  // The environment that every run gets: HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and TMPDIR inside
  // the temporary home, and PATH.
  std::map<std::string, std::string> env() const;
  ProcessResult run(const std::vector<std::string>& args, const std::string& input = "");
  // Runs with standard output on a terminal, as a user at a shell sees it.
  ProcessResult runOnTerminal(const std::vector<std::string>& args);
  // Starts netdrift without waiting for it.
  std::unique_ptr<Process> start(const std::vector<std::string>& args);

  emulator::TokenPair tokens;                   // the pair written into the configuration
  std::map<std::string, std::string> extraEnv;  // added to every run's environment

 private:
  E2EOptions options_;
  std::unique_ptr<emulator::Emulator> emu_;
  std::filesystem::path home_;
  std::string root_;
};

void writeFile(const std::filesystem::path& p, const std::string& content);
// The names of download temporaries (".netdrift-download-*") left in `dir`.
std::vector<std::string> downloadLeftovers(const std::filesystem::path& dir);

}  // namespace netdrift::testing
