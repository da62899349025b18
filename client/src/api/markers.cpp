#include "api/markers.hpp"

#include <utility>

namespace kv {

MarkersApi::MarkersApi(std::shared_ptr<Connection> conn, State state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

}  // namespace kv
