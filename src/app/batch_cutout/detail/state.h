// Process-wide state of the cutout area, shared by its .cpp files.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace app::batch_cutout::detail {

struct DownloadState {
  std::mutex mutex;                 // the download lock: one download at a time
  std::atomic<bool> active{false};  // written under `mutex`
  std::atomic<double> progress{0};  // written by the downloading thread only
  std::string last_error;           // guarded by `mutex`
};
DownloadState& download_state();

// Forgets the loaded model so the next load_model() opens the file again (tests).
void reset_model();

}  // namespace app::batch_cutout::detail
