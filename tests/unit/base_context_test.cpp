#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/context.h"

namespace netdrift::base {
namespace {

using namespace std::chrono_literals;

// Long enough never to be reached while a test runs; short waits below are only ceilings.
constexpr auto kNever = 1h;
constexpr auto kCeiling = 10s;

std::string errText(const Context& ctx) {
  auto e = ctx.err();
  return e ? e->message() : "<live>";
}

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Context::background();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.waitFor(1ms));
}

TEST(Context, CancelEndsWithCanceledOnce) {
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  EXPECT_TRUE(ctx.done());
  EXPECT_EQ(errText(ctx), "已取消");
  EXPECT_TRUE(is(*ctx.err(), errCanceled()));
  EXPECT_TRUE(ctx.waitFor(0s));
  ctx.cancel();
  EXPECT_EQ(errText(ctx), "已取消");
}

TEST(Context, CancellationFlowsDownNotUp) {
  Context root = Context::background().withCancel();
  Context child = root.withCancel();
  Context grandchild = child.withCancel();
  Context sibling = root.withCancel();

  grandchild.cancel();
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(child.done()) << "a child's cancel leaves its parent";
  EXPECT_FALSE(root.done());

  root.cancel();
  EXPECT_EQ(errText(child), "已取消");
  EXPECT_EQ(errText(sibling), "已取消");
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  Context parent = Context::background().withTimeout(-1s);
  EXPECT_EQ(errText(parent), "已超时");
  Context child = parent.withCancel();
  EXPECT_EQ(errText(child), "已超时") << "the child takes the parent's reason";
  EXPECT_EQ(errText(parent.withTimeout(kNever)), "已超时");
}

TEST(Context, DeadlineExpires) {
  Context ctx = Context::background().withTimeout(20ms);
  ASSERT_TRUE(ctx.waitFor(kCeiling));
  EXPECT_EQ(errText(ctx), "已超时");
  EXPECT_TRUE(is(*ctx.err(), errDeadlineExceeded()));
  ctx.cancel();
  EXPECT_EQ(errText(ctx), "已超时") << "the first reason sticks";
}

TEST(Context, DeadlineReachesChildrenAndCancelPreemptsIt) {
  Context parent = Context::background().withTimeout(20ms);
  Context child = parent.withCancel();
  ASSERT_TRUE(child.waitFor(kCeiling));
  EXPECT_EQ(errText(child), "已超时");

  Context early = Context::background().withTimeout(30ms);
  early.cancel();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(errText(early), "已取消");

  Context root = Context::background().withCancel();
  Context timed = root.withTimeout(kNever);
  root.cancel();
  EXPECT_EQ(errText(timed), "已取消");
}

// The caller drops its handle to the deadline context and keeps only a child of it: the
// deadline must still govern the child.
TEST(Context, IntermediateContextOutlivesItsHandle) {
  Context leaf = Context::background().withTimeout(20ms).withCancel();
  ASSERT_TRUE(leaf.waitFor(kCeiling));
  EXPECT_EQ(errText(leaf), "已超时");

  Context root = Context::background().withCancel();
  Context deep = root.withCancel().withCancel().withCancel();
  root.cancel();
  EXPECT_EQ(errText(deep), "已取消");
}

TEST(Context, DeadlineContextDestroyedBeforeItsDeadline) {
  for (int i = 0; i < 50; ++i) {
    Context ctx = Context::background().withTimeout(kNever);
    Context child = ctx.withTimeout(kNever);
  }  // must neither hang nor leave the watchers touching freed state
  Context parent = Context::background().withCancel();
  { Context timed = parent.withTimeout(kNever); }
  parent.cancel();  // the dead child's link must be gone from the parent
  EXPECT_TRUE(parent.done());
}

// The deadlines of many contexts are kept together: each must end at its own time, one made
// later for an earlier time ending first, and one withdrawn by a cancel never ending another.
TEST(Context, DeadlinesEndInTheOrderOfTheirTimes) {
  Context late = Context::background().withTimeout(kNever);
  Context cancelled = Context::background().withTimeout(20ms);
  Context soon = Context::background().withTimeout(30ms);
  Context sooner = Context::background().withTimeout(5ms);
  cancelled.cancel();
  ASSERT_TRUE(sooner.waitFor(kCeiling));
  EXPECT_EQ(errText(sooner), "已超时");
  ASSERT_TRUE(soon.waitFor(kCeiling));
  EXPECT_EQ(errText(soon), "已超时");
  EXPECT_EQ(errText(cancelled), "已取消");
  EXPECT_FALSE(late.done());
}

int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

TEST(Context, DeadlineWatchersEnd) {
  const int before = threadCount();
  {
    std::vector<Context> live;
    for (int i = 0; i < 20; ++i) live.push_back(Context::background().withTimeout(i % 2 ? kNever : 1ms));
    for (auto& c : live) c.cancel();
  }
  for (int i = 0; i < 40; ++i) {  // expired contexts dropped by their own watcher
    Context c = Context::background().withTimeout(1ms);
    (void)c.waitFor(kCeiling);
  }
  int after = threadCount();
  for (auto waited = 0ms; after > before && waited < kCeiling; waited += 10ms) {
    std::this_thread::sleep_for(10ms);
    after = threadCount();
  }
  EXPECT_EQ(after, before);
}

