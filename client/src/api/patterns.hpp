// Pattern generator operations.
#pragma once

#include <memory>

#include "connection.hpp"
#include "state.hpp"

namespace kv {

class PatternApi {
 public:
  PatternApi(std::shared_ptr<Connection> conn, State state);

 private:
  std::shared_ptr<Connection> conn_;
  State state_;
};

}  // namespace kv
