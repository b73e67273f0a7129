// The mount deletes a directory only when a listing said it is empty: a successful answer of
// the service that holds no list says nothing, whichever of the listings around an rmdir or a
// rename over a directory gets it.
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/mount_fixture.h"

using netdrift::emulator::FaultKind;
using netdrift::testing::E2EMount;
using netdrift::testing::fault;

TEST_F(E2EMount, AListingWithoutAListNeverDeletesADirectory) {
  struct Case {
    const char* why;
    const char* command;  // run in the case's directory
  } cases[] = {
      {"rmdir", "rmdir photos"},
      {"rename over a directory", "mv -T other photos"},
  };
  ASSERT_TRUE(startMount());
  int n = 0;
  for (const auto& tc : cases) {
    // The malformed answer goes to the first, the second, ... listing of the command.
    for (int skip = 0; skip < 3; ++skip) {
      SCOPED_TRACE(std::string(tc.why) + ", malformed listing " + std::to_string(skip + 1));
      const std::string under = "/case" + std::to_string(++n);
      for (const char* name : {"a.jpg", "b.jpg", "c.jpg"})
        ASSERT_TRUE(e2e.emu().seedFile(under + "/photos/" + name, name));
      ASSERT_TRUE(e2e.emu().mkdir(under + "/other"));
      const auto before = remoteTree(under);
      auto malformed = fault("list", FaultKind::Status);
      malformed.status = 200;
      malformed.body = R"({"errno":0})";
      // Faults are taken in the order added: `skip` listings answered as usual, then the one.
      for (int i = 0; i < skip; ++i) {
        auto pass = fault("list", FaultKind::Delay);
        e2e.emu().addFault(pass);
      }
      e2e.emu().addFault(malformed);
      const auto deletesBefore = e2e.emu().callCount("filemanager");
      (void)sh(tc.command, mnt->dir() / under.substr(1));
      e2e.emu().clearFaults();
      EXPECT_EQ(remoteTree(under), before) << "the service's tree";
      EXPECT_EQ(e2e.emu().callCount("filemanager"), deletesBefore) << "a change was sent";
    }
  }
}
