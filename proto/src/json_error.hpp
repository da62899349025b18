// The one error type of every JSON reader: a message and, for text reading,
// the place in the text where the reader stood.
#pragma once

#include <cstdint>
#include <string>

namespace kv::json {

struct JsonError {
  std::string message;
  // Line and column are set only by text reading; line 0 means "no place".
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  bool has_position() const noexcept { return line != 0; }
  // The message, followed by " at line L column C" when it has a place.
  std::string to_string() const;
};

}  // namespace kv::json
