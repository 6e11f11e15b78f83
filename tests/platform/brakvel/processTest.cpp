// Ending the process: the panic prints its message and aborts; the quick
// exit keeps what was logged just before and ends at once with the status.

#include "brakvel/exception.h"
#include "brakvel/log.h"
#include "brakvel/system.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

class ProcessDeathTest : public ::testing::Test {
protected:
   void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ProcessDeathTest, PanicPrintsItsMessageAndAborts)
{
   EXPECT_EXIT(Panic("NOT_REACHED %s:%d\n", "qorVm.cpp", 120), ::testing::KilledBySignal(SIGABRT),
               "NOT_REACHED qorVm\\.cpp:120");
   EXPECT_DEATH(NOT_REACHED(), "NOT_REACHED .*processTest\\.cpp:[0-9]+");
}

TEST_F(ProcessDeathTest, PanicFlushesTheLogsFirst)
{
   // Standard output goes to the same place as standard error here, so the
   // logged line must appear before the panic's message.
   EXPECT_DEATH(
      {
         std::fflush(stdout);
         dup2(STDERR_FILENO, STDOUT_FILENO);
         Brakvel::Service::LogInternal(Brakvel::Service::GetDefaultLogger(),
                                       Brakvel::Service::Logger::error, "last words %1", 1);
         Panic("NOT_REACHED %s:%d\n", "x.cpp", 1);
      },
      "last words 1\nNOT_REACHED x\\.cpp:1");
}

// Redirects the child's standard output to a file, logs, and quick-exits:
// the logged line must reach the file although the stream is fully buffered,
// and no exit handler may run.
// The death-test child is started by this process, so both name the file
// after this process's id.
std::string QuickExitFile(pid_t parent)
{
   return ::testing::TempDir() + "brakvelQuickExit." + std::to_string(parent);
}

TEST_F(ProcessDeathTest, QuickExitKeepsTheLastLogsAndEndsAtOnce)
{
   const std::string path = QuickExitFile(getpid());
   std::remove(path.c_str());
   EXPECT_EXIT(
      {
         std::fflush(stdout);
         const int out = open(QuickExitFile(getppid()).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
         dup2(out, STDOUT_FILENO);
         close(out);
         std::atexit([] { std::fputs("exit handler ran\n", stdout); });
         Brakvel::Service::LogInternal(Brakvel::Service::GetDefaultLogger(),
                                       Brakvel::Service::Logger::info, "Summary: %1 passes", 3);
         std::fputs("plain stdio\n", stdout);
         Brakvel::System::QuickExit(3);
      },
      ::testing::ExitedWithCode(3), "");
   std::ifstream in(path);
   std::stringstream text;
   text << in.rdbuf();
   EXPECT_EQ(text.str(), "Summary: 3 passes\nplain stdio\n");
   std::remove(path.c_str());
}

} // namespace
