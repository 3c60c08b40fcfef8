// Process-wide state of the cutout area, all of it: the model download and the loaded
// model. Both live for the process (state.cpp); the .cpp files of the area share them.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace app::onnx {
class OrtModel;
}

namespace app::batch_cutout::detail {

struct DownloadState {
  std::mutex mutex;                 // the download lock: one download at a time
  std::atomic<bool> active{false};  // written under `mutex`
  std::atomic<double> progress{0};  // written by the downloading thread only
  std::string last_error;           // guarded by `mutex`
};
DownloadState& download_state();

struct ModelState {
  std::mutex mutex;  // the model lock: loading happens once, under it
  std::atomic<std::shared_ptr<const onnx::OrtModel>> current;  // null until loaded
};
ModelState& model_state();

// Forgets the loaded model so the next load_model() opens the file again (tests).
void reset_model();

}  // namespace app::batch_cutout::detail
