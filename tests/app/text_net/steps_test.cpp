// The pure steps around the networks: the probability map's boxes, the CTC decoding, the
// same-text rule of the read-back check.
#include <gtest/gtest.h>

#include "app/text_net/detail/networks.h"
#include "app/text_net/text_net.h"

namespace app::text_net {
namespace {

TEST(ProbabilityBoxes, RegionsAreScoredAndGrownBackToTheText) {
  const int w = 64, h = 32;
  std::vector<float> prob(size_t(w) * h, 0.05f);
  auto fill = [&](int x0, int y0, int x1, int y1, float v) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) prob[size_t(y) * w + x] = v;
  };
  fill(4, 4, 44, 12, 0.9f);    // a line's core: 40 x 8
  fill(50, 20, 60, 28, 0.4f);  // above the pixel threshold, below the region score
  fill(4, 20, 6, 30, 0.95f);   // 2 pixels wide: too thin
  const auto boxes = detail::boxes_from_probability(prob, w, h);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].core, (Rect{4, 4, 44, 12}));
  // Grown by area * 1.5 / perimeter = 320 * 1.5 / 96 = 5.
  EXPECT_EQ(boxes[0].box, (Rect{-1, -1, 49, 17}));
  EXPECT_NEAR(boxes[0].score, 0.9, 1e-6);
  EXPECT_TRUE(detail::boxes_from_probability(prob, w + 1, h).empty());  // wrong size: nothing
}

TEST(CtcDecoding, RepeatsMergeBlanksSeparateAndConfidenceIsTheMeanOfKeptSteps) {
  const std::vector<std::string> symbols = {"", "9", "元", " "};
  // Steps: 9 9 blank 9 元 blank blank (classes: blank, 9, 元, space).
  const std::vector<std::vector<float>> steps = {
      {0.1f, 0.8f, 0.1f, 0}, {0.2f, 0.7f, 0.1f, 0}, {0.9f, 0.1f, 0, 0},     {0.1f, 0.6f, 0.3f, 0},
      {0.1f, 0.1f, 0.8f, 0}, {0.9f, 0, 0.1f, 0},    {0.9f, 0.05f, 0.05f, 0}};
  std::vector<float> flat;
  for (const auto& s : steps) flat.insert(flat.end(), s.begin(), s.end());
  double confidence = 0;
  EXPECT_EQ(detail::ctc_decode(flat.data(), int(steps.size()), 4, symbols, &confidence), "99元");
  EXPECT_NEAR(confidence, (0.8 + 0.6 + 0.8) / 3, 1e-6);
  EXPECT_EQ(detail::ctc_decode(flat.data(), 0, 4, symbols, &confidence), "");
  EXPECT_EQ(confidence, 0);
}

TEST(SameText, WidthVariantsAndSpacesDoNotMakeADifferentText) {
  struct Case {
    const char* read;
    const char* wanted;
    bool same;
  };
  for (const Case& c : std::initializer_list<Case>{{"￥129", "¥129", true},
                                                   {"特惠 129元", "特惠129元", true},
                                                   {"４９．４５", "49.45", true},
                                                   {"满300减50", "满300减50", true},
                                                   {"¥128", "¥129", false},
                                                   {"49.45", "4945", false},
                                                   {"", "9", false}}) {
    EXPECT_EQ(same_text(c.read, c.wanted), c.same) << c.read << " vs " << c.wanted;
  }
}

}  // namespace
}  // namespace app::text_net
