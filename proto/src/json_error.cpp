/*
 * A zero line marks an error without a place, so only its message is returned.
 */
#include "json_error.hpp"

namespace kv::json {

std::string JsonError::to_string() const {
  if (!has_position()) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace kv::json
