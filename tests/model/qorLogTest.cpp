// The component's four named loggers: their names, the tree under the main
// logger, and logging on them through QOR_LOG.
#include "wyx/algo/base/qorLog.h"

#include "logCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Brakvel::Service::Logger;

TEST(QorLoggers, CreatedOnceWithTheirNamesUnderTheMainLogger)
{
   WyxCreateLoggers();
   Logger* const loggers[] = {qorLogVar, cwyxInitPlaceLogger, swyxLogger, infraUpdateHaLogger};
   const char* const names[] = {"qorLogger", "cwyxPlmt", "swyxLogger", "infraUpdateHa"};
   for (size_t i = 0; i < 4; i++) {
      ASSERT_NE(loggers[i], nullptr) << names[i];
      EXPECT_EQ(loggers[i]->GetName(), names[i]);
   }

   // A second call makes nothing new.
   WyxCreateLoggers();
   EXPECT_EQ(qorLogVar, loggers[0]);
   EXPECT_EQ(cwyxInitPlaceLogger, loggers[1]);
   EXPECT_EQ(swyxLogger, loggers[2]);
   EXPECT_EQ(infraUpdateHaLogger, loggers[3]);

   // The three component loggers are children of the main logger (they
   // follow its level), and the main logger follows the default logger.
   EXPECT_EQ(qorLogVar->GetLevel(), Brakvel::Service::GetDefaultLogger()->GetLevel());
   for (int level : {Logger::trivia, Logger::error}) {
      qorLogVar->SetLevel(level);
      for (size_t i = 1; i < 4; i++) {
         EXPECT_EQ(loggers[i]->GetLevel(), level) << names[i];
      }
   }
   qorLogVar->ClearLevel();
}

TEST(QorLoggers, QorLogWritesOnTheNamedLoggerOnlyWhenItsLevelIsOn)
{
   WyxCreateLoggers();
   QorTest::LogCapture log;
   QOR_LOG(swyxLogger, QorLevel::warning, "storage %1 of %2", 3, "ds1");
   QOR_LOG(infraUpdateHaLogger, QorLevel::error, "quarantine");

   int evaluated = 0;
   auto argument = [&evaluated] {
      evaluated++;
      return 1;
   };
   QOR_LOG(qorLogVar, QorLevel::trivia, "not written %1", argument());
   EXPECT_EQ(evaluated, 0) << "arguments are evaluated only when the level is on";

   const std::vector<QorTest::LogLine> lines = log.Lines();
   ASSERT_EQ(lines.size(), 2u);
   EXPECT_EQ(lines[0].logger, "swyxLogger");
   EXPECT_EQ(lines[0].level, Logger::warning);
   EXPECT_EQ(lines[0].text, "storage 3 of ds1\n");
   EXPECT_EQ(lines[1].logger, "infraUpdateHa");
   EXPECT_EQ(lines[1].level, Logger::error);
}
