// Typed server messages: reading (from text through the parser, and from an
// already parsed value) and compact writing, for the two largest messages a
// session sees: a 5,000-row page of decoded packets and a workspace with
// 1,000 annotations. Items are messages; bytes are the message text.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "json_parse.hpp"
#include "server_msg.hpp"

namespace {

std::string packets_text(std::uint32_t rows) {
  kv::ServerMsg::Packets p;
  p.id = 17;
  p.total = 250'000;
  p.packets.reserve(rows);
  for (std::uint32_t k = 0; k < rows; ++k) {
    kv::PacketDesc d;
    d.instance_id = 1 + k % 3;
    d.root = k % 4 == 0;
    d.channel = static_cast<std::uint16_t>(k % 16);
    d.start = std::int64_t{k} * 1'250;
    d.end = d.start + 1'100;
    d.title = k % 4 == 0 ? "I2C write 0x50" : "Data";
    d.content = "0x" + std::to_string(k % 256) + (k % 8 == 0 ? " \"ack\"" : " ack");
    d.title_bg = "#204a87";
    d.content_bg = "#eeeeec";
    p.packets.push_back(std::move(d));
  }
  return kv::server_msg_text(kv::ServerMsg(std::move(p)));
}

std::string annotations_text(std::uint32_t entries) {
  kv::ServerMsg::Annotations a;
  for (std::uint32_t k = 0; k < entries / 2; ++k) {
    a.markers.push_back(kv::MarkerDesc{k, "M" + std::to_string(k), std::int64_t{k} * 10'000, k == 0});
  }
  for (std::uint32_t k = 0; k < entries - entries / 2; ++k) {
    kv::MeasureDesc m;
    m.id = 10'000 + k;
    m.kind = "period";
    m.channel = static_cast<std::uint16_t>(k % 16);
    m.marker_a = k;
    m.marker_b = k + 1;
    m.kinds = {"period", "frequency", "duty"};
    m.time_precision = 3;
    m.freq_precision = 2;
    m.results = {{"period", 1.25e-6 * (k + 1)}, {"frequency", 800'000.0 / (k + 1)}, {"duty", 0.5}};
    a.measures.push_back(std::move(m));
  }
  return kv::server_msg_text(kv::ServerMsg(std::move(a)));
}

const std::string& message(int which) {
  static const std::string packets = packets_text(5'000);
  static const std::string annotations = annotations_text(1'000);
  return which == 0 ? packets : annotations;
}

void count(benchmark::State& state, const std::string& text) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(state.range(0) == 0 ? "packets x5000" : "annotations x1000");
}

void BM_parse_and_read(benchmark::State& state) {
  const auto& text = message(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = kv::json::parse(text);
    auto m = kv::read_server_msg(*v);
    benchmark::DoNotOptimize(m->position());
  }
  count(state, text);
}
BENCHMARK(BM_parse_and_read)->Arg(0)->Arg(1);

void BM_read_parsed(benchmark::State& state) {
  const auto& text = message(static_cast<int>(state.range(0)));
  const auto v = kv::json::parse(text);
  for (auto _ : state) {
    auto m = kv::read_server_msg(*v);
    benchmark::DoNotOptimize(m->position());
  }
  count(state, text);
}
BENCHMARK(BM_read_parsed)->Arg(0)->Arg(1);

void BM_write(benchmark::State& state) {
  const auto& text = message(static_cast<int>(state.range(0)));
  const auto m = kv::read_server_msg(*kv::json::parse(text));
  std::string out;
  for (auto _ : state) {
    out.clear();
    kv::write_server_msg(*m, out);
    benchmark::DoNotOptimize(out.data());
  }
  count(state, text);
}
BENCHMARK(BM_write)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
