#include "app/common/cores.h"

#include "app/platform/system_info.h"

namespace app {

unsigned usable_cores() {
  static const unsigned n = unsigned(platform::usable_cores());
  return n;
}

}  // namespace app