TEST(SleepContext, EndsEarlyWithTheContextsError) {
  EXPECT_TRUE(sleepContext(Context::background(), 1ms));

  Context canceled = Context::background().withCancel();
  canceled.cancel();
  Status st = sleepContext(canceled, kNever);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), errCanceled()));

  Context ctx = Context::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  st = sleepContext(ctx, kNever);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "已取消");

  st = sleepContext(Context::background().withTimeout(10ms), kNever);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "已超时");
}

TEST(OnDone, RunsOnceWhenTheContextEnds) {
  Context parent = Context::background().withCancel();
  Context ctx = parent.withCancel();
  int a = 0, b = 0;
  auto ra = ctx.onDone([&] { ++a; });
  auto rb = ctx.onDone([&] { ++b; });
  EXPECT_EQ(a, 0);
  parent.cancel();
  ctx.cancel();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);

  int late = 0;
  auto rl = ctx.onDone([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on an ended context runs at once";
}

TEST(OnDone, DestroyedRegistrationNeverRuns) {
  Context ctx = Context::background().withCancel();
  int calls = 0;
  auto kept = ctx.onDone([&] { ++calls; });
  ctx.onDone([&] { calls += 100; }).reset();
  // A callback may drop a later one; the dropped one must not run.
  std::unique_ptr<Context::Registration> later;
  auto first = ctx.onDone([&] { later.reset(); });
  later = ctx.onDone([&] { calls += 1000; });
  ctx.cancel();
  EXPECT_EQ(calls, 1);
}

TEST(OnDone, CallbackMayDropItsOwnRegistration) {
  Context ctx = Context::background().withCancel();
  bool ran = false;
  std::unique_ptr<Context::Registration> self;
  self = ctx.onDone([&] {
    ran = true;
    self.reset();
  });
  ctx.cancel();
  EXPECT_TRUE(ran);
  EXPECT_EQ(self, nullptr);
}

// What the callback touches may be freed right after its registration is destroyed, so the
// destruction waits for a callback already running on another thread.
TEST(OnDone, DestroyingWaitsForARunningCallback) {
  Context ctx = Context::background().withCancel();
  std::atomic<bool> started{false}, finished{false};
  auto reg = ctx.onDone([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([&] { ctx.cancel(); });
  while (!started) std::this_thread::yield();
  reg.reset();
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(Context, ConcurrentCancelAndChildChurn) {
  Context root = Context::background().withCancel();
  std::vector<std::thread> workers;
  std::atomic<int> ended{0};
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        Context c = (i + w) % 3 ? root.withCancel() : root.withTimeout(kNever);
        auto reg = c.onDone([&] { ++ended; });
        if (i % 2) c.cancel();
      }
    });
  }
  std::this_thread::sleep_for(1ms);
  root.cancel();
  for (auto& t : workers) t.join();
  EXPECT_TRUE(root.done());
  EXPECT_GE(ended.load(), 400);  // at least every child that cancelled itself
}

// ---- signals, each in a forked child so the test process keeps its own handling ----

// Runs `body` in a child process forked from this single thread and returns its wait status.
template <typename Fn>
int inChild(Fn body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

bool pendingDrained() {
  for (int i = 0; i < 1000; ++i) {
    sigset_t pending;
    sigpending(&pending);
    if (!sigismember(&pending, SIGINT) && !sigismember(&pending, SIGTERM)) return true;
    usleep(5000);
  }
  return false;
}

// Watchers let go by an expired context finish on their own shortly after; fork must not copy
// a process with one of them mid-flight.
bool singleThreaded() {
  for (auto waited = 0ms; waited < kCeiling; waited += 10ms) {
    if (threadCount() == 1) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The first signal asks the work to end; a second one, for work that could not be cancelled,
// ends the process at once by that signal.
TEST(SignalBinding, FirstSignalCancelsTheSecondEndsTheProcess) {
  struct Case {
    int first, second;
  } cases[] = {{SIGINT, SIGINT}, {SIGINT, SIGTERM}, {SIGTERM, SIGINT}};
  ASSERT_TRUE(singleThreaded());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    int status = inChild([&c] {
      Context ctx = Context::background().withCancel();
      SignalBinding binding(ctx);
      if (ctx.done()) return 10;
      kill(getpid(), c.first);
      if (!ctx.waitFor(kCeiling)) return 11;
      if (errText(ctx) != "已取消") return 12;
      if (!pendingDrained()) return 13;  // the process lives on after the first
      kill(getpid(), c.second);
      std::this_thread::sleep_for(kCeiling);
      return 14;  // reached only when the second signal did not end the process
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), c.second);
  }
}

TEST(SignalBinding, ReleaseAndDestructionRestoreDefaultHandling) {
  struct Case {
    const char* name;
    bool destroyInsteadOfRelease;
    int signal;
  };
  const Case cases[] = {{"release", false, SIGTERM}, {"destructor", true, SIGINT}};
  ASSERT_TRUE(singleThreaded());
  for (const auto& c : cases) {
    int status = inChild([&c] {
      Context ctx = Context::background().withCancel();
      {
        SignalBinding binding(ctx);
        if (!c.destroyInsteadOfRelease) binding.release();
      }
      kill(getpid(), c.signal);
      usleep(200000);
      return ctx.done() ? 20 : 21;  // reached only when the signal did not end the process
    });
    EXPECT_TRUE(WIFSIGNALED(status)) << c.name << ": exit status " << WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), c.signal) << c.name;
    }
  }
}

}  // namespace
}  // namespace netdrift::base
