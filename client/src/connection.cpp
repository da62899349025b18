// Sending requests and waiting for their answers.
#include "connection.hpp"

#include <string>

#include "json_write.hpp"
#include "ws_link.hpp"

namespace kv {

namespace {

constexpr std::chrono::milliseconds k_drain_on_release{1000};

Error wrong_answer(std::string message) {
  return Error::Server{"wrong_answer", std::move(message)};
}

}  // namespace

std::expected<std::shared_ptr<Connection>, Error> Connection::open(
    std::shared_ptr<Runtime> runtime, std::string_view url, Duration timeout, EventSender events,
    State state) {
  auto pending = std::make_shared<transport::PendingTable>();
  auto observers = std::make_shared<transport::Observers>();
  auto dispatch =
      std::make_shared<transport::Dispatch>(pending, std::move(state), events, observers);
  auto link = transport::open_link(*runtime, url, Deadline::after(timeout), std::move(dispatch));
  if (!link) return std::unexpected(std::move(link.error()));
  return std::make_shared<Connection>(Private{}, std::move(runtime), std::move(*link),
                                      std::move(pending), std::move(events),
                                      std::move(observers), timeout);
}

Connection::Connection(Private, std::shared_ptr<Runtime> runtime,
                       std::shared_ptr<transport::Link> link,
                       std::shared_ptr<transport::PendingTable> pending, EventSender events,
                       std::shared_ptr<transport::Observers> observers, Duration timeout)
    : runtime_(std::move(runtime)),
      link_(std::move(link)),
      pending_(std::move(pending)),
      events_(std::move(events)),
      observers_(std::move(observers)),
      timeout_(timeout) {}

Connection::~Connection() { link_->finish(k_drain_on_release); }

std::expected<void, Error> Connection::send_raw(const json::Value& message) {
  if (!link_->push(json::to_text(message))) {
    return std::unexpected(Error::Closed{"the connection is closed"});
  }
  return {};
}

std::expected<void, Error> Connection::send(std::string_view name, json::Object fields) {
  return send_raw(transport::body(name, std::nullopt, std::move(fields)));
}

std::expected<Answer, Error> Connection::correlate(std::string_view name, json::Object fields,
                                                   Duration timeout) {
  const std::uint32_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  auto [slot, answer] = AnswerSlot::make();
  pending_->insert(id, std::move(slot));
  if (auto sent = send_raw(transport::body(name, id, std::move(fields))); !sent) {
    pending_->remove_own(id, answer);
    return std::unexpected(std::move(sent.error()));
  }
  auto result = answer.recv(Deadline::after(timeout));
  if (result) return std::move(*result);
  if (result.error() == AnswerSlot::RecvError::Dropped) {
    return std::unexpected(Error::Closed{"the request was dropped"});
  }
  pending_->remove_own(id, answer);
  return std::unexpected(Error::Timeout{"an answer to " + std::string(name)});
}

std::expected<json::Value, Error> Connection::request_with(std::string_view name,
                                                           json::Object fields, Duration timeout) {
  auto answer = correlate(name, std::move(fields), timeout);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (auto* json = std::get_if<Answer::Json>(&answer->value)) return std::move(json->value);
  return std::unexpected(wrong_answer(std::string(name) + " answered with a binary frame"));
}

std::expected<json::Value, Error> Connection::request(std::string_view name, json::Object fields) {
  return request_with(name, std::move(fields), timeout_);
}

std::expected<std::string, Error> Connection::request_text(std::string_view name,
                                                         json::Object fields) {
  auto answer = request(name, std::move(fields));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return json::to_text(*answer);
}

std::expected<std::vector<std::uint8_t>, Error> Connection::request_frame(std::string_view name,
                                                                          json::Object fields) {
  auto answer = correlate(name, std::move(fields), timeout_);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (auto* frame = std::get_if<Answer::Frame>(&answer->value)) return std::move(frame->bytes);
  const auto& json = std::get<Answer::Json>(answer->value).value;
  return std::unexpected(
      wrong_answer(std::string(name) + " answered with " + json::to_text(json)));
}

EventReceiver Connection::subscribe() const { return events_.subscribe(); }

std::unique_ptr<Connection::Observation> Connection::observe(transport::Observer observer) {
  return std::make_unique<Observation>(observers_, observers_->add(std::move(observer)));
}

Connection::Observation::~Observation() {
  if (auto list = list_.lock()) list->remove(key_);
}

}  // namespace kv
