// Local grouping of the layers a remote layer job downloaded: removing the background
// residue that the service leaves in foreground layers, measuring each layer's evidence
// on a small sample and merging the layers into semantic layers by role (background,
// subject, text, other). Pure functions of the files they are given; one request each.
//
// Errors: semanticize_local_layers throws AppError(kUpstream) when layers of different
// pixel sizes would have to be composited; everything else leaves the records as given.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "app/generation/image_client.h"
#include "app/image/image.h"

namespace app::layer_semantics {

using generation::LayerRecord;

inline constexpr int BACKGROUND_BLEED_TOLERANCE = 32;
inline constexpr const char* SEMANTIC_GROUP_NAME = "Zelvor电商语义图层";
// Roles in stack order from the bottom, with their layer names.
inline constexpr std::array<const char*, 4> SEMANTIC_ROLE_ORDER = {"background", "subject", "text",
                                                                   "other"};
inline constexpr std::array<const char*, 4> SEMANTIC_ROLE_NAMES = {"背景", "主体", "文字", "其他"};

// What one layer looks like on its sample; every measure is a fraction 0..1.
struct LayerEvidence {
  int index = 0;  // position in the given order, from 0
  double coverage = 0;
  double bbox_area = 0;
  double border_ratio = 0;
  double center_score = 0;
  double edge_density = 0;
  double fragmentation = 0;
  double top_bottom_ratio = 0;
  double saturation = 0;
  double background_score() const;
  double text_score() const;
  double subject_score() const;
};

// Evidence of one RGBA (or RGB/grey, taken as opaque) layer.
LayerEvidence measure_layer_evidence(const image::Image& layer, int index = 0);

// Positions (from 0, ascending) of the layers in each role.
struct LayerRoles {
  std::vector<int> background;
  std::vector<int> subject;
  std::vector<int> text;
  std::vector<int> other;
  const std::vector<int>& of(const std::string& role) const;
};
LayerRoles classify_layer_roles(const std::vector<image::Image>& images);

// Makes foreground pixels that repeat the one opaque background layer (each of red, green
// and blue within `tolerance`) transparent; changed layers are saved as "clean-" + file
// name in `folder` and carry `matte_cleanup`. Downloaded files stay untouched.
std::vector<LayerRecord> clean_background_bleed(const std::vector<LayerRecord>& records,
                                                const std::filesystem::path& folder,
                                                int tolerance = BACKGROUND_BLEED_TOLERANCE);

// Merges the layers into one semantic layer per role present, saved as
// "semantic-{order:02}-{role}.png" in `folder`; the input records when a file does not
// open or no role got a layer.
std::vector<LayerRecord> semanticize_local_layers(const std::vector<LayerRecord>& records,
                                                  const std::filesystem::path& folder);

// The two steps wired for ImageClient::download_layer_manifest.
generation::LayerManifestSteps layer_manifest_steps();

}  // namespace app::layer_semantics
