#include "api/capture.hpp"

#include <utility>

namespace kv {

CaptureApi::CaptureApi(std::shared_ptr<Connection> conn, State state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

}  // namespace kv
