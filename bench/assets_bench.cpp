// Cost of serving the launch page: a lookup that Brotli-decodes "/index.html"
// afresh (nothing is cached), and the full resolution of the app-page root.
#include <benchmark/benchmark.h>

#include "config/app_config.hpp"
#include "config/assets.hpp"

namespace {

using namespace talvo::config;

void BM_AssetLookupIndexHtml(benchmark::State& state) {
  const AssetTable table = embedded_assets();
  for (auto _ : state) {
    auto body = asset_lookup(table, "/index.html");
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_AssetLookupIndexHtml);

void BM_ResolveAppPageRoot(benchmark::State& state) {
  const AppConfig config = build_context(embedded_assets());
  for (auto _ : state) {
    auto response = resolve_app_page(config, "talvo://localhost/");
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_ResolveAppPageRoot);

}  // namespace
