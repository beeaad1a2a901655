// Classification cost per navigation on the main thread, for the three kinds
// of URL the window meets most: a site page, an authorize address with next
// and ref, and an outside address. Goal: well under 2 µs each.
#include <benchmark/benchmark.h>

#include "window/navigation.hpp"

namespace {

using talvo::classify_navigation;
using talvo::make_site;
using talvo::net::Url;

const talvo::Site& site() {
  static const talvo::Site s = make_site("https://talvo.app", "https://talvo.app", {"talvo.app", "api.talvo.app"});
  return s;
}

void run(benchmark::State& state, const char* text) {
  const Url url = *Url::parse(text);
  for (auto _ : state) {
    auto d = classify_navigation(site(), url);
    benchmark::DoNotOptimize(d);
  }
}

void BM_ClassifySitePage(benchmark::State& state) { run(state, "https://talvo.app/method/step-2?tab=notes#top"); }
void BM_ClassifyAuthorize(benchmark::State& state) {
  run(state, "https://talvo.app/api/v1/auth/oauth/google/authorize?next=%2Fmethod%3Ftab%3Dnotes&ref=spring-2024");
}
void BM_ClassifyOutside(benchmark::State& state) { run(state, "https://www.example.com/articles/42?utm_source=talvo"); }

BENCHMARK(BM_ClassifySitePage);
BENCHMARK(BM_ClassifyAuthorize);
BENCHMARK(BM_ClassifyOutside);

}  // namespace
