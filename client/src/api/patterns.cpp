#include "api/patterns.hpp"

#include <utility>

namespace kv {

PatternApi::PatternApi(std::shared_ptr<Connection> conn, State state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

}  // namespace kv
