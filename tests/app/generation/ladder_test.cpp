#include "app/generation/detail/ladder.h"

#include <atomic>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace app::generation::detail {
namespace {

TEST(Ladder, CandidatesArriveInOrderAndStopAtTheFirstAccepted) {
  for (int workers : {1, 2, 4}) {
    std::vector<int> seen;
    std::atomic<int> made{0};
    run_ladder(
        6, workers,
        [&](int i) {
          ++made;
          return std::string(static_cast<size_t>(10 - i), 'x');
        },
        [&](int i, std::string&& bytes) {
          seen.push_back(i);
          return bytes.size() <= 8;  // step 2 is the first that fits
        });
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2})) << workers << " workers";
    EXPECT_GE(made.load(), 3);
  }
}

TEST(Ladder, FailureOfAStepSurfacesAtItsTurn) {
  std::vector<int> seen;
  EXPECT_THROW(run_ladder(
                   5, 2,
                   [](int i) -> std::string {
                     if (i == 3) throw std::runtime_error("encode failed");
                     return "c";
                   },
                   [&](int i, std::string&&) {
                     seen.push_back(i);
                     return false;
                   }),
               std::runtime_error);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace app::generation::detail
