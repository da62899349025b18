/*
 * Decoder instances on the connection: the attached list read from the cached "decoders" event,
 * option forms fetched and filled, instances added, updated, paused, removed or relaunched, and
 * decoding progress followed. The constructor registers an observer that records each
 * "decode_progress" event into a Progress map shared by pointer, then wakes the State; progress()
 * and wait_for_instances read that map under its mutex. add fetches the script's form, encodes the
 * values, notes the ids already attached and then waits for a "decoders" event listing an id not
 * among them. Timeouts are set by set_timeouts and loaded again on every request.
 */
#include "api/decoders.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "deadline.hpp"
#include "fields.hpp"
#include "record.hpp"
#include "watch.hpp"

namespace kv {

// What the dispatch recorder shares with the group: the last progress of
// each instance. Entries are replaced, never removed.
struct DecodersApi::Progress {
  // A later event replaces the whole entry, so one without "done" true clears an earlier done.
  struct Entry {
    std::uint8_t percent = 0;
    bool done = false;
  };
  // Guards `entries` between the socket reader that records and the callers that read.
  mutable std::mutex m;
  std::unordered_map<std::uint32_t, Entry> entries;
};

namespace {

constexpr std::string_view k_attach_decoder = "the decoder to attach";
constexpr std::string_view k_decode_what = "decoding to finish";

// The strings are moved out of the description, which is taken by value.
Decoder decoder_of(DecoderDesc d) {
  return Decoder{d.instance_id, std::move(d.file_name), std::move(d.name)};
}

// The instances an event lists; none when it cannot be read whole.
std::optional<std::vector<Decoder>> listed(const json::Value& event) {
  // One element that fails to read discards the whole list, so a partial list never counts as the
  // attached set.
  const json::Value* list = event.find("decoders");
  if (!list || !list->is_array()) return std::nullopt;
  auto descs = rec::from_value<std::vector<DecoderDesc>>(*list);
  if (!descs) return std::nullopt;
  std::vector<Decoder> out;
  out.reserve(descs->size());
  for (auto& d : *descs) out.push_back(decoder_of(std::move(d)));
  return out;
}

std::vector<std::uint32_t> ids_of(const std::vector<Decoder>& list) {
  std::vector<std::uint32_t> ids;
  ids.reserve(list.size());
  for (const auto& d : list) ids.push_back(d.instance_id);
  return ids;
}

// Linear search in list order; the first instance whose id was not attached before wins.
const Decoder* first_new(const std::vector<Decoder>& list,
                         const std::vector<std::uint32_t>& before) {
  for (const auto& d : list) {
    if (std::find(before.begin(), before.end(), d.instance_id) == before.end()) return &d;
  }
  return nullptr;
}

// Runs on the socket reader with the cache locked: it only records. True
// when the event was recorded.
bool record(DecodersApi::Progress& progress, const json::Value& event) {
  // Events of any other type are ignored and do not wake waiters.
  if (!has_type(event, "decode_progress")) return false;
  const json::Value* id = event.find("instance_id");
  // An id beyond 32 bits names no instance: crediting its low bits to another
  // one would report progress that never happened.
  if (!id || id->kind() != json::Kind::U64 ||
      id->as_u64() > std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  const json::Value* done = event.find("done");
  const json::Value* percent = event.find("progress");
  DecodersApi::Progress::Entry entry;
  // Only a boolean true marks done; a missing or non-boolean value counts as not done.
  entry.done = done && done->is_bool() && done->as_bool();
  if (percent && percent->kind() == json::Kind::U64) {
    // Clamped to the byte range: a progress of 300 is stored as 255. A missing or non-integer
    // progress stays 0.
    entry.percent = static_cast<std::uint8_t>(std::min<std::uint64_t>(percent->as_u64(), 255));
  }
  std::lock_guard lock(progress.m);
  progress.entries[static_cast<std::uint32_t>(id->as_u64())] = entry;
  return true;
}

}  // namespace

namespace decoders {

std::vector<Decoder> attached(const State& state) {
  // Read from the cache alone; with no "decoders" event yet, or one that cannot be read whole, the
  // list is empty.
  auto event = state.latest("decoders");
  if (!event) return {};
  auto list = listed(*event);
  return list ? std::move(*list) : std::vector<Decoder>{};
}

std::vector<std::string> log_lines(const json::Value& answer) {
  std::vector<std::string> lines;
  const json::Value* logs = answer.find("logs");
  if (!logs || !logs->is_array()) return lines;
  for (const auto& l : logs->as_array()) {
    // Elements that are not strings are skipped, not reported.
    if (l.is_string()) lines.emplace_back(l.as_string());
  }
  return lines;
}

std::expected<void, Error> refuse_on_error(const json::Value& answer,
                                           std::vector<std::string> logs) {
  const json::Value* error = answer.find("error");
  // Only a non-empty string counts as a refusal; an empty or non-string "error" passes.
  if (error && error->is_string() && !error->as_string().empty()) {
    return std::unexpected(Error::Other{std::string(error->as_string()), std::move(logs)});
  }
  return {};
}

std::expected<std::vector<GuiItemDesc>, Error> gui_items(const json::Value& answer) {
  // The refusal is checked before the items, so a refused form carries its log lines in the error.
  if (auto refused = refuse_on_error(answer, log_lines(answer)); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  return list_member<GuiItemDesc>(answer, "items");
}

}  // namespace decoders

DecodersApi::DecodersApi(std::shared_ptr<Connection> conn, State state,
                         std::shared_ptr<DataApi> data)
    : conn_(std::move(conn)),
      state_(std::move(state)),
      data_(std::move(data)),
      progress_(std::make_shared<Progress>()) {
  // The recorder holds the map and the cache's notifier, never the
  // connection, so it keeps nothing alive that owns it.
  recorder_ = conn_->observe([progress = progress_, state = state_](const json::Value& event) {
    // The State is woken only for a recorded event, so waiters recheck their predicate exactly
    // when progress may have changed.
    if (record(*progress, event)) state.wake();
  });
}

DecodersApi::~DecodersApi() = default;

void DecodersApi::set_timeouts(Duration request, Duration attach) noexcept {
  // Stored as counts and loaded on each request, so a change reaches every later request.
  request_timeout_ = request.count();
  attach_timeout_ = attach.count();
}

std::vector<Decoder> DecodersApi::all() const { return decoders::attached(state_); }

std::expected<std::vector<GuiItemDesc>, Error> DecodersApi::script_gui(
    std::string_view file_name) const {
  auto answer = conn_->request_with("script_gui", fields({{"file_name", json::Value(file_name)}}),
                                    Duration(request_timeout_.load()));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return decoders::gui_items(*answer);
}

std::expected<std::vector<GuiItemDesc>, Error> DecodersApi::instance_gui(
    std::uint32_t instance_id) const {
  auto answer = conn_->request_with("decoder_config",
                                    fields({{"instance_id", json::Value(instance_id)}}),
                                    Duration(request_timeout_.load()));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return decoders::gui_items(*answer);
}

std::expected<std::vector<ScriptOption>, Error> DecodersApi::options(
    std::string_view file_name) const {
  auto form = script_gui(file_name);
  if (!form) return std::unexpected(std::move(form.error()));
  return gui::describe(*form);
}

std::expected<std::vector<ScriptOption>, Error> DecodersApi::instance_options(
    std::uint32_t instance_id) const {
  auto form = instance_gui(instance_id);
  if (!form) return std::unexpected(std::move(form.error()));
  return gui::describe(*form);
}

std::expected<Decoder, Error> DecodersApi::add(std::string_view file_name,
                                               const std::vector<gui::NamedValue>& values) const {
  auto form = script_gui(file_name);
  if (!form) return std::unexpected(std::move(form.error()));
  // Values are encoded against the form fetched just now for this file name.
  auto encoded = gui::encode(*form, values);
  if (!encoded) return std::unexpected(std::move(encoded.error()));

  // The watch comes before the id set, so every "decoders" event that could
  // list the new instance is seen, even one that arrives before the answer.
  Watch watch(*conn_, state_);
  // Taken from the cache after the watch starts, so an id listed by an early event is still seen
  // as new.
  const auto before = ids_of(all());
  auto answer = conn_->request_with(
      "add_decoder",
      fields({{"file_name", json::Value(file_name)}, {"values", value_list(*encoded)}}),
      Duration(request_timeout_.load()));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // A refused add fails with no log lines and does not wait for an event.
  if (auto refused = decoders::refuse_on_error(*answer, {}); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  auto lists_new = [&](const json::Value& event) {
    auto list = listed(event);
    return list && first_new(*list, before) != nullptr;
  };
  // Waits until the attach timeout for a "decoders" event whose list holds an id not in `before`.
  auto event = watch.next("decoders", lists_new, Deadline::after(Duration(attach_timeout_.load())),
                          k_attach_decoder);
  if (!event) return std::unexpected(std::move(event.error()));
  // The event is read again to return the new instance; a list that no longer shows one ends in
  // the "attached nothing" error.
  if (auto list = listed(**event)) {
    if (const Decoder* d = first_new(*list, before)) return *d;
  }
  return std::unexpected(Error::Other{std::string(file_name) + " attached nothing", {}});
}

std::expected<void, Error> DecodersApi::update(std::uint32_t instance_id,
                                               const std::vector<gui::NamedValue>& values) const {
  // The form of the running instance, not of its script, decides how the values are encoded.
  auto form = instance_gui(instance_id);
  if (!form) return std::unexpected(std::move(form.error()));
  auto encoded = gui::encode(*form, values);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  auto answer = conn_->request_with(
      "update_decoder",
      fields({{"instance_id", json::Value(instance_id)}, {"values", value_list(*encoded)}}),
      Duration(request_timeout_.load()));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return decoders::refuse_on_error(*answer, {});
}

std::expected<std::vector<VacDesc>, Error> DecodersApi::vacs(std::uint32_t instance_id) const {
  auto answer = conn_->request("vacs", fields({{"instance_id", json::Value(instance_id)}}));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return list_member<VacDesc>(*answer, "vacs");
}

std::expected<void, Error> DecodersApi::wait(Duration timeout) const {
  // Waits on the ids attached at the time of the call; an instance attached later is not waited
  // for.
  return wait_for_instances(ids_of(all()), timeout);
}

std::expected<void, Error> DecodersApi::wait_for_instances(const std::vector<std::uint32_t>& ids,
                                                           Duration timeout) const {
  // The State argument is unused; the predicate reads only the progress map, under its mutex. With
  // no ids, all_of is true.
  auto all_done = [&](const State&) {
    std::lock_guard lock(progress_->m);
    return std::all_of(ids.begin(), ids.end(), [&](std::uint32_t id) {
      auto it = progress_->entries.find(id);
      return it != progress_->entries.end() && it->second.done;
    });
  };
  return state_.wait_for(all_done, timeout, k_decode_what, false);
}

std::expected<void, Error> DecodersApi::pause(std::uint32_t instance_id) const {
  return conn_->send("stop_decoder", fields({{"instance_id", json::Value(instance_id)}}));
}

std::expected<void, Error> DecodersApi::remove(std::uint32_t instance_id) const {
  return conn_->send("remove_decoder", fields({{"instance_id", json::Value(instance_id)}}));
}

std::expected<void, Error> DecodersApi::relaunch(std::uint32_t instance_id) const {
  return conn_->send("relaunch_decoder", fields({{"instance_id", json::Value(instance_id)}}));
}

// An instance with no recorded progress reads as 0.
std::uint8_t DecodersApi::progress(std::uint32_t instance_id) const {
  std::lock_guard lock(progress_->m);
  auto it = progress_->entries.find(instance_id);
  return it == progress_->entries.end() ? 0 : it->second.percent;
}

}  // namespace kv
