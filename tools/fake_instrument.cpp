// fake_instrument: a stand-in instrument server for trying the examples
// without hardware.
//
//   fake_instrument [PORT [SECONDS]]
//
// Listens on 127.0.0.1:PORT (0, the default, lets the system choose), prints
// its URL on the first line of standard output, greets every client with
// protocol 8 and answers the device and workspace lists with one instrument,
// one demo device and one open workspace. It exits 0 once its first client
// has disconnected, or 1 after SECONDS (default 30) without that, so a
// forgotten one never lingers.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string_view>
#include <thread>

#include <boost/system/system_error.hpp>

#include "fake_server.hpp"
#include "json_parse.hpp"

namespace {

// The server's own answers, as it would send them.
constexpr std::string_view k_devices =
    R"({"type":"hw_devices","monitor_active":true,"demo":["logic"],"devices":[)"
    R"({"serial":"KV16-000042","description":"Korvane Logic 16","model":"KV16",)"
    R"("probes":["R410",null],"booting":false}]})";

constexpr std::string_view k_workspaces =
    R"({"type":"workspaces","workspaces":[{"workspace_id":1,"device":"hw:KV16-000042",)"
    R"("device_name":"Korvane Logic 16","state":"idle","last_sample":-1,)"
    R"("sample_rate":100000000,"requested_samples":10000000,"decoders":0,"clients":1,)"
    R"("capturing":false}]})";

template <class T>
bool number(const char* text, T& out) {
  std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

int usage(const char* self) {
  std::fprintf(stderr, "usage: %s [PORT [SECONDS]]\n", self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono;
  std::uint16_t port = 0;
  unsigned seconds = 30;
  if (argc > 3) return usage(argv[0]);
  if (argc > 1 && !number(argv[1], port)) return usage(argv[0]);
  if (argc > 2 && (!number(argv[2], seconds) || seconds == 0)) return usage(argv[0]);

  try {
    kv::test::FakeServer::Options options;
    options.greeting = kv::test::text(*kv::json::parse(
        R"({"type":"server_info","protocol":8,"version":"0.0-stand-in",)"
        R"("commit":"0000000","date":"2024-01-01"})"));
    options.port = port;
    kv::test::FakeServer server(std::move(options));
    server.answer_all("list_devices", *kv::json::parse(k_devices));
    server.answer_all("workspace_list", *kv::json::parse(k_workspaces));

    std::printf("%s\n", server.url().c_str());
    std::fflush(stdout);

    const auto deadline = steady_clock::now() + std::chrono::seconds(seconds);
    while (steady_clock::now() < deadline) {
      // Once a client has come, no open connection means it has gone.
      if (server.accepted() > 0 && server.wait_open(0, milliseconds(0))) return 0;
      std::this_thread::sleep_for(milliseconds(20));
    }
    std::fprintf(stderr, "fake_instrument: no client came and went within %u s\n", seconds);
    return 1;
  } catch (const boost::system::system_error& e) {
    std::fprintf(stderr, "fake_instrument: cannot listen on 127.0.0.1:%u: %s\n", unsigned{port},
                 e.code().message().c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_instrument: %s\n", e.what());
    return 1;
  }
}
