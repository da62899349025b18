// The bulk path: decoded rows and edges read through the C interface against the fake server over
// loopback, next to parsing and reading the same pages in memory (the generic value, then the typed
// rows), and the peak memory of a read against what its rows and texts need. "vs_parse_in_memory"
// is the rate of the read over the rate of the in-memory parse and read, both timed in the same
// iterations.
//
// Memory is counted by replacing the global operator new: the live bytes of every thread but the
// fake server's (which marks itself in its handlers), so the peak is the client's own.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/data.hpp"
#include "bench_report.hpp"
#include "fake_server.hpp"
#include "frames.hpp"
#include "json_parse.hpp"
#include "json_write.hpp"
#include "korvane.h"
#include "record.hpp"
#include "records_rows.hpp"

namespace {

// Bytes currently held by blocks from operator new on threads not marked uncounted, measured by
// usable size, so an allocation and its later free move it by the same amount.
std::atomic<std::int64_t> g_live{0};
// Highest value g_live has reached since it was last reset; the memory benchmarks set it to the
// current g_live just before the call they measure.
std::atomic<std::int64_t> g_peak{0};
// Set to true by the fake server's handlers on their own thread and never reset, so from then on
// that thread's allocations are skipped and its frees are not subtracted.
thread_local bool t_uncounted = false;

// Adds the block's usable size rather than the requested size, matching what operator delete
// subtracts. fetch_add returns the old total, so the size is added again: live 1000 plus a 24-byte
// block gives now = 1024.
void note_alloc(void* p) {
  if (t_uncounted || p == nullptr) return;
  const auto now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  // compare_exchange_weak reloads peak on failure, so the loop ends once the stored peak is at
  // least now, whether this thread or another raised it.
  auto peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

// A block freed by the server thread may have been counted on another: count frees everywhere,
// so the live figure can only err upwards.
void* operator new(std::size_t n) {
  // A zero-byte request still gets a distinct non-null block, and a failed malloc throws as
  // operator new must.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
// The array form goes through the scalar one so every allocation is counted in one place.
void* operator new[](std::size_t n) { return ::operator new(n); }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  // Only frees on unmarked threads lower g_live; a free on a marked thread leaves it unchanged.
  if (!t_uncounted) g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
// The sized forms ignore the size and subtract the usable size like the unsized form.
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
#pragma GCC diagnostic pop

namespace {

using namespace std::chrono_literals;
namespace test = kv::test;

// 200 pages of 5000 rows give batches of 1,000,000 rows.
constexpr std::size_t k_pages = 200;
constexpr std::size_t k_rows = 5000;
// 10 pages of 200,000 edges give 2,000,000 edges.
constexpr std::size_t k_edge_pages = 10;
constexpr std::size_t k_edge_page = 200000;

// The page bodies after the "id" member, so an answer is one concatenation.
struct RowPages {
  // Each body begins with ,"type":, so prefixing {"id":N gives a complete object.
  std::vector<std::string> bodies;
  // Summed over all pages, not per page.
  std::size_t text_bytes = 0;  // of the rows' texts, with a NUL each
  // Length of the longest body; the memory allowance counts three of these.
  std::size_t largest = 0;
};

// Row numbers run on across pages: page 2, row 3 is row 10003. make_row adds each row's text bytes
// to the running total as it builds the row.
template <class Row, class MakeRow>
RowPages make_pages(std::string_view type, std::string_view key, MakeRow make_row) {
  RowPages p;
  for (std::size_t page = 0; page < k_pages; ++page) {
    std::string body = R"(,"type":")" + std::string(type) + R"(","total":)" + std::to_string(k_pages * k_rows) +
                       ",\"" + std::string(key) + "\":[";
    for (std::size_t r = 0; r < k_rows; ++r) {
      const Row row = make_row(page * k_rows + r, p.text_bytes);
      if (r) body += ',';
      kv::rec::write_text(row, body);
    }
    body += "]}";
    p.largest = std::max(p.largest, body.size());
    p.bodies.push_back(std::move(body));
  }
  return p;
}

// Built once on first call and shared by the server handlers and the in-memory peers.
const RowPages& packet_pages() {
  static const RowPages pages =
      make_pages<kv::PacketDesc>("packet_page", "packets", [](std::size_t n, std::size_t& text_bytes) {
        // Every field comes from the row number. For n = 14: 14 % 4 = 2, true because 14 % 7 == 0,
        // 14 % 16 = 14, start 1400, end 1490, title "Packet 14".
        kv::PacketDesc d{static_cast<std::uint32_t>(n % 4), n % 7 == 0, static_cast<std::uint16_t>(n % 16),
                         static_cast<std::int64_t>(n * 100), static_cast<std::int64_t>(n * 100 + 90),
                         "Packet " + std::to_string(n), "Address 0x" + std::to_string(n % 128) + " write data 0x5A 0xA5",
                         "#ffcc00", "#001122"};
        // Four texts, each with its own NUL.
        text_bytes += d.title.size() + d.content.size() + d.title_bg.size() + d.content_bg.size() + 4;
        return d;
      });
  return pages;
}

const RowPages& item_pages() {
  static const RowPages pages =
      make_pages<kv::ItemRowDesc>("items_page", "items", [](std::size_t n, std::size_t& text_bytes) {
        kv::ItemRowDesc d{static_cast<std::uint32_t>(n % 4), static_cast<std::uint16_t>(n % 16),
                          static_cast<std::int64_t>(n * 100), static_cast<std::int64_t>(n * 100 + 90),
                          "0x" + std::to_string(n % 256) + " ACK", static_cast<std::uint8_t>(n % 3)};
        // One text plus its NUL.
        text_bytes += d.content.size() + 1;
        return d;
      });
  return pages;
}

// The peer: each page's whole answer parsed in memory, then its rows read from the value.
template <class Row>
struct InMemory {
  // The bodies are copied once here with id 1, so building the texts stays out of any timed loop.
  InMemory(const RowPages& pages, std::string key) : key(std::move(key)) {
    for (const auto& b : pages.bodies) texts.push_back("{\"id\":1" + b);
  }
  // Parses each whole text into the generic value, converts the key's member into typed rows and
  // returns the total row count.
  std::size_t read() const {
    std::size_t rows = 0;
    for (const auto& t : texts) {
      auto v = kv::json::parse(t);
      auto list = kv::rec::from_value<std::vector<Row>>(*v->find(key));
      rows += list->size();
      benchmark::DoNotOptimize(list->data());
    }
    return rows;
  }
  std::string key;
  std::vector<std::string> texts;
};

// Each edge's sample is its global index, and its level alternates 0, 1 with the index's parity
// within the page.
std::vector<test::Bytes> edge_pages() {
  std::vector<test::Bytes> pages;
  for (std::size_t page = 0; page < k_edge_pages; ++page) {
    std::vector<test::PageEdge> edges;
    for (std::size_t k = 0; k < k_edge_page; ++k) {
      edges.push_back({static_cast<std::int64_t>(page * k_edge_page + k), static_cast<std::uint8_t>(k & 1)});
    }
    pages.push_back(test::transitions_page(edges));
  }
  return pages;
}

// 4096 records, each naming the one 64 KiB text 255 times.
test::Bytes hostile_items_page() {
  std::vector<test::PageItem> items;
  for (std::uint32_t k = 0; k < 4096; ++k) {
    // Every record uses the same text index 0, so the page holds the 64 KiB text only once.
    items.push_back({static_cast<std::uint16_t>(k % 16), 0, k, k + 1, std::vector<std::uint32_t>(255, 0)});
  }
  return test::items_page(items, {std::string(64 * 1024, 'x')});
}

// Registers every handler before connecting, then opens one workspace that all benchmarks share. A
// failed connect or create aborts, since every benchmark needs ws.
struct Bench {
  Bench() : edges(edge_pages()), hostile(hostile_items_page()) {
    const auto& pages = packet_pages();
    server.on("open_workspace", [](const kv::json::Value&) {
      // Marks this handler's thread before the reply is built, so the server's allocations stay
      // out of the client's figures.
      t_uncounted = true;
      return test::replies(test::raw_text(R"({"type":"hello","workspace_id":1,"last_sample":1})"));
    });
    // Packets and items share one handler shape; each captures a pointer to its own pages.
    for (const auto& [type, rows] : {std::pair{"packet_page", &pages}, std::pair{"items_page", &item_pages()}}) {
      server.on(type, [rows](const kv::json::Value& req) {
        t_uncounted = true;
        // The offset picks the page: offset 15000 / 5000 = page 3. The reply echoes the request's
        // id before the stored body.
        const std::size_t page = req.find("offset")->as_u64() / k_rows;
        return test::replies(test::raw_text("{\"id\":" + std::to_string(test::id_of(req)) + rows->bodies.at(page)));
      });
    }
    server.on("transitions", [this](const kv::json::Value& req) {
      t_uncounted = true;
      // from 400000 / 200000 = page 2.
      const std::size_t page = req.find("from")->as_u64() / k_edge_page;
      return test::replies(test::frame_to(req, edges.at(page)));
    });
    server.on("items", [this](const kv::json::Value& req) {
      t_uncounted = true;
      // Every items request gets the same page, whatever it asks for.
      return test::replies(test::frame_to(req, hostile));
    });
    srv = kv_server_connect_with(server.url().c_str(), 30.0, true);
    // The workspace is created only when the connection succeeded.
    ws = srv ? kv_server_create(srv, "demo") : nullptr;
    if (ws == nullptr) std::abort();
  }
  ~Bench() {
    // The workspace is freed before its server connection is closed.
    kv_workspace_free(ws);
    kv_server_disconnect(srv);
  }
  test::FakeServer server;
  std::vector<test::Bytes> edges;
  test::Bytes hostile;
  kv_server* srv = nullptr;
  kv_workspace* ws = nullptr;
};

// Built on first use by whichever benchmark needs it first, and kept until the process exits.
Bench& bench() {
  static Bench b;
  return b;
}

// ---- packets ----

// The peer alone.
void BM_PacketsParseInMemory(benchmark::State& state) {
  // Constructed before the loop, so only parsing and reading are timed.
  const InMemory<kv::PacketDesc> peer(packet_pages(), "packets");
  std::size_t rows = 0;
  for (auto _ : state) rows += peer.read();
  state.SetItemsProcessed(static_cast<std::int64_t>(rows));
}
BENCHMARK(BM_PacketsParseInMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The rows read straight from each answer's text, as the paged fetch reads them, against the peer
// in the same iterations: the reader's own share of the bulk path, without the connection.
template <class Row>
void text_vs_peer(benchmark::State& state, const RowPages& pages, const char* key) {
  using Clock = std::chrono::steady_clock;
  const InMemory<Row> peer(pages, key);
  std::size_t rows = 0;
  double reading = 0;
  double parsing = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (const auto& t : peer.texts) {
      // Reads the rows straight from the same texts the peer parses, without building the generic
      // value.
      auto page = kv::data::read_page<Row>(t, key, k_rows);
      if (!page) state.SkipWithError(page.error().text().c_str());
      rows += page->rows.size();
      benchmark::DoNotOptimize(page->rows.data());
    }
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(peer.read());
    const auto t2 = Clock::now();
    const double r = std::chrono::duration<double>(t1 - t0).count();
    reading += r;
    parsing += std::chrono::duration<double>(t2 - t1).count();
    // Only the reading is reported as the iteration time; the peer's time goes into the ratio
    // alone.
    state.SetIterationTime(r);
  }
  // Above 1 means reading is faster: 0.9 s of parsing against 0.3 s of reading gives 3.0.
  state.counters["vs_parse_in_memory"] = parsing / reading;
  state.SetItemsProcessed(static_cast<std::int64_t>(rows));
}

void BM_PacketsTextInMemory(benchmark::State& state) {
  text_vs_peer<kv::PacketDesc>(state, packet_pages(), "packets");
}
BENCHMARK(BM_PacketsTextInMemory)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_ItemsTextInMemory(benchmark::State& state) { text_vs_peer<kv::ItemRowDesc>(state, item_pages(), "items"); }
BENCHMARK(BM_ItemsTextInMemory)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// One read through the C interface with its peak memory, then the in-memory peer on the same pages.
template <class Batch, class Row, class C>
void read_vs_peer(benchmark::State& state, const RowPages& pages, const char* key, Batch* (*read)(kv_workspace*),
                  std::size_t (*count)(const Batch*), void (*free)(Batch*)) {
  using Clock = std::chrono::steady_clock;
  auto& b = bench();
  const InMemory<Row> peer(pages, key);
  std::size_t rows = 0;
  double peak_ratio = 0;
  double reading = 0;
  double parsing = 0;
  for (auto _ : state) {
    // Resetting the peak to the live figure makes the peak minus base the rise during this read
    // alone.
    const auto base = g_live.load();
    g_peak = base;
    const auto t0 = Clock::now();
    Batch* batch = read(b.ws);
    const auto t1 = Clock::now();
    if (batch == nullptr) state.SkipWithError(kv_last_error());
    const double peak = static_cast<double>(g_peak.load() - base);
    const std::size_t n = count(batch);
    rows += n;
    // What the issue allows: 1.25 x (rows x C row + their text bytes) + 3 pages.
    const double allowed =
        1.25 * static_cast<double>(n * sizeof(C) + pages.text_bytes) + 3.0 * static_cast<double>(pages.largest);
    // Overwritten each iteration, so the last read's ratio is the one reported.
    peak_ratio = peak / allowed;
    state.counters["peak_MB"] = peak / 1e6;
    state.counters["rows_texts_MB"] = static_cast<double>(n * sizeof(C) + pages.text_bytes) / 1e6;
    state.counters["page_MB"] = static_cast<double>(pages.largest) / 1e6;
    // Freed before the peer runs, and the peer's time is taken after the free.
    free(batch);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(peer.read());
    const auto t3 = Clock::now();
    const double r = std::chrono::duration<double>(t1 - t0).count();
    reading += r;
    parsing += std::chrono::duration<double>(t3 - t2).count();
    // The manual time is the C read alone.
    state.SetIterationTime(r);
  }
  state.counters["peak_over_allowed"] = peak_ratio;
  state.counters["vs_parse_in_memory"] = parsing / reading;
  state.SetItemsProcessed(static_cast<std::int64_t>(rows));
}

void BM_PacketsRead(benchmark::State& state) {
  read_vs_peer<kv_packets, kv::PacketDesc, kv_packet>(
      state, packet_pages(), "packets", [](kv_workspace* ws) { return kv_packets_read(ws, nullptr); },
      kv_packets_count, kv_packets_free);
}
BENCHMARK(BM_PacketsRead)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_ItemsRead(benchmark::State& state) {
  read_vs_peer<kv_items, kv::ItemRowDesc, kv_item>(
      state, item_pages(), "items", [](kv_workspace* ws) { return kv_items_read(ws, nullptr, nullptr); },
      kv_items_count, kv_items_free);
}
BENCHMARK(BM_ItemsRead)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_PacketsCopy(benchmark::State& state) {
  auto& b = bench();
  // Read once, outside the loop, so only the copies are timed.
  kv_packets* batch = kv_packets_read(b.ws, nullptr);
  const std::size_t n = kv_packets_count(batch);
  std::vector<kv_packet> out(4096);
  std::size_t rows = 0;
  for (auto _ : state) {
    // Copies in chunks of 4096 at offsets 0, 4096, 8192 and so on; the rows counted are what each
    // call returns.
    for (std::size_t at = 0; at < n; at += out.size()) {
      rows += static_cast<std::size_t>(kv_packets_copy(batch, at, out.data(), out.size()));
      benchmark::DoNotOptimize(out.data());
    }
  }
  kv_packets_free(batch);
  state.SetItemsProcessed(static_cast<std::int64_t>(rows));
}
BENCHMARK(BM_PacketsCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- edges ----

void BM_TransitionsParseInMemory(benchmark::State& state) {
  auto& b = bench();
  std::size_t edges = 0;
  // Sized for every edge of every page and refilled from index 0 each iteration.
  std::vector<kv_transition> out(k_edge_pages * k_edge_page);
  for (auto _ : state) {
    std::size_t at = 0;
    for (const auto& page : b.edges) {
      const auto read = kv::read_transitions(page);
      for (const auto& e : read) out[at++] = kv_transition{e.sample, e.level};
      edges += read.size();
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(edges));
}
BENCHMARK(BM_TransitionsParseInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DataTransitions(benchmark::State& state) {
  auto& b = bench();
  std::vector<kv_transition> out(k_edge_pages * k_edge_page);
  std::size_t edges = 0;
  for (auto _ : state) {
    // Asks for exactly the output's 2,000,000 edges; any other count skips, with the last error if
    // there is one.
    const auto n = kv_data_transitions(b.ws, 0, 0, static_cast<std::int64_t>(out.size()), out.data(), out.size());
    if (n != static_cast<std::int64_t>(out.size())) state.SkipWithError(kv_last_error() ? kv_last_error() : "short");
    edges += static_cast<std::size_t>(n);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(edges));
}
BENCHMARK(BM_DataTransitions)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- hex copies ----

void BM_HexCopy(benchmark::State& state) {
  auto& b = bench();
  // A hex batch as large as the packet batch, built from the instance reader's page.
  std::vector<test::PageHexByte> bytes;
  // One byte per packet row, 1,000,000 in all; the byte value is k truncated to 8 bits.
  for (std::size_t k = 0; k < k_pages * k_rows; ++k) {
    bytes.push_back({static_cast<std::uint16_t>(k % 16), static_cast<std::uint8_t>(k), static_cast<std::int64_t>(k),
                     static_cast<std::int64_t>(k + 1)});
  }
  const auto page = test::hex_page(1, static_cast<std::uint32_t>(bytes.size()), bytes);
  b.server.on("hex_page", [&page](const kv::json::Value& req) {
    t_uncounted = true;
    return test::replies(test::frame_to(req, page));
  });
  // Read once before the loop, so only kv_hex_copy is timed.
  kv_hex* batch = kv_hex_read_instance(b.ws, 1, 0, static_cast<std::uint32_t>(bytes.size()));
  const std::size_t n = kv_hex_count(batch);
  std::vector<kv_hex_byte> out(4096);
  std::size_t rows = 0;
  for (auto _ : state) {
    for (std::size_t at = 0; at < n; at += out.size()) {
      rows += static_cast<std::size_t>(kv_hex_copy(batch, at, out.data(), out.size()));
      benchmark::DoNotOptimize(out.data());
    }
  }
  kv_hex_free(batch);
  state.SetItemsProcessed(static_cast<std::int64_t>(rows));
}
BENCHMARK(BM_HexCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- an items page whose records all name one large text ----

void BM_ItemsReadInstanceOneLargeText(benchmark::State& state) {
  auto& b = bench();
  double ratio = 0;
  for (auto _ : state) {
    const auto base = g_live.load();
    g_peak = base;
    kv_items* batch = kv_items_read_instance(b.ws, 1, 0, 10, 0);
    if (batch == nullptr) state.SkipWithError(kv_last_error());
    // The rise in live bytes during the read, divided by the encoded page's size; only the last
    // iteration's figure is kept.
    ratio = static_cast<double>(g_peak.load() - base) / static_cast<double>(b.hostile.size());
    kv_items_free(batch);
  }
  state.counters["page_MB"] = static_cast<double>(b.hostile.size()) / 1e6;
  state.counters["peak_over_page"] = ratio;
}
BENCHMARK(BM_ItemsReadInstanceOneLargeText)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// ---- summary ----

void summary(const kv::bench::Collector& c) {
  using kv::bench::cell;
  std::printf("\nrows per second against parsing and reading the same pages in memory, in the same iterations\n");
  std::printf("%-34s %10s %12s\n", "path", "vs memory", "peak/allowed");
  // Only these four benchmarks set the two counters the table prints.
  const std::pair<const char*, const char*> rows[] = {
      {"BM_PacketsTextInMemory", "packets, rows read from the text"},
      {"BM_ItemsTextInMemory", "items, rows read from the text"},
      {"BM_PacketsRead", "kv_packets_read"},
      {"BM_ItemsRead", "kv_items_read"},
  };
  for (const auto& [name, label] : rows) {
    // cell formats each benchmark's counter with the given format.
    std::printf("%-34s %10s %12s\n", label, cell(c.counter(name, "vs_parse_in_memory"), "%.2fx").c_str(),
                cell(c.counter(name, "peak_over_allowed"), "%.2f").c_str());
  }
}

}  // namespace

int main(int argc, char** argv) { return kv::bench::run_with_summary(argc, argv, summary); }
