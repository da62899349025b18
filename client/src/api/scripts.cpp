#include "api/scripts.hpp"

#include <utility>

namespace kv {

ScriptsApi::ScriptsApi(std::shared_ptr<Connection> conn, State state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

}  // namespace kv
