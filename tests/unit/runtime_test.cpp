// The task runtime: detached tasks, blocking jobs that hold no worker, a
// blocking pool that grows on demand, nested tasks and block_on.
#include "shell/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace talvo::shell {
namespace {

using namespace std::chrono_literals;

// Blocking jobs wait here until the test opens it, so that they are known
// to be running at the same time.
class Gate {
 public:
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// First in this file: under CTest every test runs in a process of its own,
// so here the runtime has done nothing yet.
TEST(Runtime, BlockingPoolStartsEmptyGrowsOnDemandAndReusesIdleThreads) {
  Runtime& rt = Runtime::shared();
  EXPECT_EQ(rt.blocking_thread_count(), 0u);
  EXPECT_GE(rt.worker_count(), 1u);

  constexpr int job_count = 6;
  Gate gate;
  std::atomic<int> started{0}, finished{0};
  for (int i = 0; i < job_count; ++i)
    rt.post_blocking([&] {
      ++started;
      gate.wait();
      ++finished;
    });
  ASSERT_TRUE(wait_until([&] { return started == job_count; })) << "the pool did not run the jobs side by side";
  EXPECT_EQ(rt.blocking_thread_count(), static_cast<size_t>(job_count));
  gate.open();
  ASSERT_TRUE(wait_until([&] { return finished == job_count; }));

  // Jobs one after another find an idle thread instead of starting more.
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> done{false};
    rt.post_blocking([&] { done = true; });
    ASSERT_TRUE(wait_until([&] { return done.load(); }));
  }
  EXPECT_LE(rt.blocking_thread_count(), static_cast<size_t>(job_count));
}

Task<void> hold_worker(Gate& gate, std::atomic<int>& running, std::atomic<int>& done) {
  ++running;
  gate.wait();  // keeps this worker busy on purpose
  ++done;
  co_return;
}

// Under CTest this test too has a process, and so a runtime, of its own.
TEST(Runtime, WorkersStartOnlyWhenNoneIsFreeAndNeverBeyondTheProcessorCount) {
  Runtime& rt = Runtime::shared();
  const unsigned processors = std::thread::hardware_concurrency();
  EXPECT_EQ(rt.worker_count(), processors ? processors : 1u);
  EXPECT_EQ(rt.started_worker_count(), 0u);

  // Tasks one after another, each spawned once the last has left its
  // worker, are all run by the one worker the first started.
  for (int i = 0; i < 20; ++i) {
    Gate never_waited;
    std::atomic<int> running{0}, done{0};
    never_waited.open();
    rt.spawn(hold_worker(never_waited, running, done));
    ASSERT_TRUE(wait_until([&] { return done == 1 && rt.idle_worker_count() == rt.started_worker_count(); }));
  }
  EXPECT_EQ(rt.started_worker_count(), 1u);

  // More tasks ready at once than processors: every worker is started, no
  // more, and the tasks left over run as workers come free.
  const int n = static_cast<int>(rt.worker_count()) + 2;
  Gate gate;
  std::atomic<int> running{0}, done{0};
  for (int i = 0; i < n; ++i) rt.spawn(hold_worker(gate, running, done));
  ASSERT_TRUE(wait_until([&] { return running == static_cast<int>(rt.worker_count()); }));
  // Workers are started as tasks are queued, so every spawn is counted by now.
  EXPECT_EQ(rt.started_worker_count(), rt.worker_count());
  gate.open();
  EXPECT_TRUE(wait_until([&] { return done == n; }));
  EXPECT_EQ(rt.started_worker_count(), rt.worker_count());
}

Task<void> count_up(std::shared_ptr<std::atomic<int>> counter) {
  ++*counter;
  co_return;
}

TEST(Runtime, SpawnedTasksRunAndFreeTheirFrames) {
  auto counter = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 200; ++i) Runtime::shared().spawn(count_up(counter));
  ASSERT_TRUE(wait_until([&] { return *counter == 200; }));
  // Each frame held a copy of the counter; a finished detached task frees it.
  EXPECT_TRUE(wait_until([&] { return counter.use_count() == 1; }));
  // An empty task is nothing to run.
  Runtime::shared().spawn(Task<void>{});
}

struct HopReport {
  std::string blocking_thread;
  int value = 0;
  std::string resumed_thread;
  std::unique_ptr<int> moved;
  bool void_job_ran = false;
};

