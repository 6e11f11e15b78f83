// qorlab's whole output pinned by fingerprints (tests/regression/
// fingerprints.txt, written by record.sh): the example cluster, the storage
// example, a generated storage cluster and a generated 64-host, 1000-VM
// cluster run with every call
// dumped, and the SHA-256 of the standard output, of qoroutput.txt and of
// each dump must be the recorded ones, whether the best-move search ran as
// one work item, two or eight. The output is hashed in the canonical form of
// QorRegression::OutputCanonicalizer (measured times masked, the lines of
// the parallel search taken as a multiset per run of them); the dumps as
// written, but for the work-item options.
//
// With QOR_REGRESSION_RECORD=<file> set, the fingerprints of the first
// work-item count are appended to that file instead (record.sh), and the
// other counts are compared with them.

#include "dumpTestSupport.h"
#include "programRun.h"
#include "regressionRecords.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct FingerprintScenario {
   const char* name;
   // The input files: a directory copied, or written by a script (which
   // takes the directory and then `scriptArgs`).
   const char* inputDir;
   const char* script;
   const char* scriptArgs;
   // qorlab's options besides the passes, the seed and the dump directory.
   const char* flags;
   int passes;
   int seed;
};

const QorRegression::WorkItems kFingerprintItems[] = {{1, 1}, {2, 1}, {8, 1}};

using Fingerprints = std::map<std::string, std::string>;

std::string HashFile(const fs::path& path, bool dump)
{
   QorTest::Sha256 hash;
   const std::string text = QorTest::ReadWholeFile(path.string());
   hash.Update(dump ? QorRegression::DumpWithoutWorkItems(text) : text);
   return hash.HexDigest();
}

// Runs qorlab on a fresh copy of the scenario's input with every call
// dumped, and answers the fingerprints of its output and dumps.
Fingerprints RunAndFingerprint(const FingerprintScenario& scenario, const QorRegression::WorkItems& items,
                               const fs::path& run)
{
   fs::remove_all(run);
   if (scenario.script != nullptr) {
      const std::string make = QorTest::QuotedCommand(scenario.script, {run.string()}) + " " + scenario.scriptArgs;
      EXPECT_EQ(0, std::system(make.c_str())) << make;
   } else {
      fs::copy(scenario.inputDir, run, fs::copy_options::recursive);
   }
   {
      // The run's own settings of these options go: an option set twice is
      // left-out input, which would fail the run.
      const fs::path file = run / "qoroptions.txt";
      const std::vector<std::string> set = {"DumpSpace", "QordumpResActions", "QordumpMapVm", "MaxWyxCalcThreads",
                                            "WyxCalcPerThread"};
      std::istringstream kept(fs::exists(file) ? QorTest::ReadWholeFile(file.string()) : std::string());
      std::string text;
      for (std::string line; std::getline(kept, line);) {
         std::istringstream words(line);
         std::string name;
         std::getline(words >> std::ws, name, '=');
         name.erase(name.find_last_not_of(" \t") + 1);
         if (std::find(set.begin(), set.end(), name) == set.end()) {
            text += line + "\n";
         }
      }
      std::ofstream options(file, std::ios::trunc);
      options << text << "DumpSpace = -1\nQordumpResActions = 1\nQordumpMapVm = 1\nMaxWyxCalcThreads = "
              << items.maxItems << "\nWyxCalcPerThread = " << items.perItem << "\n";
   }
   // The standard output is read as it comes: the generated cluster's trace
   // runs to gigabytes.
   const fs::path err = run.parent_path() / (run.filename().string() + ".err");
   const std::string command = "cd '" + run.string() + "' && '" QORLAB_PATH "' " + scenario.flags + "-n " +
                               std::to_string(scenario.passes) + " -r " + std::to_string(scenario.seed) +
                               " -D dumps 2>'" + err.string() + "' </dev/null";
   Fingerprints prints;
   QorTest::Sha256 outHash;
   {
      QorRegression::OutputCanonicalizer canonical(outHash);
      FILE* out = popen(command.c_str(), "r");
      if (out == nullptr) {
         ADD_FAILURE() << "cannot run " << command;
         return prints;
      }
      char* line = nullptr;
      size_t capacity = 0;
      ssize_t length = 0;
      while ((length = getline(&line, &capacity, out)) >= 0) {
         if (length > 0 && line[length - 1] == '\n') {
            --length;
         }
         canonical.Line(std::string_view(line, static_cast<size_t>(length)));
      }
      std::free(line);
      canonical.Finish();
      const int rc = pclose(out);
      EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << command << "\n" << QorTest::ReadWholeFile(err.string());
   }
   prints["stdout"] = outHash.HexDigest();
   prints["qoroutput.txt"] = HashFile(run / "qoroutput.txt", false);
   for (const fs::directory_entry& entry : fs::directory_iterator(run / "dumps" / "cluster")) {
      prints["dumps/cluster/" + entry.path().filename().string()] = HashFile(entry.path(), true);
   }
   fs::remove_all(run);
   return prints;
}

