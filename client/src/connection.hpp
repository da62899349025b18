// The client's single link to the server: requests out, answers matched to
// their requests by id, everything else applied to the state cache and fanned
// out as events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json_value.hpp"
#include "state.hpp"
#include "transport.hpp"

namespace kv {

class Runtime;

namespace transport {
class Link;
}

class Connection {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Opens the WebSocket within the time-out (which also becomes the default
  // time-out of requests) and starts the reader and writer. Incoming events
  // go to the state and the given fan-out.
  static std::expected<std::shared_ptr<Connection>, Error> open(std::shared_ptr<Runtime> runtime,
                                                                std::string_view url,
                                                                Duration timeout,
                                                                EventSender events, State state);

  // Messages still queued are written (for about a second at most) before
  // the socket goes.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Duration timeout() const noexcept { return timeout_; }

  std::expected<void, Error> send_raw(const json::Value& message);
  // A request that awaits nothing: no id.
  std::expected<void, Error> send(std::string_view name, json::Object fields);
  std::expected<Answer, Error> correlate(std::string_view name, json::Object fields,
                                         Duration timeout);
  std::expected<json::Value, Error> request_with(std::string_view name, json::Object fields,
                                                 Duration timeout);
  std::expected<json::Value, Error> request(std::string_view name, json::Object fields);
  // The answer's whole JSON text, for callers that read their rows straight
  // from it instead of through a generic value.
  std::expected<std::string, Error> request_text(std::string_view name, json::Object fields);
  // The answer's text handed to `read`, which checks it whole as it reads it:
  // the text is scanned once after the WebSocket layer's check, and one that
  // proves malformed is dropped while the request waits on.
  std::expected<void, Error> read_text(std::string_view name, json::Object fields,
                                       const transport::TextRead& read);
  // The page of a binary answer, in the storage it was read into.
  std::expected<Page, Error> request_frame(std::string_view name, json::Object fields);
  // Receives every event fanned out after this call.
  EventReceiver subscribe() const;

  // An observer of the dispatch, removed when its Observation goes. Holding
  // it does not keep the connection.
  class Observation {
   public:
    Observation(std::weak_ptr<transport::Observers> list, std::uint64_t key)
        : list_(std::move(list)), key_(key) {}
    ~Observation();
    Observation(const Observation&) = delete;
    Observation& operator=(const Observation&) = delete;

   private:
    std::weak_ptr<transport::Observers> list_;
    std::uint64_t key_;
  };
  std::unique_ptr<Observation> observe(transport::Observer observer);

 private:
  struct Private {};

 public:
  Connection(Private, std::shared_ptr<Runtime> runtime, std::shared_ptr<transport::Link> link,
             std::shared_ptr<transport::PendingTable> pending, EventSender events,
             std::shared_ptr<transport::Observers> observers, Duration timeout);

 private:
  std::expected<void, Error> push(std::string text);
  // correlate() under a given id. `reads_whole`: the caller reads every byte
  // of a text answer and checks it as it does (see Answer).
  std::expected<Answer, Error> correlate_as(std::uint32_t id, std::string_view name, json::Object fields,
                                            Duration timeout, bool reads_whole);

  // Declared first so that it goes last: the link's reader needs the run time.
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<transport::Link> link_;
  std::shared_ptr<transport::PendingTable> pending_;
  EventSender events_;
  std::shared_ptr<transport::Observers> observers_;
  Duration timeout_;
  std::atomic<std::uint32_t> next_id_{1};
};

}  // namespace kv
