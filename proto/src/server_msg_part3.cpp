// The reader and writer of part 3 of the kinds (see server_msg_codec.hpp).
#include "server_msg_part.hpp"

namespace kv::detail {

std::span<const KindCodec> server_msg_part3() { return part_codecs<3>(); }

}  // namespace kv::detail
