// Parse and write throughput on a realistic page of 5,000 decoded packet
// rows, beside simdjson's DOM parser and nlohmann/json on the same bytes.
#include <benchmark/benchmark.h>

#include <string>

#include "json_parse.hpp"
#include "json_write.hpp"

#ifdef KV_HAVE_SIMDJSON
#include <simdjson.h>
#endif
#ifdef KV_HAVE_NLOHMANN
#include <nlohmann/json.hpp>
#endif

namespace {

const std::string& packets_page() {
  static const std::string text = [] {
    std::string s = R"({"type":"packets","id":7,"instance_id":1,"total":5000,"rows":[)";
    const char* titles[] = {"Start", "Address", "Data", "ACK", "Stop", "Parity error"};
    for (int i = 0; i < 5000; ++i) {
      if (i) s += ',';
      long long start = 1000000LL + i * 2417LL;
      s += R"({"instance_id":1,"root":)";
      s += (i % 8 == 0) ? "true" : "false";
      s += R"(,"channel":)" + std::to_string(i % 4) + R"(,"start":)" + std::to_string(start) + R"(,"end":)" +
           std::to_string(start + 2000) + R"(,"title":")" + titles[i % 6] + R"(","content":"0x)" +
           std::to_string(10 + i % 90) + R"( \u00e9 write to register )" + std::to_string(i % 256) +
           R"(","title_bg":"#2d6a4f","content_bg":"#40916c","duration_s":)" + std::to_string(i * 1.25e-6) + "}";
    }
    s += "]}";
    return s;
  }();
  return text;
}

void BM_Parse(benchmark::State& state) {
  const auto& text = packets_page();
  for (auto _ : state) {
    auto v = kv::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_Write(benchmark::State& state) {
  auto v = kv::json::parse(packets_page());
  std::string out;
  for (auto _ : state) {
    out.clear();
    kv::json::write(*v, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond);

#ifdef KV_HAVE_SIMDJSON
void BM_SimdjsonDom(benchmark::State& state) {
  const auto& text = packets_page();
  simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  for (auto _ : state) {
    auto doc = parser.parse(padded);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SimdjsonDom)->Unit(benchmark::kMillisecond);
#endif

#ifdef KV_HAVE_NLOHMANN
void BM_Nlohmann(benchmark::State& state) {
  const auto& text = packets_page();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Nlohmann)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
