#pragma once
// Window tests start the real program, whose page asks the built-in shop for its catalogue. Each
// runs in a network namespace of its own (only a loopback that is down), so those loads fail at
// once and no request leaves the machine. Left as it is where the system allows no namespace.
#include <cstdlib>

#include "support/harness_client.hpp"

namespace vm::test {

inline HarnessOptions offline(HarnessOptions o) {
  static const bool available = std::system("unshare -rn true >/dev/null 2>&1") == 0;
  if (!available) return o;
  o.harness_args.insert(o.harness_args.begin(), {"-rn", o.executable});
  o.executable = "/usr/bin/unshare";
  return o;
}

}  // namespace vm::test
