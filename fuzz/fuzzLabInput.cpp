// Fuzz target: a whole input folder of the simulator, run for a few passes
// in-process. An input is a sequence of sections, each a line "@@<name>"
// and the file's text: hosts.txt, simhosts.txt, resources.txt, simvms.txt,
// rules.txt, qoroptions.txt, simnets.txt, simdatastores.txt, simdisks.txt
// and series files stats.d/<name>. A folder with a simdisks.txt section is a
// storage run (as "qorlab -o"), else a run of the rebalance module. The files
// are written into a scratch directory (which holds one input's files at a
// time: only the files that differ from the last input's are written), where
// the simulated server reads them and runs pass 0 and pass 1 with the
// engine; dumps are off. Simulated time only: no pass waits.
//
// A refusal of the input (QorSimInputError, the model's QorException) ends
// the run quietly; a crash, a sanitizer report, any other exception or a
// hang is a finding.

#include "fuzzScratch.h"
#include "fuzzSupport.h"

#include "wyx/algo/base/qorException.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/engine/qorStorageIOModule.h"
#include "wyx/algo/sim/dummyZynd.h"
#include "wyx/algo/sim/qorSimDist.h"
#include "wyx/algo/sim/qorSimEventQueue.h"
#include "wyx/algo/sim/simInputReport.h"
#include "wyx/algo/sim/simulateZynd.h"
#include "wyx/algo/sim/simulateZyndStorage.h"

#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <string>

namespace {

// The passes after pass 0. One pass runs every step of the simulator and
// the engine that a later one runs again (the refresh, the events and
// placements due, the proposals and their execution); the seeds name pass 1
// for their events. Each further pass costs as much again.
constexpr int kPasses = 1;
constexpr int kPollSeconds = 300;

// Mutants stay within 4 KB, the limit libFuzzer itself takes for a corpus
// of inputs that small (the seed folders are 2 to 3 KB). The corpus also
// holds a pool chain 2,000 deep, 134 KB, that takes seconds to run: without
// the limit every mutant could grow to its size, and its own mutants (each
// as deep and as slow) join the corpus by the dozen. Picked for mutation,
// it is cut to a chain that fits.
const QorFuzz::MutantLimit kMutantLimit(4096);

const std::set<std::string> kFiles = {"hosts.txt",      "simhosts.txt", "resources.txt",     "simvms.txt",
                                      "rules.txt",      "simnets.txt",  "simdatastores.txt", "simdisks.txt",
                                      "qoroptions.txt"};

// A series file "stats.d/<word>" whose word has no '/' and does not start
// with '.'.
bool SeriesName(const std::string& name)
{
   const std::string prefix = "stats.d/";
   if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size() ||
       name.size() > prefix.size() + 200 || name[prefix.size()] == '.') {
      return false;
   }
   for (size_t i = prefix.size(); i < name.size(); i++) {
      const unsigned char c = static_cast<unsigned char>(name[i]);
      if (!isalnum(c) && c != '-' && c != '_' && c != '.') {
         return false;
      }
   }
   return true;
}

} // namespace

void QorFuzzOneInput(FILE* file)
{
   bool storage = false;
   std::map<std::string, std::string> files;
   for (auto& [name, text] : QorFuzz::Sections(QorFuzz::ReadAll(file))) {
      if (kFiles.count(name) == 0 && !SeriesName(name)) {
         continue;
      }
      storage = storage || name == "simdisks.txt";
      files[name] = std::move(text);
   }
   // The files every run needs are there, empty when the input has none.
   for (const char* name : {"hosts.txt", "simhosts.txt", "resources.txt", "simvms.txt", "rules.txt",
                            "simnets.txt", "qoroptions.txt"}) {
      files.emplace(name, "");
   }
   if (storage) {
      for (const char* name : {"simdatastores.txt", "simdisks.txt"}) {
         files.emplace(name, "");
      }
   }
   QorFuzz::Scratch::Hold(files);

   // The readers' notes of the names each file declared and refused are a
   // run's own: an earlier input's must not answer for this one's, and
   // forgetting them before the run ends frees what the run noted, so that
   // libFuzzer does not take the notes for a leak and run the input again
   // (with a pool chain 2,000 deep, seconds) to look for one.
   QorSimInput::Reset();
   {
      QorFuzz::InScratch inScratch;
      eventQueue.Clear();
      QorSimSeedRandom(1);
      Brakvel::Ref<QorSimZynd> server;
      Brakvel::Ref<QorModule> module;
      if (storage) {
         server = Brakvel::MakeRef<QorStorageZYNDummyImpl>("hosts.txt", "resources.txt", "qoroptions.txt",
                                                           "rules.txt", kPasses, 3);
         module = Brakvel::MakeRef<QorStorageIOModule>(server.GetPtr());
      } else {
         server = Brakvel::MakeRef<QorSimZynd>("hosts.txt", "resources.txt", "qoroptions.txt", "rules.txt", kPasses,
                                               3);
         module = Brakvel::MakeRef<QorRebalanceModule>(server.GetPtr());
      }
      dummyGlobalSpiInstance = server.GetPtr();
      // A dump that an option turns on lands in the scratch directory.
      module->GetOptions()->SetQorDumpDir(QorFuzz::Scratch::Dir());
      try {
         server->RegisterQORModule(module, storage);
         server->Init();
         module->GetOptions()->SetOption("DumpSpace", "0");
         server->PollUntil(kPollSeconds, kPasses);
      } catch (const QorSimInputError&) {
         // The input was refused, as bad input should be.
      } catch (const QorException&) {
         // So was this one, by the model.
      }
      eventQueue.Clear();
      dummyGlobalSpiInstance = nullptr;
   }
   QorSimInput::Reset();
}
