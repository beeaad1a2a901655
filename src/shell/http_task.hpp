// HTTP exchanges awaited from tasks: the request goes to the HTTP client's
// I/O thread, and the awaiting task stays suspended, holding no worker and no
// pool thread, until the outcome arrives; it then resumes on a worker.
#pragma once
#include <coroutine>
#include <optional>
#include <utility>

#include "base/result.hpp"
#include "net/http_client.hpp"
#include "shell/runtime.hpp"

namespace talvo::shell {

// co_await it once. Make it a named local and await it by name (see the
// GCC 12 note in runtime.hpp):
//   HttpExchange exchange(std::move(request), options);
//   auto response = co_await exchange;
class HttpExchange {
 public:
  HttpExchange(net::HttpRequest request, net::HttpOptions options)
      : request_(std::move(request)), options_(std::move(options)) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    // The task may resume (and this awaiter end) before http_start returns;
    // nothing here is touched after the hand-over.
    net::http_start(request_, options_, [this, h](Result<net::HttpResponse> outcome) {
      outcome_.emplace(std::move(outcome));
      Runtime::shared().post_worker([h] { h.resume(); });
    });
  }
  Result<net::HttpResponse> await_resume() { return std::move(*outcome_); }

 private:
  net::HttpRequest request_;
  net::HttpOptions options_;
  std::optional<Result<net::HttpResponse>> outcome_;
};

}  // namespace talvo::shell
