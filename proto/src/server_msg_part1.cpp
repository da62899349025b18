// The reader and writer of part 1 of the kinds (see server_msg_codec.hpp).
#include "server_msg_part.hpp"

namespace kv::detail {

std::span<const KindCodec> server_msg_part1() { return part_codecs<1>(); }

}  // namespace kv::detail
