#include "app/common/version.h"
#include "server/routes/routes.h"

namespace server::routes {

ApiResponse health(ApiRequest&) { return {200, {{"ok", true}, {"version", app::APP_VERSION}}}; }

}  // namespace server::routes
