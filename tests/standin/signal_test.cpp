// The stand-in's UART decoding: whole bytes, back to back, at any sample rate
// that gives a bit at least two samples.
#include "standin/signal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

namespace kv::standin {
namespace {

// Rates whose bit length in samples falls on every kind of fraction, 1 MHz
// among them (8.68 samples a bit).
constexpr std::uint64_t k_rates[] = {250'000, 1'000'000, 3'000'000, 12'000'000, 48'000'000, 100'000'000};

Signal whole_text(std::uint64_t rate) {
  const double bit = static_cast<double>(rate) / k_uart_baud;
  const double end = k_uart_start_s * static_cast<double>(rate) + 10.0 * bit * static_cast<double>(k_uart_text.size());
  return Signal(rate, static_cast<std::int64_t>(std::ceil(end)) + 2);
}

TEST(StandinUart, BytesFollowEachOtherWithoutOverlap) {
  for (std::uint64_t rate : k_rates) {
    SCOPED_TRACE("sample rate " + std::to_string(rate));
    const Signal signal = whole_text(rate);
    const auto frames = signal.uart(0, k_uart_baud);
    ASSERT_EQ(frames.size(), k_uart_text.size());
    std::string text;
    for (const Frame& f : frames) {
      text.push_back(static_cast<char>(f.byte));
      EXPECT_FALSE(f.framing_error) << "at sample " << f.start;
    }
    EXPECT_EQ(text, k_uart_text);
    // The text is sent without pauses: each byte ends where the next start
    // bit's edge is, neither a sample later nor earlier.
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
      EXPECT_EQ(frames[i].end, frames[i + 1].start) << "byte " << i;
    }
    // Ten bits each, within the one sample their rounding allows.
    const double bit = static_cast<double>(rate) / k_uart_baud;
    for (const Frame& f : frames) {
      EXPECT_LE(std::abs(static_cast<double>(f.end - f.start) - 10.0 * bit), 1.0) << "at sample " << f.start;
    }
  }
}

TEST(StandinUart, TheLastByteEndsWithTheLine) {
  for (std::uint64_t rate : k_rates) {
    SCOPED_TRACE("sample rate " + std::to_string(rate));
    const Signal signal = whole_text(rate);
    const auto frames = signal.uart(0, k_uart_baud);
    ASSERT_FALSE(frames.empty());
    const double bits = 10.0 * static_cast<double>(k_uart_text.size());
    const double end = k_uart_start_s * static_cast<double>(rate) + bits * static_cast<double>(rate) / k_uart_baud;
    EXPECT_LE(std::abs(static_cast<double>(frames.back().end) - end), 0.5 + 1e-6);
  }
}

}  // namespace
}  // namespace kv::standin
