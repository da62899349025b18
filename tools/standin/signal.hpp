// What the stand-in instrument "captures": a fixed, deterministic signal, the
// same for every capture of the same sample rate and length.
//
//   D0  a UART line (idle high, 8N1, least significant bit first) sending
//       k_uart_text once at k_uart_baud, starting k_uart_start_s in;
//   D1  a clock of k_clock_hz, low at sample 0, a rising edge first;
//   D2, D3 low throughout.
//
// An edge at sample s means the level changes at s: the level at s is the new
// one. Only samples 0 to last() exist; no edge lies outside them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::standin {

inline constexpr std::string_view k_uart_text =
    "Hello from the korvane stand-in!\nUART 115200 8N1 on D0, a 100 kHz clock on D1.\n";
inline constexpr double k_uart_baud = 115200.0;
inline constexpr double k_uart_start_s = 20e-6;
inline constexpr double k_clock_hz = 100e3;
inline constexpr std::uint16_t k_channels = 4;

struct SignalEdge {
  std::int64_t sample;
  std::uint8_t level;  // the level from this sample on
};

// One decoded UART frame.
struct Frame {
  std::int64_t start;  // the start bit's falling edge
  std::int64_t end;    // where the bit period after the stop bit starts (exclusive)
  std::uint8_t byte;
  bool framing_error;  // the stop bit read low
};

class Signal {
 public:
  Signal(std::uint64_t sample_rate, std::int64_t samples);

  std::uint64_t sample_rate() const { return rate_; }
  std::int64_t last() const { return samples_ - 1; }

  // The level of a channel at a sample; before sample 0 the level at 0, after
  // the last sample the level there.
  std::uint8_t level(std::uint16_t channel, std::int64_t sample) const;
  // The first edge after `from`, the last edge before it.
  std::optional<std::int64_t> edge_after(std::uint16_t channel, std::int64_t from) const;
  std::optional<std::int64_t> edge_before(std::uint16_t channel, std::int64_t from) const;

  // A "transitions" page: first the level at `from` reported at the edge that
  // set it (sample 0 when none did), then every edge after `from` and before
  // `to`, at most `max` entries in all. Empty when `from` lies past the data.
  std::vector<SignalEdge> page(std::uint16_t channel, std::int64_t from, std::int64_t to,
                               std::uint32_t max) const;

  // 8N1 frames read from a channel at a baud rate, sampled at bit centres.
  std::vector<Frame> uart(std::uint16_t channel, double baud) const;

  // The baud rate the pulse widths of the first edges suggest, none without
  // two edges.
  std::optional<double> baud(std::uint16_t channel) const;

  // The value of a measurement kind ("time", "frequency", "samples", "edges",
  // "duty", "min", "max", "average", "rms") over samples a to b; none for a
  // kind it does not know.
  std::optional<double> measure(std::string_view kind, std::uint16_t channel, std::int64_t a,
                                std::int64_t b) const;

 private:
  // Where bit period `bits` of the UART text starts, in samples, before
  // rounding to one; fractional `bits` for points within a period.
  double uart_bit(double bits) const { return uart_first_ + bits * uart_period_; }
  std::int64_t clock_edge(std::int64_t j) const;  // the sample of clock edge j >= 1
  std::int64_t clock_edges_upto(std::int64_t sample) const;
  bool has_clock() const { return half_ >= 1.0; }

  std::uint64_t rate_;
  std::int64_t samples_;
  double half_;  // half a clock period, in samples
  double uart_first_;   // the UART text's first bit period, in samples
  double uart_period_;  // one UART bit, in samples
  std::vector<SignalEdge> uart_;
  std::vector<std::int64_t> uart_bits_;  // for each edge of uart_, the bit period it starts
};

// The standard rate nearest to a measured one.
double nearest_baud(double real);

}  // namespace kv::standin
