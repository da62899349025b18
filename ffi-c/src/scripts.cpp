// The script family: the server's script library, reached through the
// server handle, and the template record a new script is made from.
#include <string>
#include <vector>

#include "api/scripts.hpp"
#include "frame.hpp"
#include "handles.hpp"
#include "record.hpp"

namespace kv::ffi {

// A new script as callers describe it; every key may be left out, and a
// script decodes unless told otherwise.
struct Template {
  std::string name;
  std::string author;
  std::string author_url;
  std::string description;
  bool decode = true;
  bool trigger = false;
  bool builder = false;
  bool builder_object = false;
  bool demo = false;
  bool pattern = false;
};

}  // namespace kv::ffi

namespace kv::rec {

// json_in<Template> reads the caller's text through this definition. Each field is defaulted, so
// an absent key keeps the initializer from Template. Because deny_unknown is true, a key not
// listed here is refused.
template <>
struct RecordDef<ffi::Template> {
  using T = ffi::Template;
  static constexpr std::string_view expecting = "struct Template";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::make_tuple(
      defaulted("name", &T::name), defaulted("author", &T::author),
      defaulted("author_url", &T::author_url), defaulted("description", &T::description),
      defaulted("decode", &T::decode), defaulted("trigger", &T::trigger),
      defaulted("builder", &T::builder), defaulted("builder_object", &T::builder_object),
      defaulted("demo", &T::demo), defaulted("pattern", &T::pattern));
};

}  // namespace kv::rec

namespace kv::ffi {
namespace {

// The template is taken by value so its four strings can be moved, not copied. The flags go to
// ScriptCaps by position, so their order here must match that type's member order.
ScriptTemplate template_of(Template t) {
  return ScriptTemplate{std::move(t.name), std::move(t.author), std::move(t.author_url),
                        std::move(t.description),
                        ScriptCaps{t.decode, t.trigger, t.builder, t.builder_object, t.demo,
                                   t.pattern}};
}

// A failed call becomes NULL, relying on the message run stored. Otherwise the whole list is
// handed out as one JSON text.
template <class T>
char* list_out(const std::optional<std::vector<T>>& list) noexcept {
  return list ? json_out(*list) : nullptr;
}

}  // namespace
}  // namespace kv::ffi

using namespace kv::ffi;

extern "C" {

// Both the file name and the template text must be accepted before the server is asked anything.
KV_API char* kv_script_create(kv_server* server, const char* file_name,
                              const char* tmpl) noexcept {
  clear_error();
  if (server == nullptr) return remember(k_null_server), nullptr;
  auto file = text_in(file_name);
  if (!file) return nullptr;
  auto t = json_in<Template>(tmpl, "the template");
  if (!t) return nullptr;
  // The script is built before run, so the lambda only reads it by reference.
  const auto script = template_of(std::move(*t));
  return list_out(run([&] { return server->client.scripts().create(*file, script); }));
}

// Both names are checked before either failure is reported, so the message
// left is the second's when both are refused.
KV_API char* kv_script_duplicate(kv_server* server, const char* file_name,
                                 const char* new_file_name) noexcept {
  clear_error();
  if (server == nullptr) return remember(k_null_server), nullptr;
  auto from = text_in(file_name);
  auto to = text_in(new_file_name);
  if (!from || !to) return nullptr;
  return list_out(run([&] { return server->client.scripts().duplicate(*from, *to); }));
}

// As with duplicate, both names are read before either failure returns, so the message left is the
// last one refused.
KV_API char* kv_script_rename(kv_server* server, const char* file_name,
                              const char* new_file_name) noexcept {
  clear_error();
  if (server == nullptr) return remember(k_null_server), nullptr;
  auto from = text_in(file_name);
  auto to = text_in(new_file_name);
  if (!from || !to) return nullptr;
  return list_out(run([&] { return server->client.scripts().rename(*from, *to); }));
}

// The source is passed on as the text given; only its presence and form are checked here, not its
// contents.
KV_API char* kv_script_import_file(kv_server* server, const char* file_name,
                                   const char* source) noexcept {
  clear_error();
  if (server == nullptr) return remember(k_null_server), nullptr;
  auto file = text_in(file_name);
  auto text = text_in(source);
  if (!file || !text) return nullptr;
  return list_out(run([&] { return server->client.scripts().import_file(*file, *text); }));
}

KV_API char* kv_script_import_url(kv_server* server, const char* url) noexcept {
  clear_error();
  if (server == nullptr) return remember(k_null_server), nullptr;
  auto u = text_in(url);
  if (!u) return nullptr;
  return list_out(run([&] { return server->client.scripts().import_url(*u); }));
}

KV_API char* kv_script_set_file_access(kv_server* server, const char* file_name,
                                       bool enabled) noexcept {
  clear_error();
  if (server == nullptr) return remember(k_null_server), nullptr;
  auto file = text_in(file_name);
  if (!file) return nullptr;
  return list_out(run([&] { return server->client.scripts().set_file_access(*file, enabled); }));
}

// The names arrive as one JSON array of strings. Any other shape is refused, naming "the file
// names", before the server is asked.
KV_API char* kv_scripts_delete(kv_server* server, const char* file_names) noexcept {
  clear_error();
  if (server == nullptr) return remember(k_null_server), nullptr;
  auto names = json_in<std::vector<std::string>>(file_names, "the file names");
  if (!names) return nullptr;
  return list_out(run([&] { return server->client.scripts().delete_scripts(*names); }));
}

// The URLs follow the same rule as the file names. overwrite_modified is passed straight through
// to install.
KV_API char* kv_scripts_install(kv_server* server, const char* urls,
                                bool overwrite_modified) noexcept {
  clear_error();
  if (server == nullptr) return remember(k_null_server), nullptr;
  auto list = json_in<std::vector<std::string>>(urls, "the URLs");
  if (!list) return nullptr;
  return list_out(
      run([&] { return server->client.scripts().install(*list, overwrite_modified); }));
}

// refresh is passed straight through. The answer list, like the others here, comes back as JSON or
// as NULL after a failure.
KV_API char* kv_scripts_online(kv_server* server, bool refresh) noexcept {
  clear_error();
  if (server == nullptr) return remember(k_null_server), nullptr;
  return list_out(run([&] { return server->client.scripts().online(refresh); }));
}

KV_API char* kv_scripts_usage(kv_server* server) noexcept {
  clear_error();
  if (server == nullptr) return remember(k_null_server), nullptr;
  return list_out(run([&] { return server->client.scripts().usage(); }));
}

// The timeout is converted before run starts. The outcome is a status code, not a text.
KV_API kv_status kv_scripts_sync(kv_server* server, double timeout) noexcept {
  clear_error();
  if (server == nullptr) return remember(k_null_server), KV_ERR_ARGUMENT;
  const auto wait = seconds(timeout);
  return run_status([&] { return server->client.scripts().sync(wait); });
}

// all() is called directly, not through run, so the only failure here is the null handle.
KV_API char* kv_scripts(kv_server* server) noexcept {
  clear_error();
  if (server == nullptr) return remember(k_null_server), nullptr;
  return json_out(server->client.scripts().all());
}

// The directory comes back as plain text through hand_out, not as JSON.
KV_API char* kv_scripts_library_dir(kv_server* server) noexcept {
  clear_error();
  if (server == nullptr) return remember(k_null_server), nullptr;
  return hand_out(server->client.scripts().library_dir());
}

}  // extern "C"
