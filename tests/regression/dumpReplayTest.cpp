// The recorded dumps (tests/regression/dumps, written by record.sh): each
// must replay with qorrerun to the results it recorded, with the best-move
// search run as one work item, as two and as eight. The records pin what the
// engine answered when they were written, so a change that alters any
// recommendation, rating, reason or fault of these calls shows up here.

#include "dumpTestSupport.h"
#include "programRun.h"
#include "regressionRecords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct ReplayItems {
   const char* label;
   QorRegression::WorkItems items;
};

// The sanitizer builds replay at eight work items only: the threads of the
// split search are what they watch, and a replay there takes several times
// as long (the three counts would take minutes on CI's two cores). The
// default build checks all three.
#ifdef QOR_REGRESSION_SANITIZED
const ReplayItems kReplayItems[] = {
   {"eight work items", {8, 1}},
};
#else
const ReplayItems kReplayItems[] = {
   {"one work item", {1, 1}},
   {"two work items", {2, 1}},
   {"eight work items", {8, 1}},
};
#endif

// The call type of a dump file name "<ms>-<type>.dump" or, for a later call
// of the kind at the same millisecond, "<ms>-<sequence>-<type>.dump".
std::string ReplayCallType(const std::string& name)
{
   const size_t dash = name.rfind('-');
   const size_t dot = name.rfind(".dump");
   if (dash == std::string::npos || dot == std::string::npos || dot < dash) {
      return std::string();
   }
   return name.substr(dash + 1, dot - dash - 1);
}

std::vector<fs::path> RecordedDumps()
{
   std::vector<fs::path> dumps;
   for (const fs::directory_entry& entry : fs::recursive_directory_iterator(QOR_REGRESSION_DUMP_DIR)) {
      if (entry.is_regular_file() && entry.path().extension() == ".dump") {
         dumps.push_back(entry.path());
      }
   }
   std::sort(dumps.begin(), dumps.end());
   return dumps;
}

TEST(RegressionDumps, EveryEntryKindIsRecorded)
{
   std::set<std::string> kinds;
   for (const fs::path& dump : RecordedDumps()) {
      kinds.insert(ReplayCallType(dump.filename().string()));
   }
   const std::set<std::string> expected = {"proposeResActions", "proposeNonResActions", "mapVm",
                                           "sioProposeActions", "sioProposeEvacuations", "sioMapVm"};
   EXPECT_EQ(expected, kinds);
}

TEST(RegressionDumps, EveryRecordedDumpReplaysToItsResultsAtOneTwoAndEightWorkItems)
{
   const std::vector<fs::path> dumps = RecordedDumps();
   ASSERT_FALSE(dumps.empty()) << "no dumps under " << QOR_REGRESSION_DUMP_DIR;
   QorTest::TempDir tmp;
   for (const fs::path& recorded : dumps) {
      const std::string scenario = recorded.parent_path().filename().string();
      const std::string original = QorTest::ReadWholeFile(recorded.string());
      for (const ReplayItems& setting : kReplayItems) {
         SCOPED_TRACE(scenario + "/" + recorded.filename().string() + ", " + setting.label);
         // qorrerun picks the call by the file's name: the copy keeps it.
         const fs::path dir = fs::path(tmp.Path()) / scenario / std::to_string(setting.items.maxItems);
         fs::create_directories(dir);
         const fs::path dump = dir / recorded.filename();
         std::string text = original;
         ASSERT_TRUE(QorRegression::SetWorkItems(text, setting.items));
         {
            std::ofstream out(dump, std::ios::binary);
            out << text;
         }
         const QorTest::ProgramRun replay = QorTest::RunCommand(QorTest::QuotedCommand(QOR_RERUN_PATH, {dump.string()}),
                                                                dir.string(), (dir / "out").string(),
                                                                (dir / "err").string());
         EXPECT_EQ(0, replay.status) << replay.err;
         EXPECT_NE(std::string::npos, replay.out.find("QorRerun\t" + dump.string() + "\tpass\n"))
            << replay.out.substr(replay.out.size() > 4000 ? replay.out.size() - 4000 : 0);
         // Results that differ are written beside the dump; none were.
         EXPECT_FALSE(fs::exists(dump.string() + "-replay"));
         fs::remove(dump);
      }
   }
}

} // namespace
