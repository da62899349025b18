// Decoder operations; the group shares the workspace's signal queries.
#pragma once

#include <memory>

#include "api/data.hpp"
#include "connection.hpp"
#include "state.hpp"

namespace kv {

class DecodersApi {
 public:
  DecodersApi(std::shared_ptr<Connection> conn, State state, std::shared_ptr<DataApi> data);

 private:
  std::shared_ptr<Connection> conn_;
  State state_;
  std::shared_ptr<DataApi> data_;
};

}  // namespace kv
