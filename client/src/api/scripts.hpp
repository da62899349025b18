// Script library operations, one group per connection: changing the
// library, the online catalogue, usage, the sync, and the library as the
// server last announced it.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connection.hpp"
#include "error.hpp"
#include "json_value.hpp"
#include "records_script.hpp"
#include "state.hpp"

namespace kv {

// What a new script is made from; the texts are sent as they are.
struct ScriptTemplate {
  std::string name;
  std::string author;
  std::string author_url;
  std::string description;
  ScriptCaps capabilities;
};

namespace scripts {

inline constexpr std::chrono::seconds k_request_timeout{180};

}  // namespace scripts

class ScriptsApi {
 public:
  using Duration = std::chrono::steady_clock::duration;

  ScriptsApi(std::shared_ptr<Connection> conn, State state);

  // The fixed time-out of the library requests. Tests shorten it.
  void set_timeout(Duration request) noexcept;

  // Each returns the names the server reports as affected.
  std::expected<std::vector<std::string>, Error> create(std::string_view file_name,
                                                        const ScriptTemplate& tmpl) const;
  std::expected<std::vector<std::string>, Error> duplicate(std::string_view file_name,
                                                           std::string_view new_file_name) const;
  std::expected<std::vector<std::string>, Error> rename(std::string_view file_name,
                                                        std::string_view new_file_name) const;
  std::expected<std::vector<std::string>, Error> delete_scripts(
      const std::vector<std::string>& file_names) const;
  // The source travels as the caller gives it; no file is read here.
  std::expected<std::vector<std::string>, Error> import_file(std::string_view file_name,
                                                             std::string_view source) const;
  std::expected<std::vector<std::string>, Error> import_url(std::string_view url) const;
  std::expected<std::vector<std::string>, Error> set_file_access(std::string_view file_name,
                                                                 bool enabled) const;
  std::expected<std::vector<std::string>, Error> install(const std::vector<std::string>& urls,
                                                         bool overwrite_modified) const;

  std::expected<std::vector<OnlineScriptDesc>, Error> online(bool refresh) const;
  // Uses the connection's own time-out; the answer's "error" is not read.
  std::expected<std::vector<ScriptUsageDesc>, Error> usage() const;
  // Until the first "script_sync" after the request with a final status.
  std::expected<void, Error> sync(Duration timeout) const;

  // Over the cache; never fail, never wait.
  std::vector<ScriptDesc> all() const;
  std::string library_dir() const;

 private:
  std::expected<std::vector<std::string>, Error> op(std::string_view name,
                                                    json::Object fields) const;
  std::expected<json::Value, Error> ask(std::string_view name, json::Object fields) const;

  std::shared_ptr<Connection> conn_;
  State state_;
  std::atomic<Duration::rep> request_timeout_{
      std::chrono::duration_cast<Duration>(scripts::k_request_timeout).count()};
};

}  // namespace kv