void ExpectSameFingerprints(const Fingerprints& expected, const Fingerprints& actual)
{
   EXPECT_EQ(expected.size(), actual.size());
   for (const auto& entry : expected) {
      const auto found = actual.find(entry.first);
      if (found == actual.end()) {
         ADD_FAILURE() << entry.first << ": recorded, not written";
      } else {
         EXPECT_EQ(entry.second, found->second) << entry.first;
      }
   }
   for (const auto& entry : actual) {
      EXPECT_EQ(1u, expected.count(entry.first)) << entry.first << ": written, not recorded";
   }
}

void ExpectRecordedFingerprints(const FingerprintScenario& scenario, const std::vector<QorRegression::WorkItems>& counts)
{
   QorTest::TempDir tmp;
   const char* recordTo = std::getenv("QOR_REGRESSION_RECORD");
   Fingerprints expected;
   if (recordTo == nullptr) {
      expected = QorRegression::RecordedFingerprints(QOR_REGRESSION_FINGERPRINTS, scenario.name);
      ASSERT_FALSE(expected.empty()) << "no fingerprints of " << scenario.name << " in " << QOR_REGRESSION_FINGERPRINTS;
   }
   for (const QorRegression::WorkItems& items : counts) {
      SCOPED_TRACE(std::string(scenario.name) + ", " + std::to_string(items.maxItems) + " work items");
      const Fingerprints actual = RunAndFingerprint(scenario, items, fs::path(tmp.Path()) / "run");
      if (expected.empty()) {
         expected = actual;
         std::ofstream record(recordTo, std::ios::app);
         for (const auto& entry : actual) {
            record << scenario.name << '\t' << entry.first << '\t' << entry.second << '\n';
         }
         continue;
      }
      ExpectSameFingerprints(expected, actual);
   }
}

// The examples, and the generated storage cluster, whose evacuation calls
// answer with faults only (which the dumps do not hold, the output does).
TEST(OutputFingerprints, ExamplesWriteTheRecordedOutputAndDumpsAtOneTwoAndEightWorkItems)
{
   const FingerprintScenario kExamples[] = {
      {"cluster", QOR_EXAMPLE_DIR, nullptr, "", "", 4, 5},
      {"storage", QOR_STORAGE_EXAMPLE_DIR, nullptr, "", "-o ", 4, 5},
      {"generated-storage", nullptr, QOR_STORAGE_CLUSTER_SCRIPT, "4 6 24", "-o ", 3, 7},
   };
   for (const FingerprintScenario& scenario : kExamples) {
      ExpectRecordedFingerprints(scenario, {std::begin(kFingerprintItems), std::end(kFingerprintItems)});
   }
}

// A minute or two per run in the default build (gigabytes of trace hashed
// as they come): run by hand or through the CTest test
// regression_largeFingerprint (label "slow", registered with
// -DQOR_SLOW_TESTS=ON), which CI leaves out.
TEST(OutputFingerprints, DISABLED_LargeClusterWritesTheRecordedOutputAndDumpsAtOneAndEightWorkItems)
{
   const FingerprintScenario scenario = {
      "large-64x1000", nullptr, QOR_LARGE_CLUSTER_SCRIPT, "64 1000", "", 3, 7};
   ExpectRecordedFingerprints(scenario, {{1, 1}, {8, 1}});
}

} // namespace
