// The three dump programs (qorrerun, qordumpview, qorexamine) run on bad
// command lines and on files that are not dumps: each answers help on
// standard output, names the argument or says in words what is wrong with
// the file, ends with its documented status, and leaves no file behind.

#include "dumpTestSupport.h"
#include "programRun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using QorTest::ProgramRun;

void WriteFile(const std::string& path, const std::string& text)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out << text;
}

// Every path below `dir`, so that a run that leaves a file behind shows.
std::set<std::string> Tree(const std::string& dir)
{
   std::set<std::string> paths;
   for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      paths.insert(entry.path().string());
   }
   return paths;
}

const std::string kRerunUsage =
   std::string("Usage: ") + QOR_RERUN_PATH + " [-noloadprevresults] [-e absolute-csvdirectory] [-t] dump-file\n";
const std::string kViewUsage = std::string("Usage: ") + QOR_DUMPVIEW_PATH + " inputDump-file\n";
constexpr const char* kExamineCaption = "Usage qorexamine <dump_file_name> [options]:";

TEST(DumpToolsCommandLine, BadArgumentsAndFilesThatAreNotDumps)
{
   QorTest::TempDir tmp;
   const std::string dumps = tmp.Path() + "/dumps";
   const std::string work = tmp.Path() + "/work";
   fs::create_directories(dumps);
   fs::create_directories(work);

   // Files that are not dumps, each named as a dump of a known call.
   const std::string missing = dumps + "/0000300000-proposeResActions.dump";
   const std::string missingOther = dumps + "/notes.txt";
   const std::string empty = dumps + "/0000600000-proposeResActions.dump";
   const std::string text = dumps + "/0000900000-proposeResActions.dump";
   const std::string directory = dumps + "/0001200000-proposeResActions.dump";
   // A file that starts as a dump but whose name names no call.
   const std::string unnamed = dumps + "/cluster-dump.txt";
   WriteFile(empty, "");
   WriteFile(text, "host1 2000 16384 4 100 1 60 60 2 1000\n");
   fs::create_directories(directory);
   WriteFile(unnamed, "VERSION\t191\nQorRebalanceModule\n");

   const std::string noFile = "cannot be opened: No such file or directory";
   const std::string isEmpty = "] is empty";
   const std::string notADump = "is not a dump: it does not begin with a VERSION line";
   const std::string isDirectory = "is a directory";
   const std::string notSupported = "\tDump file type not supported\n";

   struct Case {
      const char* program;
      std::vector<std::string> args;
      int status;
      std::string out; // stdout must contain this ("" for nothing to check)
      std::string err; // stderr must equal this, or contain it when `errExact` is false
      bool errExact;
      std::vector<std::string> absent; // in neither stream
   };
   const Case cases[] = {
      // Help on standard output, status 0.
      {QOR_RERUN_PATH, {"--help"}, 0, kRerunUsage, "", true, {}},
      {QOR_RERUN_PATH, {"-h"}, 0, kRerunUsage, "", true, {}},
      {QOR_RERUN_PATH, {missing, "--help"}, 0, kRerunUsage, "", true, {}},
      {QOR_DUMPVIEW_PATH, {"--help"}, 0, kViewUsage, "", true, {}},
      {QOR_DUMPVIEW_PATH, {"-h"}, 0, kViewUsage, "", true, {}},
      {QOR_EXAMINE_PATH, {"--help"}, 0, kExamineCaption, "", true, {}},
      {QOR_EXAMINE_PATH, {"-h", missing}, 0, kExamineCaption, "", true, {}},

      // Unknown options and missing values are named, then the usage.
      {QOR_RERUN_PATH, {"-x", missing}, 255, "", "Error: unknown option -x\n" + kRerunUsage, true, {}},
      {QOR_RERUN_PATH, {missing, "--noloadprevresults"}, 255, "",
       "Error: unknown option --noloadprevresults\n" + kRerunUsage, true, {}},
      {QOR_RERUN_PATH, {missing, "-e"}, 255, "", "Error: -e needs a directory\n" + kRerunUsage, true, {}},
      {QOR_RERUN_PATH, {"-t"}, 255, "", "Error: no dump file\n" + kRerunUsage, true, {}},
      {QOR_RERUN_PATH, {}, 255, "", kRerunUsage, true, {}},
      {QOR_DUMPVIEW_PATH, {"-x", missing}, 255, "", "Error: unknown option -x\n" + kViewUsage, true, {}},
      {QOR_DUMPVIEW_PATH, {"--verbose"}, 255, "", "Error: unknown option --verbose\n" + kViewUsage, true, {}},
      {QOR_DUMPVIEW_PATH, {}, 255, "", kViewUsage, true, {}},
      {QOR_DUMPVIEW_PATH, {missing, empty}, 255, "", kViewUsage, true, {}},
      {QOR_EXAMINE_PATH, {"-x", missing}, 255, "", "unrecognised option '-x'\n\n", false, {}},
      {QOR_EXAMINE_PATH, {"--verbose", missing}, 255, "", "unrecognised option '--verbose'\n\n", false, {}},

      // A file that is missing is missing, whatever its name says.
      {QOR_RERUN_PATH, {missing}, 255, "QorRerun\t" + missing + "\t" + noFile + "\n", "", true,
       {notSupported, ": 2\n"}},
      {QOR_RERUN_PATH, {missingOther}, 255, "QorRerun\t" + missingOther + "\t" + noFile + "\n", "", true,
       {notSupported}},
      {QOR_DUMPVIEW_PATH, {missing}, 255, "QorDump Pretty Printer\t" + missing + "\t" + noFile + "\n", "", true,
       {notSupported}},
      {QOR_DUMPVIEW_PATH, {missingOther}, 255, "QorDump Pretty Printer\t" + missingOther + "\t" + noFile + "\n",
       "", true, {notSupported}},
      {QOR_EXAMINE_PATH, {missing}, 255, "ReconstructDomain: dump file [" + missing + "] " + noFile + "\n", "", true,
       {": 2\n"}},

      // Empty, not a dump, a directory: said in words, not as a version.
      {QOR_RERUN_PATH, {empty}, 255, "QorRerun\t" + empty + "\tis empty\n", "", true, {"expecting version"}},
      {QOR_DUMPVIEW_PATH, {empty}, 255, "QorDump Pretty Printer\t" + empty + "\tis empty\n", "", true,
       {"expecting version"}},
      {QOR_EXAMINE_PATH, {empty}, 255, "ReconstructDomain: dump file [" + empty + isEmpty, "", true,
       {"expecting version"}},
      {QOR_RERUN_PATH, {text}, 255, "QorRerun\t" + text + "\t" + notADump + "\n", "", true, {"expecting version"}},
      {QOR_DUMPVIEW_PATH, {text}, 255, "QorDump Pretty Printer\t" + text + "\t" + notADump + "\n", "", true,
       {"expecting version"}},
      {QOR_EXAMINE_PATH, {text, "-a"}, 255, "ReconstructDomain: dump file [" + text + "] " + notADump, "", true,
       {"expecting version"}},
      {QOR_RERUN_PATH, {directory}, 255, "QorRerun\t" + directory + "\t" + isDirectory + "\n", "", true, {}},
      {QOR_DUMPVIEW_PATH, {directory}, 255, "QorDump Pretty Printer\t" + directory + "\t" + isDirectory + "\n", "",
       true, {}},
      {QOR_EXAMINE_PATH, {directory}, 255, "ReconstructDomain: dump file [" + directory + "] " + isDirectory, "",
       true, {}},

      // A name that names no call: the system's line, then what names are read.
      {QOR_RERUN_PATH, {unnamed}, 255,
       "QorRerun\t" + unnamed + notSupported + "QorRerun\t" + unnamed +
          "\tthe call type comes from the name, which must contain -proposeResActions.dump, "
          "-proposeNonResActions.dump, -mapVm.dump, -sioProposeActions.dump, -sioProposeEvacuations.dump or "
          "-sioMapVm.dump\n",
       "", true, {}},
      {QOR_DUMPVIEW_PATH, {unnamed}, 255,
       "QorDump Pretty Printer\t" + unnamed + notSupported + "QorDump Pretty Printer\t" + unnamed +
          "\tonly dumps of proposeResActions calls are viewed: their names contain -proposeResActions.dump\n",
       "", true, {}},
   };
   const std::set<std::string> before = Tree(tmp.Path());
   for (const Case& c : cases) {
      std::string line = fs::path(c.program).filename().string();
      for (const auto& a : c.args) {
         line += " " + a;
      }
      SCOPED_TRACE(line);
      const ProgramRun run =
         QorTest::RunCommand(QorTest::QuotedCommand(c.program, c.args), work, tmp.Path() + "/out", tmp.Path() + "/err");
      fs::remove(tmp.Path() + "/out");
      fs::remove(tmp.Path() + "/err");
      EXPECT_EQ(c.status, run.status) << run.out << run.err;
      EXPECT_NE(std::string::npos, run.out.find(c.out)) << run.out;
      if (c.errExact) {
         EXPECT_EQ(c.err, run.err);
      } else {
         EXPECT_NE(std::string::npos, run.err.find(c.err)) << run.err;
      }
      for (const std::string& text : c.absent) {
         EXPECT_EQ(std::string::npos, run.out.find(text)) << run.out;
         EXPECT_EQ(std::string::npos, run.err.find(text)) << run.err;
      }
      if (c.status == 255 && c.program == std::string(QOR_RERUN_PATH) && run.err.empty()) {
         // A refused dump still ends with the verdict.
         EXPECT_NE(std::string::npos, run.out.find("\tfail\n")) << run.out;
      }
      // A refusal is one line of why: no line blaming the output file.
      EXPECT_EQ(std::string::npos, run.out.find("failed to create the verbose dump file")) << run.out;
      // Nothing is left behind: no view, no replay file, no log file.
      EXPECT_EQ(before, Tree(tmp.Path()));
   }
}

} // namespace
