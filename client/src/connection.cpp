// Sending requests and waiting for their answers.
#include "connection.hpp"

#include <string>

#include "json_parse.hpp"
#include "json_write.hpp"
#include "ws_link.hpp"

namespace kv {

namespace {

// How long the destructor lets the link write messages that are still queued.
constexpr std::chrono::milliseconds k_drain_on_release{1000};

// Used when an answer arrives as the wrong kind of frame for the call that awaits it.
Error wrong_answer(std::string message) {
  return Error::Server{"wrong_answer", std::move(message)};
}

}  // namespace

std::expected<std::shared_ptr<Connection>, Error> Connection::open(
    std::shared_ptr<Runtime> runtime, std::string_view url, Duration timeout, EventSender events,
    State state) {
  // The pending table and the observer list are shared by the dispatch (the reader's side) and the
  // connection (the caller's side).
  auto pending = std::make_shared<transport::PendingTable>();
  auto observers = std::make_shared<transport::Observers>();
  // The dispatch gets its own copy of the sender, and the connection keeps the original, so both
  // can reach the fan-out.
  auto dispatch =
      std::make_shared<transport::Dispatch>(pending, std::move(state), events, observers);
  auto link = transport::open_link(*runtime, url, Deadline::after(timeout), dispatch);
  if (!link) return std::unexpected(std::move(link.error()));
  // The Private tag lets make_shared call the public constructor while code outside the class
  // cannot name the tag.
  return std::make_shared<Connection>(Private{}, std::move(runtime), std::move(*link),
                                      std::move(pending), std::move(events), std::move(observers),
                                      timeout);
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
  return push(json::to_text(message));
}

std::expected<void, Error> Connection::push(std::string text) {
  if (!link_->push(std::move(text))) {
    return std::unexpected(Error::Closed{"the connection is closed"});
  }
  return {};
}

std::expected<void, Error> Connection::send(std::string_view name, json::Object fields) {
  return push(transport::body(name, std::nullopt, fields));
}

std::expected<Answer, Error> Connection::correlate(std::string_view name, json::Object fields,
                                                   Duration timeout) {
  // Ids start at 1; relaxed order is enough because each call only needs a distinct number.
  return correlate_as(next_id_.fetch_add(1, std::memory_order_relaxed), name, std::move(fields), timeout, false);
}

std::expected<Answer, Error> Connection::correlate_as(std::uint32_t id, std::string_view name, json::Object fields,
                                                      Duration timeout, bool reads_whole) {
  const auto deadline = Deadline::after(timeout);
  auto [slot, answer] = AnswerSlot::make();
  // The slot is registered before the message goes out, so an answer that arrives at once finds
  // it.
  pending_->insert(id, std::move(slot), reads_whole);
  if (!link_->exchange(transport::body(name, id, fields), answer, deadline)) {
    // A failed exchange removes its own slot so the table does not keep a waiter nobody will read.
    pending_->remove_own(id, answer);
    return std::unexpected(Error::Closed{"the connection is closed"});
  }
  // Waits under the deadline set before the exchange, so the exchange's time counts against the
  // same time-out.
  return pending_->receive(id, answer, deadline, name);
}

namespace {

// The dispatch has checked the text already.
json::Value value_of(const Answer::Text& answer) {
  auto value = json::parse(answer.text);
  // A parse failure gives the default value rather than an error.
  return value ? std::move(*value) : json::Value();
}

}  // namespace

std::expected<json::Value, Error> Connection::request_with(std::string_view name,
                                                           json::Object fields, Duration timeout) {
  auto answer = correlate(name, std::move(fields), timeout);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (auto* text = std::get_if<Answer::Text>(&answer->value)) return value_of(*text);
  return std::unexpected(wrong_answer(std::string(name) + " answered with a binary frame"));
}

std::expected<json::Value, Error> Connection::request(std::string_view name, json::Object fields) {
  return request_with(name, std::move(fields), timeout_);
}

std::expected<std::string, Error> Connection::request_text(std::string_view name,
                                                         json::Object fields) {
  auto answer = correlate(name, std::move(fields), timeout_);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (auto* text = std::get_if<Answer::Text>(&answer->value)) return std::move(text->text);
  return std::unexpected(wrong_answer(std::string(name) + " answered with a binary frame"));
}

std::expected<void, Error> Connection::read_text(std::string_view name, json::Object fields,
                                                 const transport::TextRead& read) {
  // The id is drawn here because settle needs it as well as correlate_as.
  const std::uint32_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  const auto deadline = Deadline::after(timeout_);
  auto answer = correlate_as(id, name, std::move(fields), timeout_, true);
  return transport::settle(std::move(answer), id, *pending_, deadline, name, read,
                           wrong_answer(std::string(name) + " answered with a binary frame"));
}

std::expected<Page, Error> Connection::request_frame(std::string_view name, json::Object fields) {
  auto answer = correlate(name, std::move(fields), timeout_);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // A text answer reaching this point has been checked, since only requests that read their answer
  // whole skip the check, so its JSON can be quoted in the error.
  if (auto* frame = std::get_if<Answer::Frame>(&answer->value)) return std::move(frame->page);
  // Only a request that reads its answer whole gets one unchecked.
  return std::unexpected(wrong_answer(std::string(name) + " answered with " +
                                      json::to_text(value_of(std::get<Answer::Text>(answer->value)))));
}

EventReceiver Connection::subscribe() const { return events_.subscribe(); }

std::unique_ptr<Connection::Observation> Connection::observe(transport::Observer observer) {
  // Only a weak reference is kept in the Observation, so holding it does not keep the observer
  // list alive.
  return std::make_unique<Observation>(observers_, observers_->add(std::move(observer)));
}

Connection::Observation::~Observation() {
  // If the observer list is already gone, there is nothing to remove.
  if (auto list = list_.lock()) list->remove(key_);
}

}  // namespace kv
