// JSON text to a document, ours beside nlohmann/json, simdjson's DOM parser
// and RapidJSON on the same server messages, and the peak heap each needs to
// parse a 32 MiB "packets" message. The peers are comparison points only,
// compiled in when their headers were found; the library never uses them.
// After the run a summary gives MB/s and ours/peer for every shape.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_report.hpp"
#include "bench_shapes.hpp"
#include "json_parse.hpp"
#include "json_write.hpp"

#ifdef KV_HAVE_SIMDJSON
#include <simdjson.h>
#endif
#ifdef KV_HAVE_NLOHMANN
#include <nlohmann/json.hpp>
#endif
#ifdef KV_HAVE_RAPIDJSON
#include <rapidjson/document.h>
#endif

// ---- heap accounting -----------------------------------------------------------
//
// Every allocation of the process goes through these (the peers' shared
// objects and the C++ run time included), forwarded to glibc's allocator;
// the live and peak byte counts are what the allocator really hands out.
#ifdef KV_BENCH_HEAP
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <unistd.h>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {

constinit std::atomic<std::int64_t> g_live{0};
constinit std::atomic<std::int64_t> g_peak{0};

std::int64_t usable(void* p) noexcept { return static_cast<std::int64_t>(malloc_usable_size(p)); }

void grew(std::int64_t n) noexcept {
  const auto now = g_live.fetch_add(n, std::memory_order_relaxed) + n;
  auto peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
void* counted(void* p) noexcept {
  if (p != nullptr) grew(usable(p));
  return p;
}
void uncount(void* p) noexcept {
  if (p != nullptr) g_live.fetch_sub(usable(p), std::memory_order_relaxed);
}
bool power_of_two(std::size_t n) noexcept { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace

extern "C" {
void* malloc(std::size_t n) noexcept { return counted(__libc_malloc(n)); }
void* calloc(std::size_t k, std::size_t n) noexcept { return counted(__libc_calloc(k, n)); }
void* realloc(void* old, std::size_t n) noexcept {
  const std::int64_t before = old != nullptr ? usable(old) : 0;
  void* p = __libc_realloc(old, n);
  if (p != nullptr) {
    grew(usable(p) - before);
  } else if (old != nullptr && n == 0) {
    g_live.fetch_sub(before, std::memory_order_relaxed);  // freed
  }
  return p;
}
void free(void* p) noexcept {
  uncount(p);
  __libc_free(p);
}
void* memalign(std::size_t align, std::size_t n) noexcept { return counted(__libc_memalign(align, n)); }
void* aligned_alloc(std::size_t align, std::size_t n) noexcept { return counted(__libc_memalign(align, n)); }
int posix_memalign(void** out, std::size_t align, std::size_t n) noexcept {
  if (!power_of_two(align) || align % sizeof(void*) != 0) return EINVAL;
  void* p = counted(__libc_memalign(align, n));
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(std::size_t n) noexcept {
  return counted(__libc_memalign(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), n));
}
void* pvalloc(std::size_t n) noexcept {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return counted(__libc_memalign(page, (n + page - 1) / page * page));
}
}

namespace {
void* new_or_throw(std::size_t n, std::size_t align) {
  for (;;) {
    void* p = align <= alignof(std::max_align_t) ? std::malloc(n == 0 ? 1 : n)
                                                 : __libc_memalign(align, n == 0 ? 1 : n);
    if (align > alignof(std::max_align_t)) counted(p);
    if (p != nullptr) return p;
    auto handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}
template <class F>
void* or_null(F f) noexcept {
  try {
    return f();
  } catch (...) {
    return nullptr;
  }
}
}  // namespace

void* operator new(std::size_t n) { return new_or_throw(n, 0); }
void* operator new[](std::size_t n) { return new_or_throw(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return new_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return new_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return or_null([n] { return new_or_throw(n, 0); });
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return or_null([n] { return new_or_throw(n, 0); });
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return or_null([n, a] { return new_or_throw(n, static_cast<std::size_t>(a)); });
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return or_null([n, a] { return new_or_throw(n, static_cast<std::size_t>(a)); });
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace {
constexpr bool k_heap_counted = true;
std::int64_t heap_live() noexcept { return g_live.load(std::memory_order_relaxed); }
std::int64_t heap_peak() noexcept { return g_peak.load(std::memory_order_relaxed); }
void heap_reset_peak() noexcept { g_peak.store(g_live.load(std::memory_order_relaxed), std::memory_order_relaxed); }
}  // namespace
#else
// Sanitizer builds own the allocator: no accounting there.
namespace {
constexpr bool k_heap_counted = false;
std::int64_t heap_live() noexcept { return 0; }
std::int64_t heap_peak() noexcept { return 0; }
void heap_reset_peak() noexcept {}
}  // namespace
#endif

namespace {

using kv::bench::Collector;
using kv::bench::Shape;

// ---- the parsers -----------------------------------------------------------------
//
// Each parses every message of a shape into its document and drops it, in
// the loop, so building and freeing the document are both timed. A parser
// that refuses a message ends its benchmark with an error.

struct Parser {
  std::string name;
  // Made once per benchmark (outside the timing): returns the per-iteration
  // work, false when a message was refused.
  std::function<std::function<bool()>(const Shape&)> prepare;
};

std::function<bool()> ours(const Shape& s) {
  return [&s] {
    for (const auto& m : s.messages) {
      auto v = kv::json::parse(m);
      if (!v) return false;
      benchmark::DoNotOptimize(v);
    }
    return true;
  };
}

#ifdef KV_HAVE_NLOHMANN
std::function<bool()> nlohmann_dom(const Shape& s) {
  return [&s] {
    for (const auto& m : s.messages) {
      auto d = nlohmann::json::parse(m.begin(), m.end(), nullptr, false);
      if (d.is_discarded()) return false;
      benchmark::DoNotOptimize(d);
    }
    return true;
  };
}
#endif

#ifdef KV_HAVE_SIMDJSON
// The parser is reused, as simdjson means it to be; the padded copies of the
// input are made before the timing.
std::function<bool()> simdjson_dom(const Shape& s) {
  auto parser = std::make_shared<simdjson::dom::parser>();
  auto padded = std::make_shared<std::vector<simdjson::padded_string>>();
  for (const auto& m : s.messages) padded->emplace_back(m);
  return [parser, padded] {
    for (const auto& p : *padded) {
      simdjson::dom::element doc;
      if (parser->parse(p).get(doc) != simdjson::SUCCESS) return false;
      benchmark::DoNotOptimize(doc);
    }
    return true;
  };
}
#endif

#ifdef KV_HAVE_RAPIDJSON
// With the checks our parser always makes: UTF-8 validated, numbers read to
// the nearest double.
constexpr unsigned k_rapidjson_flags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag;

template <unsigned Flags>
std::function<bool()> rapidjson_dom(const Shape& s) {
  return [&s] {
    for (const auto& m : s.messages) {
      rapidjson::Document d;
      d.Parse<Flags>(m.data(), m.size());
      if (d.HasParseError()) return false;
      benchmark::DoNotOptimize(d);
    }
    return true;
  };
}
#endif

const std::vector<Parser>& parsers() {
  static const std::vector<Parser> all = [] {
    std::vector<Parser> v{{"ours", ours}};
#ifdef KV_HAVE_NLOHMANN
    v.push_back({"nlohmann", nlohmann_dom});
#endif
#ifdef KV_HAVE_SIMDJSON
    v.push_back({"simdjson", simdjson_dom});
#endif
#ifdef KV_HAVE_RAPIDJSON
    v.push_back({"rapidjson", rapidjson_dom<k_rapidjson_flags>});
    // Its default mode: no UTF-8 check, numbers read by its fast, not always nearest, path.
    v.push_back({"rj_default", rapidjson_dom<rapidjson::kParseDefaultFlags>});
#endif
    return v;
  }();
  return all;
}

std::string parse_name(const Shape& s, const std::string& parser) { return "parse/" + s.name + "/" + parser; }

// Rows in their array form, as a record list may come: small integer arrays
// inside one large array.
std::string int_arrays_text(std::uint32_t rows) {
  std::string t = R"({"type":"hex_rows","id":22,"total":4000000,"bytes":[)";
  for (std::uint32_t k = 0; k < rows; ++k) {
    if (k != 0) t += ',';
    const std::int64_t start = 90'000'000 + std::int64_t{k} * 1'042;
    t += '[' + std::to_string(k % 2) + ',' + std::to_string(k * 37 % 256) + ',' + std::to_string(start) + ',' +
         std::to_string(start + 1'000) + ']';
  }
  return t + "]}";
}

// One long array of measured values, fractions and exponents mixed.
std::string float_array_text(std::uint32_t count) {
  std::string t = R"({"type":"results","values":[)";
  for (std::uint32_t k = 0; k < count; ++k) {
    if (k != 0) t += ',';
    const double v = k % 3 == 0 ? 1.25e-6 * (k + 1) : k % 3 == 1 ? 800'000.0 / (k + 1) : 0.5 + k;
    kv::json::write(kv::json::Value(v), t);
  }
  return t + "]}";
}

// The protocol's shapes, then the number-heavy arrays.
const std::vector<Shape>& all_shapes() {
  static const std::vector<Shape> all = [] {
    auto v = kv::bench::shapes();
    v.push_back(kv::bench::make_shape("int_arrays x20000", {int_arrays_text(20'000)}));
    v.push_back(kv::bench::make_shape("float_array x50000", {float_array_text(50'000)}));
    return v;
  }();
  return all;
}

void register_parses() {
  for (const auto& shape : all_shapes()) {
    for (const auto& parser : parsers()) {
      const auto name = parse_name(shape, parser.name);
      benchmark::RegisterBenchmark(name.c_str(), [&shape, &parser, name](benchmark::State& state) {
        auto work = parser.prepare(shape);
        for (auto _ : state) {
          if (!work()) {
            Collector::failed(name);
            state.SkipWithError("the parser refused the message");
            break;
          }
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * shape.bytes));
      })->Unit(benchmark::kMicrosecond);
    }
  }
}

// ---- peak heap ------------------------------------------------------------------

const std::string& big_packets() {
  static const std::string text = kv::bench::packets_text_of_size(std::size_t{32} << 20);
  return text;
}

// The peak of live heap bytes while `parse` runs and its document is alive,
// above what was live before it: the document and the parser's working
// memory, the input excluded.
template <class F>
std::int64_t peak_above(F parse) {
  heap_reset_peak();
  const auto base = heap_live();
  parse();
  return heap_peak() - base;
}

// Each measurement parses once, into a fresh parser and document, and keeps
// them until the peak is read.
std::int64_t peak_of(const std::string& parser, const std::string& text) {
  if (parser == "ours") {
    return peak_above([&] {
      auto v = kv::json::parse(text);
      benchmark::DoNotOptimize(v);
      if (!v) Collector::failed("memory/" + parser);
    });
  }
#ifdef KV_HAVE_NLOHMANN
  if (parser == "nlohmann") {
    return peak_above([&] {
      auto d = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
      benchmark::DoNotOptimize(d);
      if (d.is_discarded()) Collector::failed("memory/" + parser);
    });
  }
#endif
#ifdef KV_HAVE_SIMDJSON
  if (parser == "simdjson") {
    // The padded copy stands for the input: it is made before the count.
    // The parser reserves its tape (8 bytes per input byte), string buffer
    // (5/3) and structural index (4) for the whole input up front, touched
    // or not; those reservations are its peak.
    simdjson::padded_string padded(text);
    return peak_above([&] {
      simdjson::dom::parser p;
      simdjson::dom::element doc;
      if (p.parse(padded).get(doc) != simdjson::SUCCESS) Collector::failed("memory/" + parser);
      benchmark::DoNotOptimize(doc);
    });
  }
#endif
#ifdef KV_HAVE_RAPIDJSON
  if (parser == "rapidjson") {
    return peak_above([&] {
      rapidjson::Document d;
      d.Parse<k_rapidjson_flags>(text.data(), text.size());
      if (d.HasParseError()) Collector::failed("memory/" + parser);
      benchmark::DoNotOptimize(d);
    });
  }
#endif
  return -1;
}

void register_memory() {
  if (!k_heap_counted) return;
  for (const auto& parser : parsers()) {
    if (parser.name == "rj_default") continue;  // the same document as the checked mode
    const auto name = "memory/" + parser.name;
    benchmark::RegisterBenchmark(name.c_str(), [&parser](benchmark::State& state) {
      const auto& text = big_packets();
      std::int64_t peak = 0;
      for (auto _ : state) peak = peak_of(parser.name, text);
      const auto input = static_cast<double>(text.size());
      state.counters["input_MiB"] = input / (1 << 20);
      state.counters["dom_x_input"] = static_cast<double>(peak) / input;
      state.counters["with_input_x"] = (static_cast<double>(peak) + input) / input;
    })->Iterations(1)->Unit(benchmark::kMillisecond);
  }
}

// ---- write -----------------------------------------------------------------------

void BM_write_packets(benchmark::State& state) {
  const auto& text = kv::bench::shapes().front().messages.front();
  auto v = kv::json::parse(text);
  if (!v) {
    state.SkipWithError("the parser refused the message");
    return;
  }
  std::string out;
  for (auto _ : state) {
    out.clear();
    kv::json::write(*v, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_write_packets)->Name("write/packets x5000")->Unit(benchmark::kMicrosecond);

// ---- summary --------------------------------------------------------------------

void summary(const Collector& c) {
  using kv::bench::cell;
  using kv::bench::ratio;
  std::printf("\nJSON text -> document, MB/s of CPU time (1 MB = 1e6 bytes), and ours/peer by speed\n");
  std::printf("(rapidjson: UTF-8 checked, nearest doubles, as ours; rj_default: its default mode)\n");
  std::printf("%-18s %7s | %6s %8s %8s %9s %10s | %9s %9s %10s %11s\n", "shape", "KiB", "ours", "nlohmann",
              "simdjson", "rapidjson", "rj_default", "/nlohmann", "/simdjson", "/rapidjson", "/rj_default");
  for (const auto& s : all_shapes()) {
    auto mbs = [&](const char* parser) {
      const double t = c.seconds(parse_name(s, parser));
      return t <= 0 ? -1.0 : static_cast<double>(s.bytes) / t / 1e6;
    };
    const double o = mbs("ours");
    std::printf("%-18s %7.0f | %6s %8s %8s %9s %10s |", s.name.c_str(), static_cast<double>(s.bytes) / 1024,
                cell(o, "%.0f").c_str(), cell(mbs("nlohmann"), "%.0f").c_str(), cell(mbs("simdjson"), "%.0f").c_str(),
                cell(mbs("rapidjson"), "%.0f").c_str(), cell(mbs("rj_default"), "%.0f").c_str());
    std::printf(" %9s %9s %10s %11s", cell(ratio(o, mbs("nlohmann")), "%.2fx").c_str(),
                cell(ratio(o, mbs("simdjson")), "%.2fx").c_str(), cell(ratio(o, mbs("rapidjson")), "%.2fx").c_str(),
                cell(ratio(o, mbs("rj_default")), "%.2fx").c_str());
    std::printf("\n");
  }
  if (!k_heap_counted) {
    std::printf("\npeak heap: not counted in this build (sanitizers own the allocator)\n");
  } else {
    std::printf("\npeak heap parsing a %.1f MiB \"packets\" message, as a multiple of the input's size\n",
                static_cast<double>(big_packets().size()) / (1 << 20));
    std::printf("%-18s %9s %9s %9s %9s\n", "", "ours", "nlohmann", "simdjson", "rapidjson");
    const std::pair<const char*, const char*> rows[] = {{"document alone", "dom_x_input"},
                                                         {"with the input", "with_input_x"}};
    for (const auto& [label, key] : rows) {
      std::printf("%-18s %9s", label, cell(c.counter("memory/ours", key), "%.2fx").c_str());
      for (const char* p : {"nlohmann", "simdjson", "rapidjson"}) {
        std::printf(" %9s", cell(c.counter(std::string("memory/") + p, key), "%.2fx").c_str());
      }
      std::printf("\n");
    }
  }
  std::printf("(\"-\": not built in, filtered out, or refused)\n");
}

}  // namespace

int main(int argc, char** argv) {
  register_parses();
  register_memory();
  return kv::bench::run_with_summary(argc, argv, summary);
}
