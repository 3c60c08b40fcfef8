// Test helper: saves config.ini in a tight loop through AppState, each save with
// the next generation of values, and prints "saved N" after each save.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/app_state.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  server::AppState state{argv[1]};
  long long gen = state.settings().energy_balance;
  for (;;) {
    ++gen;
    state.update([gen](server::Settings& s) {
      s.session_token = "token-" + std::to_string(gen);
      s.account_uid = "uid-" + std::to_string(gen);
      s.account_email = std::string(gen % 7 * 300, 'e') + "@x";  // sizes vary
      s.energy_balance = gen;
    });
    std::printf("saved %lld\n", gen);
    std::fflush(stdout);
  }
}
