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

// One set of threads taking jobs from one queue: the workers, or the
// blocking pool.
struct ThreadPool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;

  // Queues the job and wakes an idle thread for it. True when no idle thread
  // is left for it and fewer than `limit` threads exist: the caller starts
  // one, already counted. Otherwise the job waits for a thread to come free.
  bool push(std::function<void()> job, std::size_t limit) {
    std::unique_lock lk(mu);
    queue.push_back(std::move(job));
    if (idle >= queue.size()) {
      lk.unlock();
      cv.notify_one();
      return false;
    }
    if (threads >= limit) return false;
    ++threads;
    return true;
  }
};

}  // namespace

struct Runtime::Impl {
  // workers: started when a task is ready and none is free, up to max_workers;
  // a started worker stays for the life of the process.
  std::size_t max_workers = 1;
  ThreadPool workers;
  // blocking pool: threads retire after blocking_keep_alive without a job.
  ThreadPool blocking;

  void worker_loop() {
    name_thread("talvo-worker");
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(workers.mu);
        if (workers.queue.empty()) {
          ++workers.idle;
          workers.cv.wait(lk, [&] { return !workers.queue.empty(); });
          --workers.idle;
        }
        job = std::move(workers.queue.front());
        workers.queue.pop_front();
      }
      job();
    }
  }

  void blocking_loop() {
    name_thread("talvo-blocking");
    std::unique_lock lk(blocking.mu);
    for (;;) {
      if (blocking.queue.empty()) {
        ++blocking.idle;
        bool got = blocking.cv.wait_for(lk, blocking_keep_alive, [&] { return !blocking.queue.empty(); });
        --blocking.idle;
        if (!got) {
          --blocking.threads;
          return;
        }
      }
      auto job = std::move(blocking.queue.front());
      blocking.queue.pop_front();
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
  // A free worker takes it, or, with every worker busy, the first that
  // comes free does.
  if (!impl_->workers.push(std::move(fn), impl_->max_workers)) return;
  try {
    std::thread([impl = impl_.get()] { impl->worker_loop(); }).detach();
  } catch (...) {
    talvo::fatal("the task runtime could not start a worker");
  }
}

void Runtime::post_blocking(std::function<void()> fn) {
  // With every thread busy and no room for another, the job waits for one
  // to come free.
  if (!impl_->blocking.push(std::move(fn), max_blocking_threads)) return;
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
  std::lock_guard lk(impl_->workers.mu);
  return impl_->workers.threads;
}

std::size_t Runtime::idle_worker_count() const {
  std::lock_guard lk(impl_->workers.mu);
  return impl_->workers.idle;
}

std::size_t Runtime::blocking_thread_count() const {
  std::lock_guard lk(impl_->blocking.mu);
  return impl_->blocking.threads;
}

std::size_t Runtime::busy_blocking_thread_count() const {
  std::lock_guard lk(impl_->blocking.mu);
  return impl_->blocking.threads - impl_->blocking.idle;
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
