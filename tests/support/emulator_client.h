// A Client of the project's emulator, for the unit tests that exercise the client's callers
// (ranged downloads, the mount's nodes and read-ahead) against real answers.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "emulator/emulator.h"
#include "support/baidu_client.h"

namespace netdrift::testing {

// Starts `emu`, issues it a token pair, and returns a client holding them, with retry pauses of
// a millisecond so that tests of failures stay quick. Null (and a test failure) when the
// emulator does not start.
inline std::shared_ptr<baidu::Client> startEmulatorClient(emulator::Emulator& emu) {
  auto url = emu.start();
  EXPECT_TRUE(url) << url.error().message();
  if (!url) return nullptr;
  auto tokens = emu.issueTokens();
  return clientFor(*url, [&](ClientSetup& s) {
    s.clientID = emulator::Options{}.clientID;
    s.secret = emulator::Options{}.clientSecret;
    s.access = tokens.accessToken;
    s.refresh = tokens.refreshToken;
  });
}

}  // namespace netdrift::testing
