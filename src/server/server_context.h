// Process-wide state the route handlers share. Owned by main for the life of the process.
#pragma once

#include <string>

namespace server {

struct ServerContext {
  std::string allowed_origin;
};

}  // namespace server
