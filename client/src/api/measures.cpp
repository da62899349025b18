#include "api/measures.hpp"

#include <utility>

namespace kv {

MeasuresApi::MeasuresApi(std::shared_ptr<Connection> conn, State state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

}  // namespace kv
