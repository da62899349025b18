// Capture operations: start, stop, run and wait, and the getters over the cache.
#pragma once

#include <memory>

#include "connection.hpp"
#include "state.hpp"

namespace kv {

class CaptureApi {
 public:
  CaptureApi(std::shared_ptr<Connection> conn, State state);

 private:
  std::shared_ptr<Connection> conn_;
  State state_;
};

}  // namespace kv
