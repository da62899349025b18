// Decoder operations of a workspace: the attached instances, their option
// forms, adding, updating, pausing, removing and relaunching them, their VAC
// lists, and decoding progress with its waits. The group shares the
// workspace's signal queries.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/data.hpp"
#include "connection.hpp"
#include "error.hpp"
#include "gui.hpp"
#include "json_value.hpp"
#include "records_decoder.hpp"
#include "records_script.hpp"
#include "state.hpp"

namespace kv {

// One attached decoder instance.
struct Decoder {
  std::uint32_t instance_id = 0;
  std::string file_name;
  std::string name;
  friend bool operator==(const Decoder&, const Decoder&) = default;
};

namespace decoders {

inline constexpr std::chrono::seconds k_request_timeout{60};
inline constexpr std::chrono::seconds k_attach_timeout{30};

// The instances of the latest "decoders" event, in the server's order; empty
// when there is none or any element cannot be read.
std::vector<Decoder> attached(const State& state);

// The strings of the answer's "logs", other elements skipped.
std::vector<std::string> log_lines(const json::Value& answer);
// A non-empty "error" text refuses, carrying the lines given.
std::expected<void, Error> refuse_on_error(const json::Value& answer,
                                           std::vector<std::string> logs);
// The option form of an answer, refused when it carries an error text.
std::expected<std::vector<GuiItemDesc>, Error> gui_items(const json::Value& answer);

}  // namespace decoders

class DecodersApi {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Registers the progress recorder with the connection's dispatch; it goes
  // when the group goes.
  DecodersApi(std::shared_ptr<Connection> conn, State state, std::shared_ptr<DataApi> data);
  ~DecodersApi();
  DecodersApi(const DecodersApi&) = delete;
  DecodersApi& operator=(const DecodersApi&) = delete;

  // The fixed time-outs: of the form, add and update requests, and of the
  // wait for an added instance to be reported. Tests shorten them.
  void set_timeouts(Duration request, Duration attach) noexcept;

  std::vector<Decoder> all() const;

  std::expected<std::vector<GuiItemDesc>, Error> script_gui(std::string_view file_name) const;
  std::expected<std::vector<GuiItemDesc>, Error> instance_gui(std::uint32_t instance_id) const;
  std::expected<std::vector<ScriptOption>, Error> options(std::string_view file_name) const;
  std::expected<std::vector<ScriptOption>, Error> instance_options(std::uint32_t instance_id) const;

  // Reads the form, sends the values, and returns the first instance, in the
  // server's order, of the first "decoders" event after the request that
  // lists an id not attached before it.
  std::expected<Decoder, Error> add(std::string_view file_name,
                                    const std::vector<gui::NamedValue>& values) const;
  std::expected<void, Error> update(std::uint32_t instance_id,
                                    const std::vector<gui::NamedValue>& values) const;
  std::expected<std::vector<VacDesc>, Error> vacs(std::uint32_t instance_id) const;

  // Until every instance attached now has a done entry. A done entry left by
  // an earlier decoding run counts: nothing dates it.
  std::expected<void, Error> wait(Duration timeout) const;
  std::expected<void, Error> wait_for_instances(const std::vector<std::uint32_t>& ids,
                                                Duration timeout) const;

  // Queued without an answer; the effect shows only in later events.
  std::expected<void, Error> pause(std::uint32_t instance_id) const;
  std::expected<void, Error> remove(std::uint32_t instance_id) const;
  std::expected<void, Error> relaunch(std::uint32_t instance_id) const;

  // The last percent recorded for the instance, 0 when none.
  std::uint8_t progress(std::uint32_t instance_id) const;

  struct Progress;

 private:
  std::shared_ptr<Connection> conn_;
  State state_;
  std::shared_ptr<DataApi> data_;
  std::shared_ptr<Progress> progress_;
  std::unique_ptr<Connection::Observation> recorder_;
  std::atomic<Duration::rep> request_timeout_{
      std::chrono::duration_cast<Duration>(decoders::k_request_timeout).count()};
  std::atomic<Duration::rep> attach_timeout_{
      std::chrono::duration_cast<Duration>(decoders::k_attach_timeout).count()};
};

}  // namespace kv
