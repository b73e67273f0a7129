// A `netdrift quota` stopped in the middle of its token renewal, for the tests of what other
// processes do meanwhile. Header-only, shared by the test files that need it.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>

#include "e2e/harness.h"
#include "support/eventually.h"
#include "support/faults.h"

namespace netdrift::testing {

// Stopped as Ctrl-Z stops it, it holds the configuration lock while its token request is held back by the service.
// Killed (which a stopped process still is) when the object goes.
class StoppedRenewal {
 public:
  explicit StoppedRenewal(E2E& e2e) {
    auto slow = fault("token", emulator::FaultKind::Delay);
    slow.delay = std::chrono::seconds(120);
    e2e.emu().addFault(slow);
    proc_ = e2e.start({"quota"});
    pid_ = proc_->pid();
    started_ = eventually([&] { return e2e.emu().callCount("token") >= 1; }, std::chrono::seconds(10));
    proc_->signal(SIGSTOP);
  }
  ~StoppedRenewal() { end(); }
  bool started() const { return started_; }
  std::string pid() const { return std::to_string(pid_); }
  // What a waiter says of it.
  std::string waitingLine(const E2E& e2e) const {
    return "netdrift: waiting for the configuration lock " + e2e.configPath().string() + ".lock held by process " +
           pid() + " (a token renewal, stopped); resume it (fg, or kill -CONT " + pid() + ") or end it\n";
  }
  void end() {
    if (!proc_) return;
    proc_->signal(SIGKILL);
    (void)proc_->wait(std::chrono::seconds(10));
    proc_.reset();
  }

 private:
  std::unique_ptr<Process> proc_;
  pid_t pid_ = -1;
  bool started_ = false;
};

}  // namespace netdrift::testing
