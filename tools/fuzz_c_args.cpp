// Fuzz target for the C interface's argument readers: texts and JSON
// arguments as a C caller hands them over (NUL-terminated, anything inside),
// time-outs in seconds, and the per-thread last error. Properties: no fault;
// a text is taken exactly when it is UTF-8; a refused argument always leaves
// a message; what a JSON argument reads as writes back to a text that reads
// back to the same record.
//
// Byte 0 picks the reader; the rest, cut at its first NUL, is the argument.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame.hpp"
#include "fuzz_check.hpp"
#include "json_reader.hpp"
#include "records_marker.hpp"
#include "records_rows.hpp"
#include "records_trigger.hpp"
#include "records_workspace.hpp"

namespace {

using kv::fuzz::broken;
using kv::fuzz::check;

template <class T>
void json_argument(const char* arg, std::string_view text) {
  kv::ffi::clear_error();
  auto read = kv::ffi::json_in<T>(arg, "the options");
  if (!read) {
    check(kv::ffi::last_error() != nullptr, "a refused JSON argument left no message");
    return;
  }
  check(kv::json::is_utf8(text), "a JSON argument that is not UTF-8 was taken");
  const std::string once = kv::rec::to_text(*read);
  auto again = kv::rec::from_text<T>(once);
  // Text writing turns non-finite floats into null, which need not read back.
  if (again) check(kv::rec::to_text(*again) == once, "a JSON argument written twice is not the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  // As a C caller passes it: the text ends at the first NUL.
  std::string owned(reinterpret_cast<const char*>(data + 1), size - 1);
  const char* arg = owned.c_str();
  const std::string_view text(arg);

  switch (selector % 8) {
    case 0: {
      kv::ffi::clear_error();
      auto t = kv::ffi::text_in(arg);
      check(t.has_value() == kv::json::is_utf8(text), "text_in and the UTF-8 check disagree");
      if (t) check(*t == text, "text_in changed the text");
      else check(kv::ffi::last_error() != nullptr, "a refused text left no message");
      break;
    }
    case 1: {
      // What is handed out is freed by the caller; a NUL cannot cross.
      char* out = kv::ffi::hand_out(std::string_view(owned.data(), owned.size()));
      check((out == nullptr) == (owned.find('\0') != std::string::npos), "hand_out and the NUL rule disagree");
      if (out) check(std::strcmp(out, owned.c_str()) == 0, "hand_out changed the text");
      std::free(out);
      break;
    }
    case 2: {
      kv::ffi::remember(std::string_view(owned.data(), owned.size()));
      const char* e = kv::ffi::last_error();
      check(e != nullptr, "a remembered message is gone");
      if (owned.find('\0') == std::string::npos) check(owned == e, "the last error changed");
      break;
    }
    case 3: {
      double s = 0;
      std::memcpy(&s, data + 1, std::min<std::size_t>(sizeof s, size - 1));
      const auto secs = kv::ffi::seconds_of(s);
      check(secs.nanos < 1000000000u, "nanoseconds of a second or more");
      if (!(s > 0)) check(secs.secs == 0 && secs.nanos == 0, "a time-out below zero or NaN is not zero");
      (void)secs.duration();
      break;
    }
    case 4: json_argument<kv::ExportOptions>(arg, text); break;
    case 5: json_argument<kv::TriggerRequest>(arg, text); break;
    case 6: json_argument<kv::RowFilter>(arg, text); break;
    default: json_argument<std::vector<kv::MarkerDesc>>(arg, text); break;
  }
  return 0;
}

#include "fuzz_replay.hpp"
