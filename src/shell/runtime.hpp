// The asynchronous task runtime: worker threads, started on demand up to one
// per online processor, run tasks (C++ coroutines); a pool of up to 512
// threads, created on demand and retired when idle, runs blocking jobs. A task that awaits a blocking job
// holds no worker while it waits. Spawned tasks are detached.
#pragma once
#include <coroutine>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/fatal.hpp"

namespace talvo::shell {

class Runtime;

template <typename T = void>
class Task;

namespace detail {

struct PromiseBase {
  std::coroutine_handle<> continuation;
  bool detached = false;

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      PromiseBase& p = h.promise();
      if (p.continuation) return p.continuation;
      // A detached task frees its own frame once it has finished.
      if (p.detached) h.destroy();
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };

  std::suspend_always initial_suspend() noexcept { return {}; }
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { talvo::fatal("task ended with an exception"); }
};

template <typename T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <typename U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
};

}  // namespace detail

// A lazily started coroutine. Await it from another task, hand it to
// Runtime::spawn to run detached, or to block_on to wait from a plain thread.
template <typename T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle h) : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    h_.promise().continuation = awaiting;
    return h_;
  }
  T await_resume() {
    if constexpr (!std::is_void_v<T>) return std::move(*h_.promise().value);
  }

  // Gives up ownership of the frame (used by Runtime::spawn).
  Handle release() noexcept { return std::exchange(h_, {}); }

 private:
  void reset() {
    if (h_) h_.destroy();
    h_ = {};
  }
  Handle h_;
};

namespace detail {
template <typename T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

class Runtime {
 public:
  // The shared runtime, created on first use and kept until the process ends.
  static Runtime& shared();

  // Runs `task` detached on a worker; nobody awaits it.
  void spawn(Task<void> task);

  // Queues plain work on a worker / on the blocking pool.
  void post_worker(std::function<void()> fn);
  void post_blocking(std::function<void()> fn);

  // co_await runtime.spawn_blocking(f): runs f on the blocking pool; the
  // awaiting task is resumed on a worker with f's result.
  //
  // GCC 12 miscompiles a lambda (or a braced aggregate) built inside a
  // co_await expression when its captures need real copying (a string, a
  // shared_ptr, a request): the closure is built at one address and read and
  // destroyed at another, so captured values are garbage or freed twice.
  // Build such a job as a named local first and move it in:
  //   auto job = [request = std::move(request)] { return send(request); };
  //   auto reply = co_await rt.spawn_blocking(std::move(job));
  // Lambdas that capture only references, pointers or plain numbers are
  // fine written in place.
  template <typename F>
  auto spawn_blocking(F f);

  // Sleeps on the blocking pool (the awaiting task holds no worker meanwhile).
  Task<void> sleep_for_seconds(unsigned long seconds);

  std::size_t worker_count() const;                // the most workers that may run tasks at once
  std::size_t started_worker_count() const;        // workers started so far
  std::size_t idle_worker_count() const;           // started workers waiting for a task now
  std::size_t blocking_thread_count() const;       // threads alive in the pool now
  std::size_t busy_blocking_thread_count() const;  // pool threads running a job now

  struct Impl;

 private:
  Runtime();
  std::unique_ptr<Impl> impl_;
};

template <typename F>
auto Runtime::spawn_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  struct Awaiter {
    Runtime* rt;
    F fn;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      rt->post_blocking([this, h]() mutable {
        if constexpr (std::is_void_v<R>) {
          fn();
          result = true;
        } else {
          result.emplace(fn());
        }
        rt->post_worker([h]() { h.resume(); });
      });
    }
    R await_resume() {
      if constexpr (!std::is_void_v<R>) return std::move(*result);
    }
  };
  return Awaiter{this, std::move(f)};
}

// Runs `task` on the shared runtime and blocks the calling (non-worker)
// thread until it has finished; for tests and for start-up code.
void block_on(Task<void> task);

template <typename T>
T block_on(Task<T> task) {
  std::optional<T> out;
  auto wrapper = [](Task<T> t, std::optional<T>& o) -> Task<void> { o.emplace(co_await std::move(t)); };
  block_on(wrapper(std::move(task), out));
  return std::move(*out);
}

}  // namespace talvo::shell
