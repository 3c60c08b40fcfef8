// Background removal on this machine: where the segmentation model file lives, its
// download with progress and a SHA-256 check, the model loaded once per process and
// shared by every request thread, the cutout of one image into a transparent PNG,
// placing a cutout on a solid colour or into a transparent canvas of a given size,
// and the batch cutout behind the "batch-cutout" workflow. The runtime library is
// opened at run time; when it is missing only model loading fails.
//
// Errors are app::AppError with the user's Chinese text. Every function may be
// called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace app::batch_cutout {

inline constexpr const char* MODEL_FILENAME = "birefnet-general.onnx";
// File names looked for in each model folder, in this order.
inline constexpr const char* ACCEPTED_MODEL_FILENAMES[] = {"birefnet-general.onnx",
                                                           "birefnet_general.onnx", "model.onnx"};
inline constexpr int MODEL_EXPECTED_SIZE_MB = 928;
inline constexpr int MODEL_INPUT_SIZE = 1024;
inline constexpr size_t DOWNLOAD_CHUNK_BYTES = 262144;
inline constexpr double DOWNLOAD_TIMEOUT_SECONDS = 120;

// Settings read on every call: download addresses separated by commas (replacing the
// built-in list) and the expected SHA-256 digest of the model file (replacing the
// build's).
inline constexpr const char* MODEL_URLS_ENV = "ZELVOR_MODEL_URLS";
inline constexpr const char* MODEL_SHA256_ENV = "ZELVOR_MODEL_SHA256";
// Expected size in bytes of the model file (replacing the build's).
inline constexpr const char* MODEL_SIZE_ENV = "ZELVOR_MODEL_SIZE";

// The file the download addresses serve (the ONNX export's onnx/model.onnx at the hub's
// revision 534d3c82d3bb8b2f0867db6dfbc3a525b8e42f67): the build's defaults.
inline constexpr const char* PUBLISHED_MODEL_SHA256 =
    "58f621f00f5d756097615970a88a791584600dcf7c45b18a0a6267535a1ebd3c";
inline constexpr uint64_t PUBLISHED_MODEL_BYTES = 972666916;

inline constexpr const char* kNotInstalledText =
    "抠图模型尚未安装，请在「账号与设置」中下载 AI 抠图模型";

// ---- Model files ------------------------------------------------------------

// "models" in the application-data directory; downloads go here.
std::filesystem::path model_dir();
// "models" of the installed release's data directory, whatever ZELVOR_APP_DATA_DIR says.
std::filesystem::path release_model_dir();
// The first existing accepted file in model_dir(), then release_model_dir(); else
// model_dir()/MODEL_FILENAME.
std::filesystem::path model_path();
// The folder of model_path() when that file exists, else model_dir().
std::filesystem::path model_directory();
// "downloading", "installed" or "not_installed".
std::string model_status();
int model_file_size_mb();
// Share (0..1) of the current or last download.
double download_progress();

// The download addresses in the order tried (ZELVOR_MODEL_URLS or the built-in list).
std::vector<std::string> model_urls();
// The expected digest in lower-case hex: ZELVOR_MODEL_SHA256, else the build's
// CUTOUT_MODEL_SHA256, else PUBLISHED_MODEL_SHA256.
std::string expected_model_sha256();
// The expected size in bytes, which belongs to the digest it comes with:
// ZELVOR_MODEL_SIZE; else 0 (unknown) when the digest comes from ZELVOR_MODEL_SHA256;
// else the build's CUTOUT_MODEL_SIZE with its CUTOUT_MODEL_SHA256 (0 when it has none);
// else PUBLISHED_MODEL_BYTES.
uint64_t expected_model_size();
// The text of the last download's failure; empty after a success, while one runs and
// before the first.
std::string last_download_error();

// ---- Download ---------------------------------------------------------------

// Downloads the model into model_dir() through "{name}.onnx.part", checking its size
// (never more than expected is taken) and then its SHA-256 over the whole file. A
// partial file left by a cut transfer is resumed with a Range request where the host
// supports it. Blocks until done; a second call while one runs returns at once. The
// callback receives the progress (0..1). Throws AppError; only a cut transfer leaves
// its partial file (for the next attempt), every other failure removes it.
void download_model(const std::function<void(double)>& on_progress = {});

// Starts download_model on a detached thread (it never holds the process open) and
// returns at once; the download is marked active before this returns, so a status
// read right after says "downloading". `on_end` receives the error text, empty on
// success. False, and nothing started, when a download already runs.
bool start_download(std::function<void(const std::string& error)> on_end);

// ---- Model and inference ----------------------------------------------------

// Loads the model once per process (later calls return at once). Throws AppError with
// kNotInstalledText when there is no model file, or with the runtime's text (or what
// is missing of the runtime) when it cannot be loaded; a failure is retried next call.
void load_model();

// Cuts the image at `path` ("~" expanded) out: a PNG (compression level 0) of its size
// after EXIF orientation whose alpha is the model's mask. `alpha_matting` smooths the
// mask with two 3x3 medians.
std::string remove_background(const std::string& path, bool alpha_matting = true);

struct Rgb {
  uint8_t r = 255, g = 255, b = 255;
};

// Composites a PNG onto `background` at width x height (the source's size when not
// given): "cover" fills and crops the centre, anything else ("fit") fits and centres.
// Returns an opaque RGB PNG at compression level 0.
std::string apply_white_background(std::string_view png, std::optional<int> width = {},
                                   std::optional<int> height = {}, Rgb background = {},
                                   std::string_view fit_mode = "fit");

// Fits an RGBA PNG into width x height, centred on a fully transparent canvas, its
// pixels kept as they are. PNG at compression level 0.
std::string fit_transparent(std::string_view png, int width, int height);

// Start-up diagnostic: opens the runtime library and resolves the model folders.
// Throws std::runtime_error with the Chinese text of what is missing.
void self_check();

// ---- Batch ------------------------------------------------------------------

// The "batch-cutout" workflow: validates `body` (files, background, size), cuts out
// every file into "cutout-results" of the application-data directory and returns the
// result record. Throws AppError(kInvalidInput) for invalid input and
// AppError(kInternal) when the model is missing or unreadable or nothing was written.
nlohmann::json batch_cutout(const nlohmann::json& body);

}  // namespace app::batch_cutout
