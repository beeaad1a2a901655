// Cost of the URL parser on the addresses a navigation sees, and of decoding a
// form query. The parser runs on the main thread for every navigation, so a
// parse should stay well under a microsecond.
#include <benchmark/benchmark.h>

#include <string>

#include "net/url.hpp"

namespace {

using talvo::net::Url;

void parse_each(benchmark::State& state, const char* input) {
  for (auto _ : state) {
    auto url = Url::parse(input);
    benchmark::DoNotOptimize(url);
  }
}

void BM_ParsePlain(benchmark::State& state) { parse_each(state, "https://talvo.app/home"); }
BENCHMARK(BM_ParsePlain);

void BM_ParseQueryAndFragment(benchmark::State& state) {
  parse_each(state, "https://talvo.app/api/v1/auth/oauth/google/authorize?next=%2Fhome&ref=menu#section-2");
}
BENCHMARK(BM_ParseQueryAndFragment);

void BM_ParsePercentEscapes(benchmark::State& state) {
  parse_each(state, "https://talvo.app/docs/a%20b/%E2%82%AC uro/caf\xC3\xA9?q=x y");
}
BENCHMARK(BM_ParsePercentEscapes);

void BM_ParseUnicodeHost(benchmark::State& state) {
  parse_each(state,
             "https://b\xC3\xBC"
             "cher.example/x");
}
BENCHMARK(BM_ParseUnicodeHost);

void BM_JoinRelative(benchmark::State& state) {
  const auto base = Url::parse("https://talvo.app/a/b/c?x=1");
  for (auto _ : state) {
    auto url = base->join("../signin?next=%2Fhome");
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_JoinRelative);

void BM_FormDecode20Pairs(benchmark::State& state) {
  std::string query;
  for (int i = 0; i < 20; ++i) {
    if (i != 0) query += '&';
    query += "key" + std::to_string(i) + "=value+" + std::to_string(i) + "%2F%C3%A9";
  }
  for (auto _ : state) {
    auto pairs = talvo::net::form_urlencoded_parse(query);
    benchmark::DoNotOptimize(pairs);
  }
}
BENCHMARK(BM_FormDecode20Pairs);

}  // namespace
