/*
 * Runs the script library requests over a shared connection and reads the library back from the
 * cached state. Most requests pass through ask, which applies the adjustable time-out and turns a
 * non-empty "error" text in the answer into a failure; op then decodes the "affected" names. usage
 * skips ask and calls the connection directly. sync subscribes to events before sending, then
 * waits for a "script_sync" event with a final status. all and library_dir read the "scripts"
 * entry of the cache and return empty values when it is missing or malformed.
 */
#include "api/scripts.hpp"

#include <utility>

#include "deadline.hpp"
#include "fields.hpp"
#include "record.hpp"
#include "watch.hpp"

namespace kv {

namespace {

// The label passed to the watch while it waits for the sync, and the failure text used when a sync
// ends in error without a message.
constexpr std::string_view k_sync_what = "the library sync";
constexpr std::string_view k_sync_status_error = "the library sync ended with status error";

// An answer with no "error", a non-string one, or an empty string is a success; only a non-empty
// text fails, and that text becomes the error.
std::expected<void, Error> refuse(const json::Value& answer) {
  const json::Value* error = answer.find("error");
  if (error && error->is_string() && !error->as_string().empty()) {
    return std::unexpected(Error::Failed{std::string(error->as_string())});
  }
  return {};
}

// One JSON string per element, in order; an empty vector is still sent, as an empty array.
json::Value text_list(const std::vector<std::string>& texts) {
  json::Array out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.emplace_back(t);
  return json::Value(std::move(out));
}

// Progress statuses and events without a string status return false, so the watch keeps waiting
// for a later event.
bool sync_ended(const json::Value& event) {
  const json::Value* s = event.find("status");
  if (!s || !s->is_string()) return false;
  const auto& status = s->as_string();
  return status == "done" || status == "idle" || status == "error";
}

}  // namespace

ScriptsApi::ScriptsApi(std::shared_ptr<Connection> conn, State state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

// Only the tick count is stored, atomically, so a concurrent request reads either the old or the
// new value; the change applies to requests started afterwards.
void ScriptsApi::set_timeout(Duration request) noexcept { request_timeout_ = request.count(); }

std::expected<json::Value, Error> ScriptsApi::ask(std::string_view name,
                                                  json::Object fields) const {
  auto answer = conn_->request_with(name, std::move(fields), Duration(request_timeout_.load()));
  if (!answer) return answer;
  // A refused answer is dropped entirely; the caller sees only the server's error text.
  if (auto refused = refuse(*answer); !refused) return std::unexpected(std::move(refused.error()));
  return answer;
}

std::expected<std::vector<std::string>, Error> ScriptsApi::op(std::string_view name,
                                                              json::Object fields) const {
  auto answer = ask(name, std::move(fields));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return list_member<std::string>(*answer, "affected");
}

std::expected<std::vector<std::string>, Error> ScriptsApi::create(
    std::string_view file_name, const ScriptTemplate& tmpl) const {
  return op("create_script", fields({{"author", json::Value(tmpl.author)},
                                     {"author_url", json::Value(tmpl.author_url)},
                                     {"capabilities", rec::to_value(tmpl.capabilities)},
                                     {"description", json::Value(tmpl.description)},
                                     {"file_name", json::Value(file_name)},
                                     {"name", json::Value(tmpl.name)}}));
}

std::expected<std::vector<std::string>, Error> ScriptsApi::duplicate(
    std::string_view file_name, std::string_view new_file_name) const {
  return op("duplicate_script", fields({{"file_name", json::Value(file_name)},
                                        {"new_file_name", json::Value(new_file_name)}}));
}

std::expected<std::vector<std::string>, Error> ScriptsApi::rename(
    std::string_view file_name, std::string_view new_file_name) const {
  return op("rename_script", fields({{"file_name", json::Value(file_name)},
                                     {"new_file_name", json::Value(new_file_name)}}));
}

std::expected<std::vector<std::string>, Error> ScriptsApi::delete_scripts(
    const std::vector<std::string>& file_names) const {
  // All the names go in one request, and the names the server reports as affected come back
  // together.
  return op("delete_scripts", fields({{"file_names", text_list(file_names)}}));
}

std::expected<std::vector<std::string>, Error> ScriptsApi::import_file(
    std::string_view file_name, std::string_view source) const {
  return op("import_script",
            fields({{"file_name", json::Value(file_name)}, {"source", json::Value(source)}}));
}

std::expected<std::vector<std::string>, Error> ScriptsApi::import_url(std::string_view url) const {
  return op("import_script_url", fields({{"url", json::Value(url)}}));
}

std::expected<std::vector<std::string>, Error> ScriptsApi::set_file_access(
    std::string_view file_name, bool enabled) const {
  return op("set_script_file_access",
            fields({{"enabled", json::Value(enabled)}, {"file_name", json::Value(file_name)}}));
}

std::expected<std::vector<std::string>, Error> ScriptsApi::install(
    const std::vector<std::string>& urls, bool overwrite_modified) const {
  return op("install_scripts", fields({{"overwrite_modified", json::Value(overwrite_modified)},
                                       {"urls", text_list(urls)}}));
}

std::expected<std::vector<OnlineScriptDesc>, Error> ScriptsApi::online(bool refresh) const {
  auto answer = ask("online_scripts", fields({{"refresh", json::Value(refresh)}}));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return list_member<OnlineScriptDesc>(*answer, "scripts");
}

std::expected<std::vector<ScriptUsageDesc>, Error> ScriptsApi::usage() const {
  auto answer = conn_->request("script_usage", {});
  if (!answer) return std::unexpected(std::move(answer.error()));
  return list_member<ScriptUsageDesc>(*answer, "usage");
}

std::expected<void, Error> ScriptsApi::sync(Duration timeout) const {
  // A sync that ended before this request is no outcome of it.
  Watch watch(*conn_, state_);
  // If the send fails, the watch is discarded and no event is waited for.
  if (auto sent = conn_->send("sync_scripts", {}); !sent) return sent;
  // The deadline counts from after the send; each event whose status is not final is skipped until
  // it passes.
  auto event = watch.next("script_sync", sync_ended, Deadline::after(timeout), k_sync_what);
  if (!event) return std::unexpected(std::move(event.error()));
  // A non-empty "error" wins over the status, so an "error" status that carries a message reports
  // that message. The later find("status") is never null, because sync_ended accepted only events
  // with a string status.
  if (auto refused = refuse(**event); !refused) return refused;
  // A sync that failed without saying why has still failed.
  if ((*event)->find("status")->as_string() == "error") {
    return std::unexpected(Error::Failed{std::string(k_sync_status_error)});
  }
  return {};
}

std::vector<ScriptDesc> ScriptsApi::all() const {
  auto v = state_.field("scripts", "scripts");
  // A missing entry and one that is not an array both give an empty list, the same result as an
  // empty library.
  if (!v || !v->is_array()) return {};
  auto list = rec::from_value<std::vector<ScriptDesc>>(*v);
  // If the decode fails, the result is an empty list rather than an error.
  return list ? std::move(*list) : std::vector<ScriptDesc>{};
}

std::string ScriptsApi::library_dir() const {
  auto v = state_.field("scripts", "library_dir");
  // A missing or non-string value gives an empty string, which callers cannot tell apart from an
  // empty path.
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace kv
