// How a fuzz target reports a property that does not hold: it names it and
// aborts, so that the fuzzer, or the replay driver under its sanitizers,
// stops there and shows the input.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kv::fuzz {

[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) broken(what);
}

}  // namespace kv::fuzz
