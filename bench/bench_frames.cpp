// Decode rate of the binary pages, in page bytes per second: a full transitions page, a hex page and
// items pages whose texts are long and partly non-ASCII. Each iteration also copies the page into
// a fresh buffer, the least any reader that keeps nothing of the page must do; "vs_memcpy" is the
// decode rate over that copy's rate, both timed in the same iterations, and the summary after the
// run gives it for every page.
#include "frames.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bench_report.hpp"

namespace {

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::vector<std::uint8_t> transitions_page(std::uint32_t edges) {
    std::vector<std::uint8_t> page;
    put_le(page, edges, 4);
    for (std::uint32_t k = 0; k < edges; ++k) {
        put_le(page, std::uint64_t{k} * 17 + 3, 8);
        page.push_back(static_cast<std::uint8_t>(k & 1));
    }
    return page;
}

// Each item names its own string, as a decoder's annotations mostly do; one string in eight holds
// a multi-byte character so the non-ASCII path is measured too.
std::vector<std::uint8_t> items_page(std::uint32_t items, std::size_t text_len) {
    std::vector<std::uint8_t> page;
    put_le(page, items, 4);
    for (std::uint32_t k = 0; k < items; ++k) {
        put_le(page, k % 16, 2);
        page.push_back(0);
        page.push_back(1);
        put_le(page, std::uint64_t{k} * 100, 8);
        put_le(page, std::uint64_t{k} * 100 + 99, 8);
        put_le(page, k, 4);
    }
    put_le(page, items, 4);
    for (std::uint32_t k = 0; k < items; ++k) {
        std::string text(text_len, 'a' + static_cast<char>(k % 26));
        if (k % 8 == 0) text.replace(text_len / 2, 2, "\xC3\xA9");
        put_le(page, text.size(), 4);
        page.insert(page.end(), text.begin(), text.end());
    }
    return page;
}

std::vector<std::uint8_t> hex_page(std::uint32_t entries) {
    std::vector<std::uint8_t> page;
    put_le(page, 1, 4);
    put_le(page, entries, 4);
    put_le(page, entries, 4);
    for (std::uint32_t k = 0; k < entries; ++k) {
        put_le(page, k % 16, 2);
        page.push_back(static_cast<std::uint8_t>(k));
        put_le(page, std::uint64_t{k} * 10, 8);
        put_le(page, std::uint64_t{k} * 10 + 9, 8);
    }
    return page;
}

// Times `decode` (the figure Google Benchmark reports) and the copy of the same page into a fresh
// buffer, one after the other in every iteration.
template <class Decode>
void decode_vs_memcpy(benchmark::State& state, const std::vector<std::uint8_t>& page, Decode decode) {
    using Clock = std::chrono::steady_clock;
    const std::span<const std::uint8_t> bytes(page);
    double decoding = 0;
    double copying = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        {
            auto read = decode(bytes);
            benchmark::DoNotOptimize(read);
            benchmark::ClobberMemory();
        }
        const auto t1 = Clock::now();
        {
            std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
            benchmark::DoNotOptimize(copy.data());
            benchmark::ClobberMemory();
        }
        const auto t2 = Clock::now();
        const double d = std::chrono::duration<double>(t1 - t0).count();
        decoding += d;
        copying += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(d);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
    state.counters["memcpy_GBps"] =
        static_cast<double>(state.iterations()) * static_cast<double>(page.size()) / copying / 1e9;
    state.counters["vs_memcpy"] = copying / decoding;
}

// Every figure is registered under its own name, without arguments, so that the summary finds it.
struct Case {
    const char* name;
    std::vector<std::uint8_t> (*page)();
    void (*run)(benchmark::State&, const std::vector<std::uint8_t>&);
};

template <auto Read>
void decode(benchmark::State& state, const std::vector<std::uint8_t>& page) {
    decode_vs_memcpy(state, page, [](std::span<const std::uint8_t> p) { return Read(p); });
}

const Case k_cases[] = {
    {"transitions 200000 edges", [] { return transitions_page(200'000); }, decode<kv::read_transitions>},
    {"hex 100000 bytes", [] { return hex_page(100'000); }, decode<kv::read_hex_page>},
    {"items 2000 x 1000 B texts", [] { return items_page(2'000, 1'000); }, decode<kv::read_items>},
    {"items 200 x 20000 B texts", [] { return items_page(200, 20'000); }, decode<kv::read_items>},
};

void summary(const kv::bench::Collector& c) {
    using kv::bench::cell;
    std::printf("\npage decode against a copy of the same page, in the same iterations\n");
    std::printf("%-28s %14s %12s %10s\n", "page", "decode GB/s", "memcpy GB/s", "vs memcpy");
    for (const auto& k : k_cases) {
        const double ratio = c.counter(k.name, "vs_memcpy");
        const double copy = c.counter(k.name, "memcpy_GBps");
        std::printf("%-28s %14s %12s %10s\n", k.name, cell(ratio < 0 || copy < 0 ? -1 : ratio * copy, "%.2f").c_str(),
                    cell(copy, "%.2f").c_str(), cell(ratio, "%.2fx").c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (const auto& k : k_cases) {
        benchmark::RegisterBenchmark(k.name, [&k](benchmark::State& state) {
            const auto page = k.page();
            k.run(state, page);
        })->UseManualTime();
    }
    return kv::bench::run_with_summary(argc, argv, summary);
}
