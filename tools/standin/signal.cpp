#include "signal.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace kv::standin {

namespace {

constexpr std::uint16_t k_uart_channel = 0;
constexpr std::uint16_t k_clock_channel = 1;
// Enough pulses to tell a bit from its multiples, few enough to answer at once.
constexpr std::size_t k_baud_edges = 4000;

std::int64_t at(double sample) { return static_cast<std::int64_t>(std::llround(sample)); }

}  // namespace

Signal::Signal(std::uint64_t sample_rate, std::int64_t samples)
    : rate_(sample_rate),
      samples_(std::max<std::int64_t>(samples, 0)),
      half_(static_cast<double>(sample_rate) / (2.0 * k_clock_hz)),
      uart_first_(k_uart_start_s * static_cast<double>(sample_rate)),
      uart_period_(static_cast<double>(sample_rate) / k_uart_baud) {
  std::uint8_t previous = 1;  // idle high
  std::int64_t k = 0;
  auto put = [&](std::uint8_t level) {
    const std::int64_t bit = k++;
    const std::int64_t s = at(uart_bit(static_cast<double>(bit)));
    if (level == previous || s >= samples_) {
      previous = level;
      return;
    }
    // Bits shorter than a sample fall together: the later one wins.
    if (!uart_.empty() && uart_.back().sample >= s) {
      uart_.back().level = level;
      uart_bits_.back() = bit;
      if (uart_.size() >= 2 && uart_[uart_.size() - 2].level == level) {
        uart_.pop_back();
        uart_bits_.pop_back();
      }
    } else {
      uart_.push_back({s, level});
      uart_bits_.push_back(bit);
    }
    previous = level;
  };
  for (unsigned char c : k_uart_text) {
    put(0);
    for (int b = 0; b < 8; ++b) put(static_cast<std::uint8_t>((c >> b) & 1));
    put(1);
  }
}

std::int64_t Signal::clock_edge(std::int64_t j) const { return at(static_cast<double>(j) * half_); }

std::int64_t Signal::clock_edges_upto(std::int64_t sample) const {
  if (!has_clock() || sample < 1) return 0;
  sample = std::min(sample, last());
  std::int64_t j = static_cast<std::int64_t>(static_cast<double>(sample) / half_) + 1;
  while (j > 0 && clock_edge(j) > sample) --j;
  while (clock_edge(j + 1) <= sample) ++j;
  return j;
}

std::uint8_t Signal::level(std::uint16_t channel, std::int64_t sample) const {
  sample = std::clamp<std::int64_t>(sample, 0, std::max<std::int64_t>(last(), 0));
  if (channel == k_uart_channel) {
    auto it = std::upper_bound(uart_.begin(), uart_.end(), sample,
                               [](std::int64_t s, const SignalEdge& e) { return s < e.sample; });
    return it == uart_.begin() ? 1 : std::prev(it)->level;
  }
  if (channel == k_clock_channel) return static_cast<std::uint8_t>(clock_edges_upto(sample) & 1);
  return 0;
}

std::optional<std::int64_t> Signal::edge_after(std::uint16_t channel, std::int64_t from) const {
  if (from >= last()) return std::nullopt;
  if (channel == k_uart_channel) {
    auto it = std::upper_bound(uart_.begin(), uart_.end(), from,
                               [](std::int64_t s, const SignalEdge& e) { return s < e.sample; });
    if (it == uart_.end()) return std::nullopt;
    return it->sample;
  }
  if (channel == k_clock_channel && has_clock()) {
    const std::int64_t s = clock_edge(clock_edges_upto(from) + 1);
    if (s <= last()) return s;
  }
  return std::nullopt;
}

std::optional<std::int64_t> Signal::edge_before(std::uint16_t channel, std::int64_t from) const {
  if (from <= 0 || samples_ == 0) return std::nullopt;
  from = std::min(from, last() + 1);
  if (channel == k_uart_channel) {
    auto it = std::lower_bound(uart_.begin(), uart_.end(), from,
                               [](const SignalEdge& e, std::int64_t s) { return e.sample < s; });
    if (it == uart_.begin()) return std::nullopt;
    return std::prev(it)->sample;
  }
  if (channel == k_clock_channel) {
    const std::int64_t j = clock_edges_upto(from - 1);
    if (j > 0) return clock_edge(j);
  }
  return std::nullopt;
}

std::vector<SignalEdge> Signal::page(std::uint16_t channel, std::int64_t from, std::int64_t to,
                                     std::uint32_t max) const {
  std::vector<SignalEdge> out;
  if (max == 0 || from > last()) return out;
  from = std::max<std::int64_t>(from, 0);
  const auto set_by = edge_before(channel, from + 1);
  out.push_back({set_by.value_or(0), level(channel, from)});
  for (auto e = edge_after(channel, from); e && *e < to && out.size() < max; e = edge_after(channel, *e)) {
    out.push_back({*e, level(channel, *e)});
  }
  return out;
}

