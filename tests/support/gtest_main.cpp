// The main of every test executable. GoogleTest marks the tests of a suite whose
// SetUpTestSuite failed or threw as skipped, and CTest counts a skip as a pass; here each
// of those tests fails instead, naming the suite.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

class FailTestsOfABrokenSuite : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override {
    const testing::TestSuite* suite = testing::UnitTest::GetInstance()->current_test_suite();
    if (suite != nullptr && suite->ad_hoc_test_result().Failed()) {
      ADD_FAILURE() << "the set-up of test suite " << suite->name() << " failed (see above)";
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new FailTestsOfABrokenSuite);
  return RUN_ALL_TESTS();
}
