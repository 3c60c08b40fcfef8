#include "app/batch_cutout/detail/state.h"

#include "app/onnx/onnx_runtime.h"

namespace app::batch_cutout::detail {

DownloadState& download_state() {
  static DownloadState state;
  return state;
}

ModelState& model_state() {
  static ModelState state;
  return state;
}

}  // namespace app::batch_cutout::detail
