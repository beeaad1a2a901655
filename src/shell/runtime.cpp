#include "shell/runtime.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace talvo::shell {

namespace {
constexpr std::size_t max_blocking_threads = 512;
// An idle blocking thread lives this long before it retires.
constexpr auto blocking_keep_alive = std::chrono::seconds(10);

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }
}  // namespace

struct Runtime::Impl {
  // workers: started when a task is ready and none is free, up to max_workers;
  // a started worker stays for the life of the process.
  std::size_t max_workers = 1;
  std::mutex wmu;
  std::condition_variable wcv;
  std::deque<std::function<void()>> wqueue;
  std::size_t wthreads = 0;
  std::size_t widle = 0;

  // blocking pool
  std::mutex bmu;
  std::condition_variable bcv;
  std::deque<std::function<void()>> bqueue;
  std::size_t bthreads = 0;
  std::size_t bidle = 0;

  void worker_loop() {
    name_thread("talvo-worker");
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(wmu);
        if (wqueue.empty()) {
          ++widle;
          wcv.wait(lk, [&] { return !wqueue.empty(); });
          --widle;
        }
        job = std::move(wqueue.front());
        wqueue.pop_front();
      }
      job();
    }
  }

  void blocking_loop() {
    name_thread("talvo-blocking");
    std::unique_lock lk(bmu);
    for (;;) {
      if (bqueue.empty()) {
        ++bidle;
        bool got = bcv.wait_for(lk, blocking_keep_alive, [&] { return !bqueue.empty(); });
        --bidle;
        if (!got) {
          --bthreads;
          return;
        }
      }
      auto job = std::move(bqueue.front());
      bqueue.pop_front();
      lk.unlock();
      job();
      lk.lock();
    }
  }
};

Runtime::Runtime() : impl_(std::make_unique<Impl>()) {
  // One worker per processor at most; none is started before it has work.
  // This application seldom has more than two tasks ready at once, and each
  // worker costs a stack and an allocator arena for the life of the process.
  if (unsigned n = std::thread::hardware_concurrency(); n > 0) impl_->max_workers = n;
}

Runtime& Runtime::shared() {
  // Never destroyed: detached tasks may run until the process ends.
  static Runtime* rt = new Runtime();
  return *rt;
}

void Runtime::post_worker(std::function<void()> fn) {
  std::unique_lock lk(impl_->wmu);
  impl_->wqueue.push_back(std::move(fn));
  if (impl_->widle >= impl_->wqueue.size() || impl_->wthreads >= impl_->max_workers) {
    // A free worker takes it, or, with every worker busy, the first that
    // comes free does.
    lk.unlock();
    impl_->wcv.notify_one();
    return;
  }
  ++impl_->wthreads;
  lk.unlock();
  try {
    std::thread([impl = impl_.get()] { impl->worker_loop(); }).detach();
  } catch (...) {
    talvo::fatal("the task runtime could not start a worker");
  }
}

void Runtime::post_blocking(std::function<void()> fn) {
  std::unique_lock lk(impl_->bmu);
  impl_->bqueue.push_back(std::move(fn));
  if (impl_->bidle >= impl_->bqueue.size()) {
    lk.unlock();
    impl_->bcv.notify_one();
    return;
  }
  if (impl_->bthreads >= max_blocking_threads) {
    // Every thread is busy: the job waits for one to come free.
    return;
  }
  ++impl_->bthreads;
  lk.unlock();
  try {
    std::thread([impl = impl_.get()] { impl->blocking_loop(); }).detach();
  } catch (...) {
    talvo::fatal("the task runtime could not start a blocking thread");
  }
}

void Runtime::spawn(Task<void> task) {
  auto h = task.release();
  // An empty task (default-made or moved from) has nothing to run.
  if (!h) return;
  h.promise().detached = true;
  post_worker([h] { h.resume(); });
}

Task<void> Runtime::sleep_for_seconds(unsigned long seconds) {
  co_await spawn_blocking([seconds] { std::this_thread::sleep_for(std::chrono::seconds(seconds)); });
}

std::size_t Runtime::worker_count() const { return impl_->max_workers; }

std::size_t Runtime::started_worker_count() const {
  std::lock_guard lk(impl_->wmu);
  return impl_->wthreads;
}

std::size_t Runtime::idle_worker_count() const {
  std::lock_guard lk(impl_->wmu);
  return impl_->widle;
}

std::size_t Runtime::blocking_thread_count() const {
  std::lock_guard lk(impl_->bmu);
  return impl_->bthreads;
}

std::size_t Runtime::busy_blocking_thread_count() const {
  std::lock_guard lk(impl_->bmu);
  return impl_->bthreads - impl_->bidle;
}

void block_on(Task<void> task) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  auto wrapper = [](Task<void> t, std::mutex& m, std::condition_variable& c, bool& d) -> Task<void> {
    co_await std::move(t);
    std::lock_guard lk(m);
    d = true;
    c.notify_all();
  };
  Runtime::shared().spawn(wrapper(std::move(task), mu, cv, done));
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return done; });
}

}  // namespace talvo::shell
