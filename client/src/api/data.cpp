#include "api/data.hpp"

#include <utility>

namespace kv {

DataApi::DataApi(std::shared_ptr<Connection> conn, State state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

}  // namespace kv
