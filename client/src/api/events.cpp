#include "api/events.hpp"

#include <utility>

namespace kv {

EventsApi::EventsApi(std::shared_ptr<Connection> conn, State state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

}  // namespace kv