std::vector<Frame> Signal::uart(std::uint16_t channel, double baud) const {
  std::vector<Frame> frames;
  const double bit = static_cast<double>(rate_) / baud;
  if (!(bit >= 2.0) || samples_ == 0) return frames;  // too few samples a bit to read it
  // Each point of a frame is rounded to a sample on its own, from where the
  // start bit begins before rounding, never from the start's sample: rounding
  // twice would end a byte a sample into the next start bit. On the UART line
  // that is the line's own bit grid, so at its rate a byte ends exactly at the
  // next start bit's edge; on other channels, the edge's sample.
  const double periods = k_uart_baud / baud;  // the line's bit periods in one of ours
  std::int64_t pos = 0;
  for (;;) {
    // The next falling edge: a start bit.
    auto e = edge_after(channel, pos - 1);
    while (e && level(channel, *e) != 0) e = edge_after(channel, *e);
    if (!e) break;
    // The point `bits` of our periods after the start: base + (offset + bits * scale) * unit.
    double base = static_cast<double>(*e);
    double offset = 0.0;
    double scale = 1.0;
    double unit = bit;
    if (channel == k_uart_channel) {
      const auto it = std::lower_bound(uart_.begin(), uart_.end(), *e,
                                       [](const SignalEdge& x, std::int64_t s) { return x.sample < s; });
      base = uart_first_;
      offset = static_cast<double>(uart_bits_[static_cast<std::size_t>(it - uart_.begin())]);
      scale = periods;
      unit = uart_period_;
    }
    auto point = [&](double bits) { return at(base + (offset + bits * scale) * unit); };
    const std::int64_t end = point(10.0);
    if (end > last() + 1) break;
    if (level(channel, point(0.5)) != 0) {  // a glitch, not a start bit
      pos = *e + 1;
      continue;
    }
    std::uint8_t byte = 0;
    for (int b = 0; b < 8; ++b) {
      if (level(channel, point(b + 1.5)) != 0) byte = static_cast<std::uint8_t>(byte | (1u << b));
    }
    const bool stop = level(channel, point(9.5)) != 0;
    frames.push_back({*e, end, byte, !stop});
    pos = point(9.5);
  }
  return frames;
}

std::optional<double> Signal::baud(std::uint16_t channel) const {
  std::vector<std::int64_t> widths;
  auto e = edge_after(channel, -1);
  while (e && widths.size() < k_baud_edges) {
    auto next = edge_after(channel, *e);
    if (!next) break;
    widths.push_back(*next - *e);
    e = next;
  }
  if (widths.empty()) return std::nullopt;
  const double shortest = static_cast<double>(*std::min_element(widths.begin(), widths.end()));
  double samples = 0;
  double bits = 0;
  for (std::int64_t w : widths) {
    samples += static_cast<double>(w);
    bits += std::max(1.0, std::round(static_cast<double>(w) / shortest));
  }
  return static_cast<double>(rate_) * bits / samples;
}

std::optional<double> Signal::measure(std::string_view kind, std::uint16_t channel, std::int64_t a,
                                      std::int64_t b) const {
  if (a > b) std::swap(a, b);
  const double rate = static_cast<double>(rate_);
  if (kind == "time") return rate > 0 ? static_cast<double>(b - a) / rate : 0.0;
  if (kind == "samples") return static_cast<double>(b - a);

  // One pass over the edges in (a, b]: counts, the first and last rising
  // edge, and the samples spent high in [a, b).
  std::int64_t edges = 0;
  std::int64_t rising = 0;
  std::int64_t first_rise = 0;
  std::int64_t last_rise = 0;
  std::int64_t high = 0;
  std::uint8_t lvl = level(channel, a);
  std::uint8_t lo = lvl;
  std::uint8_t hi = lvl;
  std::int64_t since = a;
  for (auto e = edge_after(channel, a); e && *e <= b; e = edge_after(channel, *e)) {
    if (lvl) high += *e - since;
    since = *e;
    lvl = level(channel, *e);
    lo = std::min(lo, lvl);
    hi = std::max(hi, lvl);
    ++edges;
    if (lvl) {
      if (rising++ == 0) first_rise = *e;
      last_rise = *e;
    }
  }
  if (lvl) high += b - since;
  const double span = static_cast<double>(b - a);
  const double share = span > 0 ? static_cast<double>(high) / span : static_cast<double>(lvl);

  if (kind == "edges") return static_cast<double>(edges);
  if (kind == "frequency") {
    if (rising < 2 || last_rise == first_rise) return 0.0;
    return static_cast<double>(rising - 1) * rate / static_cast<double>(last_rise - first_rise);
  }
  if (kind == "duty") return 100.0 * share;
  if (kind == "min") return static_cast<double>(lo);
  if (kind == "max") return static_cast<double>(hi);
  if (kind == "average") return share;
  if (kind == "rms") return std::sqrt(share);
  return std::nullopt;
}

double nearest_baud(double real) {
  static constexpr std::array<double, 18> rates = {
      300,    600,    1200,   2400,   4800,   9600,   14400,  19200,   28800,
      38400,  57600,  76800,  115200, 230400, 460800, 921600, 1000000, 2000000};
  double best = rates[0];
  for (double r : rates) {
    if (std::abs(r - real) < std::abs(best - real)) best = r;
  }
  return best;
}

}  // namespace kv::standin
