#include <memory>

#include "app/batch_edit/detail/internal.h"

namespace app::batch_edit::detail {

void report(const ProgressSink& progress, const std::string& line) {
  if (!progress) return;
  try {
    progress(line);
  } catch (...) {
    // A broken sink must not stop the work it reports on.
  }
}

ProgressSink serialised(const ProgressSink& progress, std::mutex& lock) {
  if (!progress) return {};
  return [&progress, &lock](const std::string& line) {
    std::lock_guard<std::mutex> g(lock);
    report(progress, line);
  };
}

}  // namespace app::batch_edit::detail
