// Sets or unsets an environment variable for the life of the object.
#pragma once

#include "support/scoped_env.h"

namespace providers_test {

using testsupport::ScopedEnv;

}  // namespace providers_test
