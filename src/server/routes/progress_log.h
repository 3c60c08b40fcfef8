// Progress lines collected for a route's answer, each cut to its first 200 characters;
// the sink may be called from several worker threads.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/batch_edit/batch_edit.h"
#include "app/text_toolkit/char_class.h"

namespace server::routes {

class ProgressLines {
 public:
  app::batch_edit::ProgressSink sink() {
    return [this](const std::string& line) {
      std::u32string cps = app::text_toolkit::utf8_to_u32(line);
      if (cps.size() > 200) cps.resize(200);
      std::lock_guard<std::mutex> g(lock_);
      lines_.push_back(app::text_toolkit::u32_to_utf8(cps));
    };
  }
  nlohmann::json lines() const {
    std::lock_guard<std::mutex> g(lock_);
    return lines_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace server::routes
