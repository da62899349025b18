// The reader and writer of each kind of ServerMsg, made from the kind table.
// They are compiled in two parts, a range of kinds per source file
// (server_msg_part*.cpp): made all in one file they were by far the slowest
// compile of the library, and parts build side by side. More parts shorten
// that compile further but cost more in all, each repeating the work the
// kinds share.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "json_value.hpp"
#include "server_msg.hpp"

namespace kv::detail {

struct KindCodec {
  // Reads the body of a message already known to be of this kind.
  json::Result<ServerMsg> (*read)(const json::Value& msg);
  // Writes a message holding this kind.
  void (*write)(const ServerMsg& m, std::string& out);
};

inline constexpr std::size_t k_server_msg_parts = 2;

// Part p holds the kinds from position part_begin(p) up to part_begin(p + 1).
constexpr std::size_t part_begin(std::size_t p) { return k_server_msg_kinds * p / k_server_msg_parts; }

// Each part's codecs, in the server's order of the kinds.
std::span<const KindCodec> server_msg_part0();
std::span<const KindCodec> server_msg_part1();

}  // namespace kv::detail
