// Typed server messages: parsing alone, parsing then reading the typed
// message from the value, reading it from an already parsed value, reading
// the typed kind straight from the text with the record readers, and compact
// writing, for the two largest messages a session sees: a 5,000-row page of
// decoded packets and a workspace with 1,000 annotations. Items are
// messages; bytes are the message text. After the run a summary gives the
// ratios of their times.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench_report.hpp"
#include "bench_shapes.hpp"
#include "json_parse.hpp"
#include "record.hpp"
#include "server_msg.hpp"

namespace {

// A "packets" message as one record, read from text by the record readers
// without a value in between: the way a bulk answer can be read once the
// kind is known.
struct PacketsText {
  std::string type;
  std::uint32_t id = 0;
  std::uint64_t total = 0;
  std::vector<kv::PacketDesc> packets;
};

}  // namespace

template <>
struct kv::rec::RecordDef<PacketsText> {
  static constexpr std::string_view expecting = "struct variant ServerMsg::Packets";
  static constexpr auto fields =
      std::make_tuple(required("type", &PacketsText::type), required("id", &PacketsText::id),
                      required("total", &PacketsText::total), required("packets", &PacketsText::packets));
};

namespace {

using kv::bench::Collector;

struct Message {
  std::string name;
  std::string text;
  bool text_reader = false;  // has a typed reader straight from text here
};

const std::vector<Message>& messages() {
  static const std::vector<Message> all{{"packets x5000", kv::bench::packets_text(5'000), true},
                                        {"annotations x1000", kv::bench::annotations_text(1'000), false}};
  return all;
}

// Runs `step` (false: the message was refused) as the timed body.
void measure(benchmark::State& state, const std::string& name, const Message& m, const std::function<bool()>& step) {
  for (auto _ : state) {
    if (!step()) {
      Collector::failed(name);
      state.SkipWithError("the message was refused");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.text.size()));
}

std::string key(const char* what, const Message& m) { return std::string(what) + "/" + m.name; }

template <class F>
void add(const std::string& name, F body) {
  benchmark::RegisterBenchmark(name.c_str(), std::move(body))->Unit(benchmark::kMicrosecond);
}

void register_all() {
  for (const auto& m : messages()) {
    add(key("parse", m), [&m](benchmark::State& state) {
      measure(state, key("parse", m), m, [&] {
        auto v = kv::json::parse(m.text);
        benchmark::DoNotOptimize(v);
        return v.has_value();
      });
    });
    add(key("parse+read", m), [&m](benchmark::State& state) {
      measure(state, key("parse+read", m), m, [&] {
        auto v = kv::json::parse(m.text);
        if (!v) return false;
        auto msg = kv::read_server_msg(*v);
        benchmark::DoNotOptimize(msg);
        return msg.has_value();
      });
    });
    add(key("read value", m), [&m](benchmark::State& state) {
      const auto v = kv::json::parse(m.text);
      measure(state, key("read value", m), m, [&] {
        if (!v) return false;
        auto msg = kv::read_server_msg(*v);
        benchmark::DoNotOptimize(msg);
        return msg.has_value();
      });
    });
    if (m.text_reader) {
      add(key("read text", m), [&m](benchmark::State& state) {
        measure(state, key("read text", m), m, [&] {
          auto t = kv::rec::from_text<PacketsText>(m.text);
          if (!t || t->type != "packets") return false;
          kv::ServerMsg msg(kv::ServerMsg::Packets{t->id, t->total, std::move(t->packets)});
          benchmark::DoNotOptimize(msg);
          return true;
        });
      });
    }
    add(key("write", m), [&m](benchmark::State& state) {
      const auto v = kv::json::parse(m.text);
      std::optional<kv::ServerMsg> msg;
      if (v) {
        if (auto r = kv::read_server_msg(*v)) msg.emplace(std::move(*r));
      }
      std::string out;
      measure(state, key("write", m), m, [&] {
        if (!msg) return false;
        out.clear();
        kv::write_server_msg(*msg, out);
        benchmark::DoNotOptimize(out.data());
        return true;
      });
    });
  }
}

void summary(const Collector& c) {
  using kv::bench::cell;
  using kv::bench::ratio;
  std::printf("\ntyped reads: CPU time per message, and ratios of those times\n");
  std::printf("%-18s %8s %10s %10s %10s | %16s %20s\n", "message", "parse", "parse+read", "read value", "read text",
              "parse+read/parse", "read text/parse+read");
  for (const auto& m : messages()) {
    const double parse = c.seconds(key("parse", m));
    const double both = c.seconds(key("parse+read", m));
    const double value = c.seconds(key("read value", m));
    const double text = c.seconds(key("read text", m));
    auto ms = [](double s) { return cell(s < 0 ? s : s * 1e3, "%.3f ms"); };
    std::printf("%-18s %8s %10s %10s %10s | %16s %20s\n", m.name.c_str(), ms(parse).c_str(), ms(both).c_str(),
                ms(value).c_str(), ms(text).c_str(), cell(ratio(both, parse), "%.2fx").c_str(),
                cell(ratio(text, both), "%.2fx").c_str());
  }
  std::printf("(\"-\": no reader straight from text for that kind, filtered out, or refused)\n");
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  return kv::bench::run_with_summary(argc, argv, summary);
}
