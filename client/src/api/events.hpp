// Event operations over the state cache and the fan-out.
#pragma once

#include <memory>

#include "connection.hpp"
#include "state.hpp"

namespace kv {

class EventsApi {
 public:
  EventsApi(std::shared_ptr<Connection> conn, State state);

 private:
  std::shared_ptr<Connection> conn_;
  State state_;
};

}  // namespace kv