Task<void> hop(HopReport& r) {
  auto [name, value] = co_await Runtime::shared().spawn_blocking([] { return std::make_pair(thread_name(), 42); });
  r.blocking_thread = name;
  r.value = value;
  r.resumed_thread = thread_name();
  r.moved = co_await Runtime::shared().spawn_blocking([] { return std::make_unique<int>(7); });
  co_await Runtime::shared().spawn_blocking([&r] { r.void_job_ran = true; });
  co_await Runtime::shared().sleep_for_seconds(0);
}

TEST(Runtime, SpawnBlockingRunsOnThePoolAndResumesOnAWorkerWithTheResult) {
  HopReport r;
  block_on(hop(r));
  EXPECT_EQ(r.blocking_thread, "talvo-blocking");
  EXPECT_EQ(r.value, 42);
  EXPECT_EQ(r.resumed_thread, "talvo-worker");
  ASSERT_TRUE(r.moved);
  EXPECT_EQ(*r.moved, 7);
  EXPECT_TRUE(r.void_job_ran);
}

Task<void> wait_on_gate(Gate& gate, std::atomic<int>& waiting, std::atomic<int>& resumed) {
  co_await Runtime::shared().spawn_blocking([&] {
    ++waiting;
    gate.wait();
  });
  ++resumed;
}

Task<void> set_flag(std::atomic<bool>& flag) {
  flag = true;
  co_return;
}

TEST(Runtime, TasksWaitingOnBlockingJobsLeaveTheWorkersFree) {
  Runtime& rt = Runtime::shared();
  const int n = static_cast<int>(rt.worker_count()) + 2;
  Gate gate;
  std::atomic<int> waiting{0}, resumed{0};
  for (int i = 0; i < n; ++i) rt.spawn(wait_on_gate(gate, waiting, resumed));
  ASSERT_TRUE(wait_until([&] { return waiting == n; }));

  // More tasks wait than there are workers, yet a new task still runs.
  std::atomic<bool> ran{false};
  rt.spawn(set_flag(ran));
  EXPECT_TRUE(wait_until([&] { return ran.load(); }, 5s));
  EXPECT_EQ(resumed, 0);

  gate.open();
  EXPECT_TRUE(wait_until([&] { return resumed == n; }));
}

Task<long> loop_with_owned_jobs(std::shared_ptr<int> shared, int rounds) {
  long seen = 0;
  for (int i = 0; i < rounds; ++i) {
    // The job owns a copy of the pointer; written as a named local as the
    // runtime's header asks.
    auto job = [shared] { return shared.use_count(); };
    seen += co_await Runtime::shared().spawn_blocking(std::move(job));
  }
  co_return seen;
}

TEST(Runtime, JobsThatOwnTheirCapturesReleaseThemExactlyOnce) {
  auto shared = std::make_shared<int>(1);
  // Inside each job: this test's pointer, the task's parameter, the job's copy.
  EXPECT_EQ(block_on(loop_with_owned_jobs(shared, 50)), 50 * 3);
  EXPECT_EQ(shared.use_count(), 1);
}

Task<int> twice(int v) {
  // A hop through the pool on the way, so the value crosses threads.
  int w = co_await Runtime::shared().spawn_blocking([v] { return v; });
  co_return 2 * w;
}

Task<std::string> sum_of_twice(int a, int b) {
  int x = co_await twice(a);
  int y = co_await twice(b);
  co_return std::to_string(x + y);
}

Task<std::unique_ptr<std::string>> boxed(int a, int b) {
  co_return std::make_unique<std::string>(co_await sum_of_twice(a, b));
}

TEST(Runtime, NestedTasksHandBackTheirValues) {
  EXPECT_EQ(block_on(sum_of_twice(2, 3)), "10");
  auto p = block_on(boxed(20, 1));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "42");
}

Task<long> add_from_pool(int i) { co_return co_await Runtime::shared().spawn_blocking([i] { return long{i}; }); }

Task<void> add_all(std::atomic<long>& total, std::atomic<int>& done, int i) {
  total += co_await add_from_pool(i);
  ++done;
}

TEST(Runtime, ManyTasksThroughThePoolAtOnceLoseNothing) {
  constexpr int task_count = 300;
  std::atomic<long> total{0};
  std::atomic<int> done{0};
  for (int i = 1; i <= task_count; ++i) Runtime::shared().spawn(add_all(total, done, i));
  ASSERT_TRUE(wait_until([&] { return done == task_count; }));
  EXPECT_EQ(total, long{task_count} * (task_count + 1) / 2);
  EXPECT_LE(Runtime::shared().blocking_thread_count(), 512u);
}

}  // namespace
}  // namespace talvo::shell
