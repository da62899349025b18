// fake_instrument: a stand-in instrument server for trying the library and
// its examples without hardware.
//
//   fake_instrument [PORT]
//   fake_instrument --help
//
// Listens on 127.0.0.1:PORT (0, the default, lets the system choose), prints
// its URL on the first line of standard output, and serves any number of
// clients, at once or one after another, until it gets SIGINT or SIGTERM or
// a client asks it to "shutdown"; then it exits 0.
//
// It greets with protocol 8 and simulates one instrument and a demo device
// (tools/standin/): workspaces, captures of a fixed signal (a UART line on
// D0, a clock on D1), edge and level queries, baud detection, a built-in
// UART decoder script with its decoded packets, items and hex bytes, and
// markers and measurements computed from the signal. A request it has no
// model for is answered at once with an error naming it. Paths are only
// remembered: the stand-in writes no file.
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>

#include <boost/system/system_error.hpp>

#include "standin/instrument.hpp"

namespace {

volatile std::sig_atomic_t g_stop = 0;

extern "C" void on_signal(int) { g_stop = 1; }

bool number(const char* text, std::uint16_t& out) {
  std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::printf("usage: %s [PORT]\n"
                "Serves a stand-in instrument on 127.0.0.1:PORT (0, the default: a free port),\n"
                "prints its URL, and runs until stopped or asked to \"shutdown\".\n",
                argv[0]);
    return 0;
  }
  if (argc > 2 || (argc == 2 && !number(argv[1], port))) {
    std::fprintf(stderr, "usage: %s [PORT]\n", argv[0]);
    return 2;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  try {
    kv::test::FakeServer::Options options;
    options.greeting = kv::standin::Instrument::greeting();
    options.port = port;
    // The server's thread runs the instrument's handlers: the server is
    // declared last so that it stops, and its thread ends, first.
    std::optional<kv::standin::Instrument> instrument;
    kv::test::FakeServer server(std::move(options));
    instrument.emplace(server);

    std::printf("%s\n", server.url().c_str());
    std::fflush(stdout);
    while (!g_stop && !instrument->shutdown_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
  } catch (const boost::system::system_error& e) {
    std::fprintf(stderr, "fake_instrument: cannot listen on 127.0.0.1:%u: %s\n", unsigned{port},
                 e.code().message().c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_instrument: %s\n", e.what());
    return 1;
  }
}
