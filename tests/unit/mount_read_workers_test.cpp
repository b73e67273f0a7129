// The connections of the mount's read-ahead streams run on the read budget's pool of workers:
// the budget grants a stream its connections with its bytes, and a stream starts no thread.
#include <gtest/gtest.h>

#include <chrono>

#include "base/http.h"
#include "emulator/emulator.h"
#include "mount/read_ahead.h"
#include "support/emulator_client.h"
#include "support/pattern.h"

using namespace std::chrono_literals;
namespace baidu = netdrift::baidu;
namespace base = netdrift::base;
namespace emulator = netdrift::emulator;
namespace mount = netdrift::mount;
using netdrift::testing::pattern;

TEST(ReadAheadWorkers, AStreamIsGrantedOnlyWhenTheWorkersForItsConnectionsAreFree) {
  // The streams' share holds the buffers of four connections: four workers.
  mount::ReadAheadBudget b(4 * base::kResponseBufferBytes, 0);
  EXPECT_EQ(b.take(100, 1, 3), 100);
  EXPECT_EQ(b.take(100, 1, 2), 0) << "granted more connections than the pool has workers";
  EXPECT_EQ(b.inUse(), 100) << "a refused stream must hold nothing";
  EXPECT_EQ(b.take(100, 1, 1), 100);
  b.give(100, 3);
  EXPECT_EQ(b.take(100, 1, 2), 100) << "the workers given back are granted again";
  b.give(100, 2);
  b.give(100, 1);
  EXPECT_EQ(b.inUse(), 0);
}

TEST(ReadAheadWorkers, StreamsInTurnUseTheSameWorkersAndStartNoThreadOfTheirOwn) {
  emulator::Emulator emu;
  auto client = netdrift::testing::startEmulatorClient(emu);
  ASSERT_TRUE(client);
  const base::Context ctx = base::Context::background();
  const std::string content = pattern(1 << 20);
  mount::ReadAheadLimits limits;
  limits.firstBlock = 16 << 10;
  limits.maxBlock = 64 << 10;
  limits.connections = 2;
  limits.retryPause = 10ms;
  mount::ReadAheadBudget budget(64 << 20, 8 << 20);
  mount::ReadAhead ra(*client, budget, limits);
  EXPECT_EQ(budget.connectionWorkers().started(), 0u);

  for (const char* path : {"/a.bin", "/b.bin", "/c.bin"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(emu.seedFile(path, content));
    auto record = client->stat(ctx, path);
    ASSERT_TRUE(record) << record.error().message();
    // Reading another file ends the stream over the one before.
    std::string got;
    bool streamed = false;
    for (std::int64_t offset = 0; offset < record->size; offset += 64 << 10) {
      std::string buf(64 << 10, '\0');
      auto n = ra.read(ctx, *record, offset, buf.data(), buf.size());
      ASSERT_TRUE(n) << n.error().message();
      got.append(buf, 0, *n);
      streamed = streamed || ra.streaming();
    }
    EXPECT_TRUE(streamed);
    EXPECT_TRUE(got == content);
    EXPECT_EQ(budget.connectionWorkers().started(), static_cast<size_t>(limits.connections));
  }
}
