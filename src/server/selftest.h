// The --selftest-import mode: loads one named component of the program (its
// initialisation and the libraries it needs) to prove the build is whole.
#pragma once

#include <string>
#include <vector>

namespace server {

struct SelftestComponent {
  const char* name;  // dotted component name, e.g. "app.bridge"
  void (*init)();    // throws on failure
};

// Every component that can be named (selftest.cpp).
const std::vector<SelftestComponent>& selftest_components();

// Runs the component `name` and prints "OK", or "FAIL {name}: {error}" when it fails
// or does not exist. Returns the exit status (0 or 1).
int run_selftest_import(const std::string& name);

}  // namespace server
