// Fuzz target: the simulator's input files. An input is a sequence of
// sections, each a line "@@<file name>" followed by the file's text; the
// files named are written into a scratch directory and the simulated server
// reads them (Init) and refreshes for pass 0 and two passes after it, without
// proposals: the values read reach the divvy, the memory model, the cost of
// migrations and the energy, which the first pass after pass 0 computes
// first and the second from what the first left. A section "@@poll" gives
// the seconds of each pass (qorlab's -d, 1 to 86400; 300 without it), so
// that the running sums of long passes are tried too, within a budget of
// simulated VM seconds a pass (below). A refusal of the input
// (QorSimInputError) ends the run quietly; a crash, a sanitizer report, any
// other exception or a hang is a finding.

#include "fuzzScratch.h"
#include "fuzzSupport.h"

#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/sim/qorSimDist.h"
#include "wyx/algo/sim/qorSimEventQueue.h"
#include "wyx/algo/sim/qorSimHost.h"
#include "wyx/algo/sim/simInputReport.h"
#include "wyx/algo/sim/simulateZynd.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

namespace {

// The passes after pass 0, and the simulated seconds of each: by default,
// and at most (qorlab's longest -d).
constexpr int kPasses = 2;
constexpr int kPollSeconds = 300;
constexpr long kMaxPollSeconds = 86400;
// A pass costs up to one load change per VM and simulated second (a period
// of 1 s), some 0.3 ms each in the checking sanitizer tree (two divisions
// of the host: the seconds before it charged, then the new loads): a pass of more
// VM seconds than this is shortened to fit, so that no input takes more
// than a few seconds. Inputs of today's 300 s passes fit with 40 VMs; one
// VM may have passes of over three hours.
constexpr long kMaxVmSecondsPerPass = 12000;
// Each load change divides a host's CPU and memory again, level by level of
// the pool tree, a step of 5 MHz or MB at a time up to a bound a pool
// (QorSimHost::MostDivvySteps): about a microsecond a step in the checking
// tree. A pass is also shortened so that its VM seconds times the steps of
// its largest host times the levels of the tree stay within this, which
// keeps an input of a host of hundreds of thousands of MHz whose VMs change
// load every second, or of a deep tree, within a few seconds too.
constexpr double kMaxVmStepSecondsPerPass = 4e6;

// The divvy steps a load change may cost: those of the largest host at each
// level of the pool tree (at least 1).
double MostDivvySteps(QorSimZynd& server)
{
   int64_t most = 1;
   for (const auto& entry : server._simHosts) {
      most = std::max(most, entry.second->MostDivvySteps());
   }
   // The pools come root first, each after its parent.
   QorSimTreeIndex index(&server);
   const std::vector<QorSimTreeIndex::PoolInfo>& pools = index.Pools();
   std::vector<int> level(pools.size(), 1);
   int levels = 1;
   for (size_t i = 0; i < pools.size(); i++) {
      for (const auto& child : pools[i].childPools) {
         level[static_cast<size_t>(child.second)] = level[i] + 1;
         levels = std::max(levels, level[i] + 1);
      }
   }
   return static_cast<double>(most) * levels;
}

const char* const kSimFiles[] = {"hosts.txt",    "resources.txt", "qoroptions.txt", "rules.txt",
                                 "simhosts.txt", "simvms.txt",    "simnets.txt"};

// Works in a scratch directory of its own (made at the first input) while
// it lives, and goes back to the fuzzer's directory after: the fuzzer reads
// its corpus by relative paths.
class ScratchDir {
public:
   ScratchDir()
   {
      static std::string dir;
      if (dir.empty()) {
         char name[] = "/tmp/qorfuzz-siminput-XXXXXX";
         if (mkdtemp(name) == nullptr) {
            QorFuzz::Fail("cannot make a scratch directory", name);
         }
         dir = name;
      }
      char cwd[4096];
      if (getcwd(cwd, sizeof cwd) == nullptr || chdir(dir.c_str()) != 0) {
         QorFuzz::Fail("cannot enter the scratch directory", dir);
      }
      _old = cwd;
   }
   ~ScratchDir()
   {
      if (chdir(_old.c_str()) != 0) {
         QorFuzz::Fail("cannot leave the scratch directory", _old);
      }
   }
   ScratchDir(const ScratchDir&) = delete;
   ScratchDir& operator=(const ScratchDir&) = delete;

private:
   std::string _old;
};

// Writes every known file: the lines of its sections (a line "@@<name>"
// starts a section of the file of that name), or nothing. Answers the poll
// interval of the "poll" section: its first number when that is one of 1 to
// kMaxPollSeconds, else kPollSeconds.
int WriteSections(const std::string& input)
{
   std::map<std::string, std::string> texts;
   for (const auto& section : QorFuzz::Sections(input)) {
      texts[section.first] += section.second;
   }
   for (const char* name : kSimFiles) {
      std::ofstream out(name, std::ios::trunc | std::ios::binary);
      out << texts[name];
   }
   const long poll = std::strtol(texts["poll"].c_str(), nullptr, 10);
   return poll >= 1 && poll <= kMaxPollSeconds ? static_cast<int>(poll) : kPollSeconds;
}

} // namespace

void QorFuzzOneInput(FILE* file)
{
   ScratchDir scratch;
   const int pollSeconds = WriteSections(QorFuzz::ReadAll(file));
   // The readers' notes of declared and refused names belong to one run
   // (see fuzzLabInput.cpp): forgotten before it and after it.
   QorSimInput::Reset();
   eventQueue.Clear();
   QorSimSeedRandom(1);
   Brakvel::Ref<QorSimZynd> server =
      Brakvel::MakeRef<QorSimZynd>("hosts.txt", "resources.txt", "qoroptions.txt", "rules.txt", 1, 3);
   dummyGlobalSpiInstance = server.GetPtr();
   Brakvel::Ref<QorRebalanceModule> module = Brakvel::MakeRef<QorRebalanceModule>(server.GetPtr());
   module->GetOptions()->SetQorDumpDir(".");
   try {
      server->RegisterQORModule(module, false);
      module->GetOptions()->SetOption("DumpSpace", "0");
      server->Init();
      // Pass 0 divides the hosts at second 0 and charges nothing; each pass
      // after it advances the clock by the poll interval and charges that
      // interval at the loads that held during it, as every pass of a run
      // begins.
      const long vms = std::max<long>(1, static_cast<long>(server->_simVms.size()));
      const long byStep = static_cast<long>(kMaxVmStepSecondsPerPass / (static_cast<double>(vms) * MostDivvySteps(*server)));
      const int seconds =
         static_cast<int>(std::min<long>({pollSeconds, std::max<long>(1, kMaxVmSecondsPerPass / vms), std::max<long>(1, byStep)}));
      server->_pollIntervalSec = seconds;
      server->RefreshDomain(true, 0);
      for (int pass = 1; pass <= kPasses; pass++) {
         server->Sleep(seconds);
         server->RefreshDomain(true, 0);
      }
   } catch (const QorSimInputError&) {
      // The input was refused, as bad input should be.
   }
   eventQueue.Clear();
   dummyGlobalSpiInstance = nullptr;
   QorSimInput::Reset();
}
