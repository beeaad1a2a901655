// The loopback callback's two costs: judging one request, and the time from
// the browser's last request byte to the outcome the sign-in receives.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "signin/callback_server.hpp"
#include "support/process_util.hpp"

namespace {

using namespace std::chrono_literals;

// What a browser sends when the provider's page sends it back.
const std::string browser_request =
    "GET /oauth/callback?code=Zx9-_kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk HTTP/1.1\r\n"
    "Host: 127.0.0.1:53124\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-GB,en;q=0.9\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "Connection: keep-alive\r\n"
    "Upgrade-Insecure-Requests: 1\r\n\r\n";

void BM_ParseCallbackRequest(benchmark::State& state) {
  for (auto _ : state) {
    auto out = talvo::parse_callback_request(browser_request);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ParseCallbackRequest);

void BM_ParseRejectedRequest(benchmark::State& state) {
  const std::string favicon = "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1:53124\r\n\r\n";
  for (auto _ : state) {
    auto out = talvo::parse_callback_request(favicon);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ParseRejectedRequest);

// Per iteration: a fresh listener and server; the request goes out but for
// its last byte, the server is given time to sit in its read, and the clock
// runs from that last byte to the outcome.
void BM_LastByteToOutcome(benchmark::State& state) {
  for (auto _ : state) {
    auto listener = talvo::bind_signin_listener();
    if (!listener.ok() || !talvo::set_socket_nonblocking(listener->get(), true).ok()) {
      state.SkipWithError("no listener");
      break;
    }
    const uint16_t port = *talvo::socket_local_port(listener->get());
    talvo::CallbackServerTimings timings;
    timings.poll_interval = 1ms;
    auto cancel = std::make_shared<talvo::SigninCancel>();
    auto done = std::async(std::launch::async, [cancel, fd = listener->release(), timings] {
      return talvo::serve_signin_callback(cancel, fd, false, timings);
    });

    int fd = talvo::test::connect_loopback(port);
    if (fd < 0) {
      state.SkipWithError("connect failed");
      cancel->flag.store(true);
      done.get();
      break;
    }
    ::send(fd, browser_request.data(), browser_request.size() - 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(20ms);

    const auto t0 = std::chrono::steady_clock::now();
    ::send(fd, browser_request.data() + browser_request.size() - 1, 1, MSG_NOSIGNAL);
    auto outcome = done.get();
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (outcome.kind != talvo::CallbackOutcome::Kind::code) state.SkipWithError("request not accepted");
    ::close(fd);
  }
}
BENCHMARK(BM_LastByteToOutcome)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
