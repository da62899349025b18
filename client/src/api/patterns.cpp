/*
 * Implements the pattern generator group. The option form is fetched with a "pattern_gui" or
 * "pattern_config" request, values are encoded against that form and then sent, and add finally
 * waits for a "pattern_generator" event that reports a generator. preview queues its request and
 * waits on a watch for a "pattern_preview" event that has a final status, turning an error text or
 * an "error" status into a failure. The request and attach time-outs are kept as tick counts read
 * with load, so set_timeouts changes later calls. The remaining methods read the cached state or
 * only queue a message.
 */
#include "api/patterns.hpp"

#include <string>
#include <utility>

#include "api/decoders.hpp"
#include "deadline.hpp"
#include "fields.hpp"
#include "record.hpp"
#include "watch.hpp"

namespace kv {

namespace {

constexpr std::string_view k_attach_generator = "the generator to attach";
constexpr std::string_view k_preview_what = "the preview to finish";

// Gives nothing when the generator is missing, null or does not read as a PatternDesc.
std::optional<PatternDesc> generator_of(const json::Value& event) {
  const json::Value* g = event.find("generator");
  if (!g || g->is_null()) return std::nullopt;
  auto desc = rec::from_value<PatternDesc>(*g);
  if (!desc) return std::nullopt;
  return std::move(*desc);
}

// Accepts any non-null generator, even one that generator_of cannot read. In that case add ends
// its wait but returns nothing.
bool reports_generator(const json::Value& event) {
  const json::Value* g = event.find("generator");
  return g && !g->is_null();
}

// Any other status, or a missing or non-string one, keeps the wait going.
bool preview_ended(const json::Value& event) {
  const json::Value* s = event.find("status");
  if (!s || !s->is_string()) return false;
  const auto& status = s->as_string();
  return status == "done" || status == "error" || status == "paused";
}

// A preview's lines count only when every one of them is a text.
std::vector<std::string> preview_logs(const json::Value& event) {
  std::vector<std::string> lines;
  const json::Value* logs = event.find("logs");
  if (!logs || !logs->is_array()) return lines;
  for (const auto& l : logs->as_array()) {
    if (!l.is_string()) return {};
    lines.emplace_back(l.as_string());
  }
  return lines;
}

}  // namespace

PatternApi::PatternApi(std::shared_ptr<Connection> conn, State state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

// Both values are stored as counts of steady_clock ticks and rebuilt as Duration wherever they are
// read.
void PatternApi::set_timeouts(Duration request, Duration attach) noexcept {
  request_timeout_ = request.count();
  attach_timeout_ = attach.count();
}

// Every form request uses the current request time-out. An answer with a non-empty "error" is
// refused inside gui_items.
std::expected<std::vector<GuiItemDesc>, Error> PatternApi::gui(std::string_view name,
                                                               json::Object fields) const {
  auto answer = conn_->request_with(name, std::move(fields), Duration(request_timeout_.load()));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return decoders::gui_items(*answer);
}

std::expected<std::vector<ScriptOption>, Error> PatternApi::options(
    std::string_view file_name) const {
  auto form = gui("pattern_gui", fields({{"file_name", json::Value(file_name)}}));
  if (!form) return std::unexpected(std::move(form.error()));
  return gui::describe(*form);
}

std::expected<std::vector<ScriptOption>, Error> PatternApi::config() const {
  auto form = gui("pattern_config", {});
  if (!form) return std::unexpected(std::move(form.error()));
  return gui::describe(*form);
}

// The current config form is fetched first so that the values are encoded against it. An update
// therefore costs two requests, each bounded by the request time-out.
std::expected<void, Error> PatternApi::update(const std::vector<gui::NamedValue>& values) const {
  auto form = gui("pattern_config", {});
  if (!form) return std::unexpected(std::move(form.error()));
  auto encoded = gui::encode(*form, values);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  auto answer = conn_->request_with("update_pattern", fields({{"values", value_list(*encoded)}}),
                                    Duration(request_timeout_.load()));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return decoders::refuse_on_error(*answer, {});
}

std::expected<std::optional<PatternDesc>, Error> PatternApi::add(
    std::string_view file_name, const std::vector<gui::NamedValue>& values) const {
  auto form = gui("pattern_gui", fields({{"file_name", json::Value(file_name)}}));
  if (!form) return std::unexpected(std::move(form.error()));
  auto encoded = gui::encode(*form, values);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  // A generator reported before this request is no answer to it.
  Watch watch(*conn_, state_);
  auto answer = conn_->request_with(
      "add_pattern",
      fields({{"file_name", json::Value(file_name)}, {"values", value_list(*encoded)}}),
      Duration(request_timeout_.load()));
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (auto refused = decoders::refuse_on_error(*answer, {}); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  // This wait has its own attach time-out, so add can take the form request plus the add request
  // plus this wait.
  auto event = watch.next("pattern_generator", reports_generator,
                          Deadline::after(Duration(attach_timeout_.load())), k_attach_generator);
  if (!event) return std::unexpected(std::move(event.error()));
  // Can be empty even on success, when the reported generator does not read.
  return generator_of(**event);
}

std::expected<void, Error> PatternApi::preview(Duration timeout) const {
  // Made before the send, so a final preview event that arrives quickly is not missed.
  Watch watch(*conn_, state_);
  if (auto sent = conn_->send("preview_pattern", {}); !sent) return sent;
  auto event = watch.next("pattern_preview", preview_ended, Deadline::after(timeout),
                          k_preview_what);
  if (!event) return std::unexpected(std::move(event.error()));
  const json::Value& e = **event;
  const json::Value* error = e.find("error");
  // An error text takes precedence over the status, and the preview's log lines go with it.
  if (error && error->is_string() && !error->as_string().empty()) {
    return std::unexpected(Error::Other{std::string(error->as_string()), preview_logs(e)});
  }
  // A failed preview is a failure even when the script gave no reason.
  if (const json::Value* s = e.find("status"); s->as_string() == "error") {
    return std::unexpected(Error::Other{"the preview ended with status error", preview_logs(e)});
  }
  return {};
}

// Empty when no "pattern_generator" event is cached or its generator does not read.
std::optional<PatternDesc> PatternApi::current() const {
  auto event = state_.latest("pattern_generator");
  return event ? generator_of(*event) : std::nullopt;
}

// False unless the cached field is exactly the boolean true; a missing or non-boolean field reads
// as false.
bool PatternApi::generate_on_trigger() const {
  auto v = state_.field("pattern_generator", "generate_on_trigger");
  return v && v->is_bool() && v->as_bool();
}

std::expected<void, Error> PatternApi::set_enabled(bool enabled) const {
  return conn_->send("set_pattern_enabled", fields({{"enabled", json::Value(enabled)}}));
}

std::expected<void, Error> PatternApi::set_generate_on_trigger(bool enabled) const {
  return conn_->send("set_generate_on_trigger", fields({{"enabled", json::Value(enabled)}}));
}

// Queued only, like resume below: the effect shows only in later events.
std::expected<void, Error> PatternApi::remove() const { return conn_->send("remove_pattern", {}); }

std::expected<void, Error> PatternApi::resume() const { return conn_->send("resume_pattern", {}); }

}  // namespace kv
