// Decode rate of the binary pages, in page bytes per second: a full transitions page, a hex page and
// an items page whose texts are long and partly non-ASCII. Each iteration also copies the page into
// a fresh buffer, the least any reader that keeps nothing of the page must do; "vs_memcpy" is the
// decode rate over that copy's rate, both timed in the same iterations.
#include "frames.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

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

void BM_read_transitions(benchmark::State& state) {
    const auto page = transitions_page(static_cast<std::uint32_t>(state.range(0)));
    decode_vs_memcpy(state, page, [](std::span<const std::uint8_t> p) { return kv::read_transitions(p); });
}
BENCHMARK(BM_read_transitions)->Arg(200'000)->UseManualTime();

void BM_read_hex_page(benchmark::State& state) {
    const auto page = hex_page(static_cast<std::uint32_t>(state.range(0)));
    decode_vs_memcpy(state, page, [](std::span<const std::uint8_t> p) { return kv::read_hex_page(p); });
}
BENCHMARK(BM_read_hex_page)->Arg(100'000)->UseManualTime();

void BM_read_items_long_texts(benchmark::State& state) {
    const auto page = items_page(static_cast<std::uint32_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    decode_vs_memcpy(state, page, [](std::span<const std::uint8_t> p) { return kv::read_items(p); });
}
BENCHMARK(BM_read_items_long_texts)->Args({2'000, 1'000})->Args({200, 20'000})->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
