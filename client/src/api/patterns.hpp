// Pattern generator operations of a workspace: the option forms, attaching
// and updating the generator, the preview, and the switches that are only
// queued. What is attached is read from the cache.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "connection.hpp"
#include "error.hpp"
#include "gui.hpp"
#include "json_value.hpp"
#include "records_decoder.hpp"
#include "records_script.hpp"
#include "state.hpp"

namespace kv {

namespace patterns {

inline constexpr std::chrono::seconds k_request_timeout{60};
inline constexpr std::chrono::seconds k_attach_timeout{30};

}  // namespace patterns

class PatternApi {
 public:
  using Duration = std::chrono::steady_clock::duration;

  PatternApi(std::shared_ptr<Connection> conn, State state);

  // The fixed time-outs: of the form, add and update requests, and of the
  // wait for an added generator to be reported. Tests shorten them.
  void set_timeouts(Duration request, Duration attach) noexcept;

  std::expected<std::vector<ScriptOption>, Error> options(std::string_view file_name) const;
  std::expected<std::vector<ScriptOption>, Error> config() const;
  std::expected<void, Error> update(const std::vector<gui::NamedValue>& values) const;
  // Reads the form, sends the values, and returns the generator of the first
  // "pattern_generator" event after the request that reports one; none when
  // that generator cannot be read.
  std::expected<std::optional<PatternDesc>, Error> add(
      std::string_view file_name, const std::vector<gui::NamedValue>& values) const;
  // Until the first "pattern_preview" after the request with a final status.
  std::expected<void, Error> preview(Duration timeout) const;

  // Over the cache; never fail, never wait.
  std::optional<PatternDesc> current() const;
  bool generate_on_trigger() const;

  // Queued without an answer; the effect shows only in later events.
  std::expected<void, Error> set_enabled(bool enabled) const;
  std::expected<void, Error> set_generate_on_trigger(bool enabled) const;
  std::expected<void, Error> remove() const;
  std::expected<void, Error> resume() const;

 private:
  std::expected<std::vector<GuiItemDesc>, Error> gui(std::string_view name,
                                                     json::Object fields) const;

  std::shared_ptr<Connection> conn_;
  State state_;
  std::atomic<Duration::rep> request_timeout_{
      std::chrono::duration_cast<Duration>(patterns::k_request_timeout).count()};
  std::atomic<Duration::rep> attach_timeout_{
      std::chrono::duration_cast<Duration>(patterns::k_attach_timeout).count()};
};

}  // namespace kv
