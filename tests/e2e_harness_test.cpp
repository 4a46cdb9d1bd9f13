// The harness itself: a session ends everything that the program started,
// however it takes signals and whether or not it closes its output.
#include "e2e_harness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <fstream>
#include <string>

#include "scoped_temp_dir.h"

namespace {

TEST(Harness, ASessionLeavesNothingOfAProgramThatTakesNoSignalButKill) {
  // The program (in the wrapper's place) ignores every signal it can and
  // has a child that does too; it keeps its output open, so the session
  // ends at its deadline, or closes it at once, so the session sees the
  // output end while the program goes on. Either way nothing of it is left
  // running when the session returns.
  for (const std::string mode : {"keep", "close"}) {
    SCOPED_TRACE(mode);
    const ScopedTempDir temp("hoiku-harness");
    const std::string pidFile = temp.path() + "/pids";
    Session session;
    session.Input = "q\n";
    session.Wrapper = {HOIKU_STUBBORN_PROCESS, pidFile, mode};
    session.TimeoutMs = 1000;
    const Outcome outcome = runSession(session);
    EXPECT_TRUE(outcome.TimedOut);
    EXPECT_EQ(outcome.Signal, SIGKILL);
    std::ifstream pids(pidFile);
    pid_t program = 0;
    pid_t child = 0;
    ASSERT_TRUE(pids >> program >> child) << "the program did not start";
    EXPECT_FALSE(isRunning(processStatFields(program)));
    EXPECT_FALSE(isRunning(processStatFields(child)));
  }
}

}  // namespace
