// netdrift-emulator: the Baidu Netdisk stand-in as a program, for scripts, the demo and anyone
// who wants to try netdrift without an account. The first line on standard output is the base
// URL; it runs until SIGINT or SIGTERM.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "base/context.h"
#include "emulator/emulator.h"

using namespace netdrift;

namespace {

// Decides only whether main prints its warning; the address itself goes to the emulator unchanged.
bool isLoopbackHost(std::string_view addr) {
  size_t colon = addr.rfind(':');
  std::string_view host = colon == std::string_view::npos ? addr : addr.substr(0, colon);
  return host.rfind("127.", 0) == 0 || host == "localhost" || host == "[::1]" || host == "::1";
}

}  // namespace

int main(int argc, char** argv) {
  emulator::Options opts;
  std::string addr = "127.0.0.1:0", seed;
  // The options hold chrono durations, so plain integers stand in for them while parsing. Starting
  // from the defaults in opts lets the help text show those same values.
  std::int64_t ttl = opts.tokenTTL.count();
  std::int64_t latencyMs = 0;
  std::int64_t uploadIDTTL = opts.uploadIDTTL.count();

  CLI::App app{
      "A Baidu Netdisk service emulator on loopback: OAuth, file API, downloads and uploads.\n"
      "Prints its base URL on the first line of standard output; stops on SIGINT or SIGTERM."};
  app.add_option("--addr", addr,
                 "Listen address HOST:PORT; port 0 picks a free port. It has no real security: keep it on "
                 "loopback")
      ->capture_default_str();
  app.add_option("--data", opts.dataDir, "Directory for file contents (default: a temporary one, removed at exit)");
  // ExistingDirectory refuses a missing path or a plain file while parsing, before an emulator is
  // built.
  app.add_option("--seed", seed, "Copy this local directory tree into the remote root at start")
      ->check(CLI::ExistingDirectory);
  app.add_option("--client-id", opts.clientID, "Application key that the OAuth endpoints accept")
      ->capture_default_str();
  app.add_option("--client-secret", opts.clientSecret, "Application secret that the token endpoint accepts")
      ->capture_default_str();
  app.add_option("--vip-type", opts.vipType, "Membership level: 0, 1 or 2 (part size limit 4, 16 or 32 MiB)")
      ->check(CLI::Range(0, 2))
      ->capture_default_str();
  app.add_option("--token-ttl", ttl, "Access token lifetime in seconds")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--quota", opts.quota, "Account capacity in bytes")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_flag("--auto-approve", opts.autoApprove, "Approve authorization requests without the approval form");
  app.add_option("--rate-limit", opts.rateLimit,
                 "Bytes per second of each download connection, as the service throttles its links (0: unlimited)")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  // The upper bound is 3,600,000 ms, one hour; negative values are refused as well.
  app.add_option("--latency", latencyMs,
                 "Milliseconds before the first byte of every answer, the control interface's excepted")
      ->check(CLI::Range(std::int64_t{0}, std::int64_t{3600 * 1000}))
      ->capture_default_str();
  app.add_option("--upload-id-ttl", uploadIDTTL,
                 "Seconds an upload id stays good after its precreate, with the parts sent under it (0: while "
                 "running)")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  // On a bad option or on --help this macro returns from main with the library's exit code. The
  // bound variables have their final values only after it, so the duration conversions must
  // follow.
  CLI11_PARSE(app, argc, argv);
  opts.uploadIDTTL = std::chrono::seconds(uploadIDTTL);
  opts.tokenTTL = std::chrono::seconds(ttl);
  opts.latency = std::chrono::milliseconds(latencyMs);

  if (!isLoopbackHost(addr))
    std::cerr << "netdrift-emulator: warning: listening on " << addr
              << ", beyond loopback; anyone who reaches it can read and change its files\n";

  // Signals are taken by a watcher thread of their own, which must exist before the server's.
  auto ctx = base::Context::background().withCancel();
  // Ties the signals to ctx, so that the wait loop below ends when one arrives.
  base::SignalBinding signals(ctx);

  emulator::Emulator emu(opts);
  // Seeding comes before start, so the first client to connect already finds the whole tree; a
  // failed seed ends the program with status 1 before it listens.
  if (!seed.empty()) {
    if (auto st = emu.seedTree(seed); !st) {
      std::cerr << "netdrift-emulator: seed " << seed << ": " << st.error().message() << "\n";
      return 1;
    }
  }
  // With port 0 the real port is known only from the URL returned here.
  auto url = emu.start(addr);
  if (!url) {
    std::cerr << "netdrift-emulator: " << url.error().message() << "\n";
    return 1;
  }
  // std::endl flushes, so a script reading through a pipe gets the URL at once. Everything else
  // goes to standard error, which leaves this line alone on standard output.
  std::cout << *url << std::endl;
  std::cerr << "netdrift-emulator: serving at " << *url << " (client id " << opts.clientID << ", data in "
            << emu.dataDir() << "); control interface at " << *url << "/_emulator/\n";

  // The hour is only a slice of the wait: a timeout returns false and the loop waits again, until
  // ctx is cancelled.
  while (!ctx.waitFor(std::chrono::hours(1))) {
  }
  emu.stop();
  return 0;
}
