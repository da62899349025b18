// The server messages the JSON benches measure, built with the library's own
// writer so that they are byte for byte what a session receives. Each shape
// stresses one thing: string-heavy rows, small integer objects, long log
// strings, nested numbers, and a stream of small event messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server_msg.hpp"

namespace kv::bench {

// One "packets" page of decoded rows; 5,000 rows is about 1 MB.
inline std::string packets_text(std::uint32_t rows) {
  ServerMsg::Packets p;
  p.id = 17;
  p.total = 250'000;
  p.packets.reserve(rows);
  for (std::uint32_t k = 0; k < rows; ++k) {
    PacketDesc d;
    d.instance_id = 1 + k % 3;
    d.root = k % 4 == 0;
    d.channel = static_cast<std::uint16_t>(k % 16);
    d.start = std::int64_t{k} * 1'250;
    d.end = d.start + 1'100;
    d.title = k % 4 == 0 ? "I2C write 0x50" : "Data";
    d.content = "0x" + std::to_string(k % 256) + (k % 8 == 0 ? " \"ack\"" : " ack") +
                (k % 16 == 0 ? " \u00e9cho \u2192 register" : "");
    d.title_bg = "#204a87";
    d.content_bg = "#eeeeec";
    p.packets.push_back(std::move(d));
  }
  return server_msg_text(ServerMsg(std::move(p)));
}

// The same page grown to at least `bytes` of text.
inline std::string packets_text_of_size(std::size_t bytes) {
  const std::size_t per_5000 = packets_text(5'000).size();
  return packets_text(static_cast<std::uint32_t>(bytes * 5'000 / per_5000 + 1));
}

inline std::string item_rows_text(std::uint32_t rows) {
  ServerMsg::ItemRows m;
  m.id = 21;
  m.total = 1'000'000;
  for (std::uint32_t k = 0; k < rows; ++k) {
    ItemRowDesc d;
    d.instance_id = 2;
    d.channel = static_cast<std::uint16_t>(k % 4);
    d.start = 5'000'000 + std::int64_t{k} * 833;
    d.end = d.start + 800;
    d.content = k % 10 == 0 ? "Start" : "0x" + std::to_string(k % 256);
    d.emphasis = static_cast<std::uint8_t>(k % 3);
    m.items.push_back(std::move(d));
  }
  return server_msg_text(ServerMsg(std::move(m)));
}

// Small objects of integers only.
inline std::string hex_rows_text(std::uint32_t rows) {
  ServerMsg::HexRows m;
  m.id = 22;
  m.total = 4'000'000;
  for (std::uint32_t k = 0; k < rows; ++k) {
    HexByteDesc d;
    d.channel = static_cast<std::uint16_t>(k % 2);
    d.start = 90'000'000 + std::int64_t{k} * 1'042;
    d.end = d.start + 1'000;
    d.byte = static_cast<std::uint8_t>(k * 37 % 256);
    m.bytes.push_back(d);
  }
  return server_msg_text(ServerMsg(std::move(m)));
}

// Long strings with the odd escape, as the server's log gives them.
inline std::string log_history_text(std::uint32_t lines) {
  ServerMsg::LogHistory m;
  const char* what[] = {
      "capture: armed, waiting for trigger on D3 (rising edge), 25000000 samples at 100 MHz",
      "decoder I2C #2: 18234 packets, 3 framing errors, last at 0.018234 s",
      "workspace saved to \"/home/lab/captures/bus sweep 12.kvw\" in 412 ms",
      "script \"uart_sniffer.py\": line 88: value out of range\tignored",
  };
  for (std::uint32_t k = 0; k < lines; ++k) {
    m.lines.push_back("2026-12-14 17:" + std::to_string(10 + k % 50) + ":" + std::to_string(10 + k % 49) +
                      "." + std::to_string(100 + k % 900) + " [" + std::to_string(k) + "] " + what[k % 4]);
  }
  return server_msg_text(ServerMsg(std::move(m)));
}

// Nested objects and arrays with floating-point results.
inline std::string annotations_text(std::uint32_t entries) {
  ServerMsg::Annotations a;
  for (std::uint32_t k = 0; k < entries / 2; ++k) {
    a.markers.push_back(MarkerDesc{k, "M" + std::to_string(k), std::int64_t{k} * 10'000, k == 0});
  }
  for (std::uint32_t k = 0; k < entries - entries / 2; ++k) {
    MeasureDesc m;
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
  return server_msg_text(ServerMsg(std::move(a)));
}

// Event messages as a capture streams them, each its own text.
inline std::vector<std::string> event_texts(std::uint32_t count) {
  std::vector<std::string> out;
  out.reserve(count);
  for (std::uint32_t k = 0; k < count; ++k) {
    switch (k % 4) {
      case 0:
      case 1:
        out.push_back(server_msg_text(ServerMsg(ServerMsg::Progress{std::int64_t{k} * 65'536, 7})));
        break;
      case 2:
        out.push_back(server_msg_text(
            ServerMsg(ServerMsg::State{"running", std::int64_t{k} * 65'536, 7, std::nullopt})));
        break;
      default:
        out.push_back(server_msg_text(
            ServerMsg(ServerMsg::Log{"capture: " + std::to_string(k * 65'536) + " samples read"})));
        break;
    }
  }
  return out;
}

struct Shape {
  std::string name;
  std::vector<std::string> messages;  // parsed one after another
  std::size_t bytes = 0;
};

inline Shape make_shape(std::string name, std::vector<std::string> messages) {
  Shape s{std::move(name), std::move(messages), 0};
  for (const auto& m : s.messages) s.bytes += m.size();
  return s;
}

// The six shapes, built once.
inline const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = [] {
    std::vector<Shape> v;
    v.push_back(make_shape("packets x5000", {packets_text(5'000)}));
    v.push_back(make_shape("item_rows x10000", {item_rows_text(10'000)}));
    v.push_back(make_shape("hex_rows x20000", {hex_rows_text(20'000)}));
    v.push_back(make_shape("log_history x5000", {log_history_text(5'000)}));
    v.push_back(make_shape("annotations x1000", {annotations_text(1'000)}));
    v.push_back(make_shape("events x1000", event_texts(1'000)));
    return v;
  }();
  return all;
}

}  // namespace kv::bench
