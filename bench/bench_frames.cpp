// Decode rate of the binary pages, in page bytes per second: a full transitions page (the goal is
// memory speed, at least 1 GB/s) and an items page whose texts are long and partly non-ASCII.
#include "frames.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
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

void BM_read_transitions(benchmark::State& state) {
    const auto page = transitions_page(static_cast<std::uint32_t>(state.range(0)));
    for (auto _ : state) {
        auto edges = kv::read_transitions(page);
        benchmark::DoNotOptimize(edges.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_read_transitions)->Arg(200'000);

void BM_read_items_long_texts(benchmark::State& state) {
    const auto page = items_page(static_cast<std::uint32_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) {
        auto items = kv::read_items(page);
        benchmark::DoNotOptimize(items.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_read_items_long_texts)->Args({2'000, 1'000})->Args({200, 20'000});

}  // namespace

BENCHMARK_MAIN();
