// Service interface: its dump record, the registered instance behind the
// model's clock, its clean-up, the simulator's log stub and the sleep.

#include "clusterBuilder.h"
#include "dumpTestSupport.h"
#include "logCapture.h"

#include "wyx/algo/qorAllocTree.h"
#include "wyx/algo/zynQorUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <unistd.h>

namespace {

TEST(QorSpiTest, RecordOfFreshAndFilledServiceInterface)
{
   auto fresh = Brakvel::MakeRef<QorSpi>();
   EXPECT_EQ("QorSpi\t0\t0\t0\t0\t0\n", QorTest::WriteText([&](FILE* f) { fresh->Dump(f); }));

   auto spi = Brakvel::MakeRef<QorSpi>();
   spi->_pollIntervalSec = 300;
   // The largest unsigned 64-bit value: a signed or floating-point step in writing or reading it
   // would change the digits.
   spi->_dumpTimeStamp = 18446744073709551615ULL;
   spi->_lastClock = 5;
   spi->_numWrapArounds = 2;
   spi->_quickStatsLive = true;
   const std::string text = QorTest::WriteText([&](FILE* f) { spi->Dump(f); });
   EXPECT_EQ("QorSpi\t300\t18446744073709551615\t5\t2\t1\n", text);

   // Differs from the text above only in the last field, 7 instead of 1. The flag is loaded as a
   // bool, so dumping it again gives 1 and the two texts match.
   FILE* file = QorTest::FileWithText("QorSpi\t300\t18446744073709551615\t5\t2\t7\n");
   auto loaded = Brakvel::MakeRef<QorSpi>();
   loaded->Load(file);
   fclose(file);
   EXPECT_TRUE(loaded->_quickStatsLive); // any value other than 0
   EXPECT_EQ(text, QorTest::WriteText([&](FILE* f) { loaded->Dump(f); }));

   // In turn: a wrong label, a record that ends after three values, and a field that is not a
   // number.
   for (const char* bad : {"QorSpy\t1\t2\t3\t4\t0\n", "QorSpi\t1\t2\t3\n", "QorSpi\tx\t2\t3\t4\t0\n"}) {
      FILE* f = QorTest::FileWithText(bad);
      auto target = Brakvel::MakeRef<QorSpi>();
      EXPECT_THROW(target->Load(f), QorException) << bad;
      fclose(f);
   }
}

TEST(QorSpiTest, RegisteredInstanceDrivesTheClockUntilDestroyed)
{
   {
      auto spi = Brakvel::MakeRef<QorSpi>();
      spi->_dumpTimeStamp = 123456789;
      // The registration is a raw pointer and keeps nothing alive, so the end of this block
      // destroys the object.
      dummyGlobalSpiInstance = spi.GetPtr();
      EXPECT_EQ(spi.GetPtr(), QorGetDummySpiInstance());
      EXPECT_EQ(123456789u, spi->GetCurrentTime());
      EXPECT_EQ(123456789u, ZynQorUtil::GetCurrentTime());
   }
   EXPECT_EQ(nullptr, QorGetDummySpiInstance()); // no dangling registration
   const QorTime a = ZynQorUtil::GetCurrentTime();
   // 2 ms, so that the strict comparison below does not depend on two readings falling within the
   // same microsecond.
   usleep(2000);
   EXPECT_GT(ZynQorUtil::GetCurrentTime(), a); // the monotonic clock again
}

TEST(QorSpiTest, DestructorCleansTheConfigurationUp)
{
   auto root = QorTest::MakePool(5, "root", nullptr, 0, 0, false);
   auto spare = QorTest::MakeVm(10, "spare", root.GetPtr(), QOR_VM_SPARE, 0, 0);
   auto config = QorTest::MakeConfig({QorTest::MakeHost(1, "h", 1, 1)}, {root}, {spare});
   config->_spareVms.push_back(spare);
   {
      auto module = Brakvel::MakeRef<QorTest::StubModule>();
      auto spi = Brakvel::MakeRef<QorSpi>(module, config, Brakvel::MakeRef<QorDomainStats>(3600, 60));
      module->SetSpi(spi.GetPtr());
      EXPECT_EQ(300u, spi->_pollIntervalSec);
      EXPECT_FALSE(spi->_allocTree);
      spi->RefreshAllocTree();
      EXPECT_TRUE(spi->_vmTracker->GetHostMap(1));
      // Released by hand while the module is still in scope, so that it can be asked for its
      // pointer. The test's own references keep the configuration and the root pool alive for the
      // checks after the block.
      spi = nullptr;
      EXPECT_EQ(nullptr, module->GetSpi());
   }
   EXPECT_TRUE(config->_id2Obj.empty());
   EXPECT_TRUE(config->_spareVms.empty());
   EXPECT_TRUE(root->_children.empty());
}

TEST(QorSpiTest, LogStubCreatesAnEmptyFile)
{
   // A writable array, because mkstemp replaces the X characters in place.
   char path[] = "/tmp/qorLogStubXXXXXX";
   const int fd = mkstemp(path);
   ASSERT_GE(fd, 0);
   // Old content makes truncation visible: if the file were kept or appended to, the fgetc below
   // would return 'o' instead of EOF.
   ASSERT_EQ(3, write(fd, "old", 3));
   close(fd);
   ASSERT_TRUE(Dummy_LogInit(path, 5));
   EXPECT_EQ(5, logLevel);
   ASSERT_NE(nullptr, logFile);
   FILE* check = fopen(path, "r");
   EXPECT_EQ(EOF, fgetc(check));
   fclose(check);
   unlink(path);
   EXPECT_FALSE(Dummy_LogInit("/nonexistent-dir/qoroutput.txt", 1));
   Dummy_LogInit(stdout, 2);
   EXPECT_EQ(stdout, logFile);
}

TEST(QorSpiTest, SleepWaitsAtLeastTheMilliseconds)
{
   // The steady clock is never set back, and only a lower bound is checked because a busy machine
   // may wake the thread late.
   const auto start = std::chrono::steady_clock::now();
   mysleep(20);
   EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

} // namespace
