// is_site_url on typical https addresses: it runs for every navigation, new
// window and sign-in delivery. Goal: under 1 µs per call.
#include <benchmark/benchmark.h>

#include "site/site.hpp"

namespace {

using talvo::net::Url;

void run(benchmark::State& state, const char* text) {
  static const talvo::Site site =
      talvo::make_site("https://talvo.app", "https://talvo.app", {"talvo.app", "api.talvo.app"});
  const Url url = *Url::parse(text);
  for (auto _ : state) benchmark::DoNotOptimize(talvo::is_site_url(site, url));
}

void BM_SiteHost(benchmark::State& state) { run(state, "https://talvo.app/method/step-2?tab=notes"); }
void BM_ApiHost(benchmark::State& state) { run(state, "https://api.talvo.app/api/v1/me"); }
void BM_OtherPort(benchmark::State& state) { run(state, "https://talvo.app:8443/home"); }
void BM_OtherHost(benchmark::State& state) { run(state, "https://accounts.example.com/o/oauth2/auth?client_id=x"); }

BENCHMARK(BM_SiteHost);
BENCHMARK(BM_ApiHost);
BENCHMARK(BM_OtherPort);
BENCHMARK(BM_OtherHost);

}  // namespace
