// The reader and writer of part 2 of the kinds (see server_msg_codec.hpp).
#include "server_msg_part.hpp"

namespace kv::detail {

std::span<const KindCodec> server_msg_part2() { return part_codecs<2>(); }

}  // namespace kv::detail
