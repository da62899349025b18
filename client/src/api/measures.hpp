// Measurement operations.
#pragma once

#include <memory>

#include "connection.hpp"
#include "state.hpp"

namespace kv {

class MeasuresApi {
 public:
  MeasuresApi(std::shared_ptr<Connection> conn, State state);

 private:
  std::shared_ptr<Connection> conn_;
  State state_;
};

}  // namespace kv
