// The reader and writer of part 0 of the kinds (see server_msg_codec.hpp).
#include "server_msg_part.hpp"

namespace kv::detail {

std::span<const KindCodec> server_msg_part0() { return part_codecs<0>(); }

}  // namespace kv::detail
