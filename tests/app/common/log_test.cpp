// Log lines: one call is one line on standard output, whatever text it carries.
#include <gtest/gtest.h>

#include "app/common/log.h"

namespace app {
namespace {

TEST(LogLine, LineBreaksInsideATextCannotStartAnotherEvent) {
  struct Case {
    std::string text, written;
  };
  const Case cases[] = {
      {"[bridge] cmd=import-results -> 200", "[bridge] cmd=import-results -> 200\n"},
      {"[bridge] cmd=x\n[server] READY port=1", "[bridge] cmd=x\\n[server] READY port=1\n"},
      {"[bridge] error=a\r\nb", "[bridge] error=a\\r\\nb\n"},
      {"", "\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    log_line(c.text);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.written);
  }
}

}  // namespace
}  // namespace app
