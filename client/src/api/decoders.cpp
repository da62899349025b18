#include "api/decoders.hpp"

#include <utility>

namespace kv {

DecodersApi::DecodersApi(std::shared_ptr<Connection> conn, State state,
                         std::shared_ptr<DataApi> data)
    : conn_(std::move(conn)), state_(std::move(state)), data_(std::move(data)) {}

}  // namespace kv
