// The process runner: arguments reach the program unchanged, both outputs and the exit
// status come back, and the time-out holds even for a child that closed its output.
#include "app/common/subprocess.h"

#include <chrono>
#include <system_error>

#include <gtest/gtest.h>

namespace {

TEST(RunCommand, ArgumentsOutputsAndExitStatus) {
  auto r = app::run_command({"/usr/bin/printf", "[%s]", "a b", "\"q\" $HOME;`x`", "换\n行"}, 10);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "[a b][\"q\" $HOME;`x`][换\n行]");
  r = app::run_command({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, 10);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_THROW(app::run_command({"/nonexistent/program"}, 10), std::system_error);
}

// Merged: both streams in the order written, nothing in `err`. Searched: a bare name is
// found on PATH, a missing one still throws.
TEST(RunCommand, MergedOutputAndPathSearch) {
  auto r = app::run_command({"/bin/sh", "-c", "echo one; echo two >&2; echo three; exit 4"}, 10,
                            {.merge_output = true});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.out, "one\ntwo\nthree\n");
  EXPECT_EQ(r.err, "");
  r = app::run_command({"sh", "-c", "echo found"}, 10, {.search_path = true});
  EXPECT_EQ(r.out, "found\n");
  EXPECT_THROW(app::run_command({"sh", "-c", "true"}, 10), std::system_error);
  EXPECT_THROW(app::run_command({"no-such-program-here"}, 10, {.search_path = true}),
               std::system_error);
}

TEST(RunCommand, TimeOutKillsTheChild) {
  for (const char* script : {"exec sleep 30", "exec >&- 2>&-; exec sleep 30"}) {
    auto start = std::chrono::steady_clock::now();
    auto r = app::run_command({"/bin/sh", "-c", script}, 0.3);
    EXPECT_TRUE(r.timed_out) << script;
    EXPECT_EQ(r.exit_code, 128 + 9) << script;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << script;
  }
  // Time-outs far beyond any run (a caller's "no limit") still wait for the child.
  for (double seconds : {1e10, 9007199254740991.0, 1e300}) {
    auto r = app::run_command({"/bin/sh", "-c", "echo done"}, seconds);
    EXPECT_FALSE(r.timed_out) << seconds;
    EXPECT_EQ(r.out, "done\n") << seconds;
  }
}

}  // namespace
