// Arming the emulator's faults in tests.
#pragma once

#include <string>
#include <utility>

#include "emulator/emulator.h"

namespace netdrift::testing {

// A fault of `kind` on `endpoint` for its next `count` calls (0: every call); the caller sets
// what else the kind needs (a status, a byte count, a delay).
inline emulator::Fault fault(std::string endpoint, emulator::FaultKind kind, int count = 1) {
  emulator::Fault f;
  f.endpoint = std::move(endpoint);
  f.kind = kind;
  f.count = count;
  return f;
}

// A fault that answers the next `count` calls of `endpoint` with `status`, and with `body` in
// place of the service's JSON when one is given.
inline emulator::Fault statusFault(std::string endpoint, int status, std::string body = "", int count = 1) {
  emulator::Fault f = fault(std::move(endpoint), emulator::FaultKind::Status, count);
  f.status = status;
  f.body = std::move(body);
  return f;
}

}  // namespace netdrift::testing
