#include "server/routes/routes.h"
#include "server/version.h"

namespace server::routes {

ApiResponse health(ApiRequest&) { return {200, {{"ok", true}, {"version", APP_VERSION}}}; }

}  // namespace server::routes
