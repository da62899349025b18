// Signal queries and decoded row queries, with their paging.
#pragma once

#include <memory>

#include "connection.hpp"
#include "state.hpp"

namespace kv {

class DataApi {
 public:
  DataApi(std::shared_ptr<Connection> conn, State state);

 private:
  std::shared_ptr<Connection> conn_;
  State state_;
};

}  // namespace kv
