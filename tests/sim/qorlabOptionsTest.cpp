// Engine options seen from outside: each row runs qorlab on a small cluster
// at two values of one option and checks the effect that docs/options.md
// gives the option.
#include "dumpTestSupport.h"
#include "programRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

// Named, not anonymous: the sim tests are compiled as one unit.
namespace QorlabOptionsTest {

namespace fs = std::filesystem;

// Creates the file if it is not there. The text must bring its own newline, and the temporary
// stream closes at the end of the statement, so the line is on disk before qorlab starts.
void AppendLine(const fs::path& file, const std::string& text)
{
   std::ofstream(file, std::ios::app) << text;
}

// One qorlab run in its own directory, its dumps under dumps/cluster.
struct OptionRun {
   // Exit status and captured output of the run; the dumps are not held here but read from disk
   // when a check asks for them.
   QorTest::ProgramRun result;
   fs::path dir;

   std::string Dump(const std::string& name) const { return QorTest::ReadWholeFile(dir / "dumps/cluster" / name); }
   std::vector<std::string> DumpNames(const std::string& call) const
   {
      std::vector<std::string> names;
      // Throws if the run left no dump directory.
      for (const fs::directory_entry& e : fs::directory_iterator(dir / "dumps/cluster")) {
         const std::string name = e.path().filename().string();
         // The dash and the suffix around the call's name make the match exact at both ends, so a
         // call whose name merely ends alike is not taken.
         if (name.find("-" + call + ".dump") != std::string::npos) {
            names.push_back(name);
         }
      }
      // A directory is listed in no particular order. Dump names begin with the simulated time in
      // milliseconds, padded with zeros, so sorting by name sorts by time and the index follows
      // the passes.
      std::sort(names.begin(), names.end());
      return names;
   }
};

// A migration as qorlab tells it when it finishes.
struct Migration {
   std::string vm;
   std::string from;
   std::string to;
};

std::vector<Migration> FinishedMigrations(const std::string& out)
{
   // Takes only the lines of completed migrations. The captures are copied into strings, so the
   // result does not depend on the output text staying alive.
   static const std::regex kLine("finished migrating vm (\\S+) from host (\\S+) to (\\S+) completed in pass");
   std::vector<Migration> moves;
   for (std::sregex_iterator it(out.begin(), out.end(), kLine), end; it != end; ++it) {
      moves.push_back({(*it)[1], (*it)[2], (*it)[3]});
   }
   return moves;
}

// The migrations a dump's results recommend: (source id, destination id).
std::vector<std::pair<std::string, std::string>> RecommendedMigrations(const std::string& dump)
{
   // A match begins with the newline before a record and stops at a tab inside it, leaving the
   // next record's newline unread; records on consecutive lines are therefore all found.
   static const std::regex kAction("\n\\d+\tQorActionZabrix\t\\d+\t(\\d+)\t(\\d+)\t");
   // Only the part from the results on is searched, so records of the same form in the dump's
   // input are not counted as recommendations.
   const size_t results = dump.find("\nResults\t");
   std::vector<std::pair<std::string, std::string>> moves;
   if (results == std::string::npos) {
      return moves;
   }
   // The regex iterators point into this string, so it must be a named local and not a temporary.
   const std::string tail = dump.substr(results);
   for (std::sregex_iterator it(tail.begin(), tail.end(), kAction), end; it != end; ++it) {
      moves.emplace_back((*it)[1], (*it)[2]);
   }
   return moves;
}

// The most moves (off and onto together) that one host takes in the list.
int MostMovesOfOneHost(const std::vector<std::pair<std::string, std::string>>& moves)
{
   std::map<std::string, int> perHost;
   int most = 0;
   for (const auto& move : moves) {
      // A move counts once for its source and once for its destination. With h1 to h2 and h1 to
      // h3, h1 has 2 and the others 1 each. Counts only grow, so the largest value seen on the way
      // is the final one; an empty list gives 0.
      most = std::max({most, ++perHost[move.first], ++perHost[move.second]});
   }
   return most;
}

// The value of the module's network-aware flag in a dump's module record.
std::string NetworkAwareFlag(const std::string& dump)
{
   const size_t at = dump.find("\nQorModule\t");
   // The searched text is 11 characters long with its newline and tab, so the flag is the single
   // character after it. A dump without the record gives "none", which matches neither "0" nor "1"
   // and fails the comparison.
   return at == std::string::npos ? "none" : dump.substr(at + 11, 1);
}

size_t Count(const std::vector<Migration>& moves, const std::function<bool(const Migration&)>& which)
{
   return static_cast<size_t>(std::count_if(moves.begin(), moves.end(), which));
}

// A simulated VM: its host, vCPUs, constant CPU load per vCPU in MHz and,
// unless it is negative, constant network load in Mbps.
struct SimVm {
   std::string name;
   std::string host;
   int vcpus;
   int mhz;
   int mbps;
};

// A cluster of `hosts` hosts h1, h2, ... of 4 CPUs of 2000 MHz, 16 GB and
// one NIC of 1000 Mbps each, running the VMs, with no rules or options.
void WriteCluster(const fs::path& d, int hosts, const std::vector<SimVm>& vms)
{
   // Output streams do not create directories, so this has to come before the first file is
   // opened.
   fs::create_directories(d);
   std::ofstream hostNames(d / "hosts.txt");
   std::ofstream simHosts(d / "simhosts.txt");
   for (int i = 1; i <= hosts; i++) {
      hostNames << "h" << i << "\n";
      simHosts << "h" << i << " 2000 16384 4 100 1 60 60 1 1000\n";
   }
   std::ofstream resources(d / "resources.txt");
   std::ofstream simVms(d / "simvms.txt");
   for (const SimVm& vm : vms) {
      resources << "vm " << vm.name << " user 1000 0 unlimited 10240 0 unlimited [ - ]\n";
      simVms << vm.name << " " << vm.vcpus << " 1024 constant " << vm.mhz
             << " 0 constant 300 0 10 20 constant 512 0 constant 300 0 0 " << vm.host << " allHosts";
      // The network columns are the last ones on the line and may be missing. A load of 0 still
      // writes them; only a negative one leaves them out.
      if (vm.mbps >= 0) {
         simVms << " constant " << vm.mbps << " 0 constant 300 0";
      }
      simVms << "\n";
   }
   // These three start out empty. Opening them here truncates them, so lines for rules and options
   // must be appended after this function has returned.
   std::ofstream(d / "simnets.txt").close();
   std::ofstream(d / "rules.txt").close();
   std::ofstream(d / "qoroptions.txt").close();
}

// h1 runs four VMs that want 14400 MHz of its 8000 and send a little; h2 is
// all but idle, but one VM there sends 950 Mbps (95 % of its NIC, above the
// saturation threshold of 80 %); h3 runs one VM of 2000 MHz.
void NetworkCluster(const fs::path& d)
{
   // By CPU alone h2 is the more inviting target, with 100 MHz in use against 2000 on h3. That
   // makes its busy NIC what the network-aware run has to respect.
   WriteCluster(d, 3,
                {{"a1", "h1", 2, 1800, 5},
                 {"a2", "h1", 2, 1800, 5},
                 {"a3", "h1", 2, 1800, 5},
                 {"a4", "h1", 2, 1800, 5},
                 {"net1", "h2", 1, 100, 950},
                 {"b1", "h3", 2, 1000, 5}});
}

// Eighteen VMs of 1000 MHz on h1, h2 and h3 empty: balanced after twelve
// moves off h1.
void CrowdedHostCluster(const fs::path& d)
{
   // Balance means 6000 MHz, six VMs, on each host. The twelve moves this takes off h1 are more
   // than the budget of 8 that the MaxMovesPerHost row sets, so the budget is really reached.
   std::vector<SimVm> vms;
   for (int i = 1; i <= 18; i++) {
      vms.push_back({"v" + std::to_string(i), "h1", 1, 1000, -1});
   }
   WriteCluster(d, 3, vms);
}

// Six VMs of 3000 MHz on h1 (18000 MHz of its 8000), two idle VMs on h2,
// none on h3.
void VmCountCluster(const fs::path& d)
{
   // With a limit of two VMs a host, h2 is full from the start and h3 has room for two, so h1 is
   // left with four VMs wanting 12000 MHz.
   std::vector<SimVm> vms;
   for (int i = 1; i <= 6; i++) {
      vms.push_back({"v" + std::to_string(i), "h1", 2, 1500, -1});
   }
   vms.push_back({"i1", "h2", 1, 10, -1});
   vms.push_back({"i2", "h2", 1, 10, -1});
   WriteCluster(d, 3, vms);
}

// x1 on h1 and x2 on h2 may not share a host; h1 goes down in pass 1.
void AntiAffineHostGoingDownCluster(const fs::path& d)
{
   // With two hosts only, the one place x1 could go is where x2 runs, so the rule and the
   // evacuation of h1 contradict each other.
   WriteCluster(d, 2, {{"x1", "h1", 1, 500, -1}, {"x2", "h2", 1, 500, -1}});
   AppendLine(d / "rules.txt", "antiaffin x1 x2\nhostStateChange h1 1 2\n");
}

void StorageExample(const fs::path& d)
{
   fs::copy(QOR_STORAGE_EXAMPLE_DIR, d, fs::copy_options::recursive);
}

// The lines that tell a host's state and VMs at the end of each pass.
std::vector<std::string> HostStates(const std::string& out, const std::string& host)
{
   // The host name goes into the pattern as it is, so it must hold no characters special to a
   // regex. The blanks after it keep host1 from matching host10.
   const std::regex line("host " + host + "  state:\\S+  vms:\\d+");
   std::vector<std::string> states;
   for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
      states.push_back(it->str());
   }
   return states;
}

// The number of recommendations in a dump's results.
size_t RecommendationCount(const std::string& dump)
{
   size_t count = 0;
   // The first hit is the header of the results, and each later one is a recommendation. The
   // header is taken off again at the end: a header with two recommendations counts 3 and returns
   // 2. The dump must have a results section.
   for (size_t at = dump.find("\nResults\t"); at != std::string::npos;
        at = dump.find("\nQorRecommendation\t", at + 1)) {
      count++;
   }
   return count - 1;
}

void ExampleCluster(const fs::path& d)
{
   fs::copy(QOR_EXAMPLE_DIR, d, fs::copy_options::recursive);
}

// The example cluster with its placement of pass 2 dumped.
void ExampleClusterDumpingPlacements(const fs::path& d)
{
   ExampleCluster(d);
   // Has to follow the copy: copying over a file that already exists is an error without an
   // overwrite option.
   AppendLine(d / "qoroptions.txt", "QordumpMapVm = 1\n");
}

// One option at two values. The cluster function fills the run's directory first, then the line is
// added to the named file, then qorlab runs, and after both runs the check compares them.
struct Row {
   const char* what;
   std::function<void(const fs::path&)> cluster;
   // Written into qoroptions.txt or rules.txt with each value put for %s.
   const char* file;
   // Must hold one %s and end with a newline.
   const char* line;
   // The order matters: the run with the first value is the check's first argument, whatever names
   // the lambda gives its parameters.
   const char* values[2];
   const char* args;
   std::function<void(const OptionRun& first, const OptionRun& second)> check;
};

TEST(QorlabOptions, EachOptionDoesWhatItsReferenceSays)
{
   // The returned predicate keeps the pointer and not a copy of the name, which is fine for the
   // string literals passed here.
   const auto movesOnto = [](const char* host) {
      return [host](const Migration& m) { return m.to == host; };
   };
   const std::vector<Row> rows = {
      {"NetworkAwareWyx: with it on, no VM that sends traffic moves onto the saturated host h2; off, VMs do, and "
       "each dump records the flag the engine used",
       NetworkCluster, "qoroptions.txt", "NetworkAwareWyx = %s\n", {"1", "0"}, "-n 3 -r 1",
       [&](const OptionRun& on, const OptionRun& off) {
          const std::vector<Migration> onMoves = FinishedMigrations(on.result.out);
          const std::vector<Migration> offMoves = FinishedMigrations(off.result.out);
          // Shows that VMs did leave h1, so that the absence of moves onto h2 below is a choice of
          // destination and not a lack of balancing.
          EXPECT_GT(Count(onMoves, movesOnto("h3")), 0u) << on.result.out;
          EXPECT_EQ(Count(onMoves, movesOnto("h2")), 0u) << on.result.out;
          EXPECT_GT(Count(offMoves, movesOnto("h2")), 0u) << off.result.out;
          for (const OptionRun* run : {&on, &off}) {
             for (const std::string& name : run->DumpNames("proposeNonResActions")) {
                EXPECT_EQ(NetworkAwareFlag(run->Dump(name)), run == &on ? "1" : "0") << name;
             }
          }
       }},
      {"NetworkAwareWyx set by a setadvoption rule from pass 2 on: the dumps from then on record it",
       NetworkCluster, "rules.txt", "setadvoption NetworkAwareWyx 2 %s\n", {"1", "0"}, "-n 3 -r 1",
       [](const OptionRun& on, const OptionRun& off) {
          for (const OptionRun* run : {&on, &off}) {
             const std::vector<std::string> names = run->DumpNames("proposeNonResActions");
             // One dump for each of the three passes, in order of time. The lookups by index below
             // depend on this count, and a failed assertion leaves only this lambda.
             ASSERT_EQ(names.size(), 3u);
             // Pass 1 runs at time 0, pass 2 at 300 s.
             EXPECT_EQ(NetworkAwareFlag(run->Dump(names[0])), "1");
             // The rule takes effect in the pass it names, so the second dump already shows the
             // new value; the first showed 1 in both runs, before the rule applied.
             EXPECT_EQ(NetworkAwareFlag(run->Dump(names[1])), run == &on ? "1" : "0");
             EXPECT_EQ(NetworkAwareFlag(run->Dump(names[2])), run == &on ? "1" : "0");
          }
       }},
      {"MaxMovesPerHost: -8 is a budget of 8 moves a host, whatever the migrations take; 0 is no limit",
       CrowdedHostCluster, "qoroptions.txt", "MaxMovesPerHost = %s\n", {"-8", "0"}, "-n 1 -r 5",
       [](const OptionRun& budget, const OptionRun& unlimited) {
          // Looks at what was recommended in the first pass, at time 0, and not at finished
          // migrations, so the time that migrations take plays no part.
          const auto firstPass = [](const OptionRun& run) {
             return RecommendedMigrations(run.Dump("0000000000-proposeNonResActions.dump"));
          };
          // All the moves leave h1, so h1 is the host that meets the budget; exactly 8 shows that
          // it is spent in full and not exceeded.
          EXPECT_EQ(MostMovesOfOneHost(firstPass(budget)), 8);
          EXPECT_GT(MostMovesOfOneHost(firstPass(unlimited)), 8);
       }},
      {"LimitVMsPerOZKHost: at 2, no VM moves onto h2, which runs two, and h1 keeps four although it is "
       "overloaded; at 0, VMs move onto h2",
       VmCountCluster, "qoroptions.txt", "LimitVMsPerOZKHost = %s\n", {"2", "0"}, "-n 3 -r 5",
       [&](const OptionRun& limited, const OptionRun& unlimited) {
          const std::vector<Migration> moves = FinishedMigrations(limited.result.out);
          EXPECT_EQ(Count(moves, movesOnto("h2")), 0u) << limited.result.out;
          // Two moves onto h3 and two in all: h3 stops at the limit, and four of the six VMs stay
          // on h1.
          EXPECT_EQ(Count(moves, movesOnto("h3")), 2u) << limited.result.out;
          EXPECT_EQ(moves.size(), 2u) << limited.result.out;
          EXPECT_GT(Count(FinishedMigrations(unlimited.result.out), movesOnto("h2")), 0u) << unlimited.result.out;
       }},
      {"CheckPairwiseImbalance: off, balancing starts for an imbalanced cluster only and makes fewer moves",
       ExampleCluster, "qoroptions.txt", "CheckPairwiseImbalance = %s\n", {"1", "0"}, "-n 6 -r 42",
       [](const OptionRun& on, const OptionRun& off) {
          EXPECT_GT(FinishedMigrations(on.result.out).size(), FinishedMigrations(off.result.out).size());
       }},
      {"EnableMinimalDumping: a mapVm dump leaves out the hosts, the pools and the statistics",
       ExampleClusterDumpingPlacements, "qoroptions.txt", "EnableMinimalDumping = %s\n", {"0", "1"}, "-n 2 -r 5",
       [](const OptionRun& full, const OptionRun& minimal) {
          // Pass 2 runs at 300 s, which is 300000 ms in the dump's name.
          const std::string fullDump = full.Dump("0000300000-mapVm.dump");
          const std::string minimalDump = minimal.Dump("0000300000-mapVm.dump");
          for (const char* section : {"\nQorDomainConfig::_hosts\t4\n", "\nQorDomainConfig::_groups\t",
                                      "\nQorDomainStats\t"}) {
             EXPECT_NE(fullDump.find(section), std::string::npos) << section;
             EXPECT_EQ(minimalDump.find(section), std::string::npos) << section;
          }
          // The minimal dump goes straight from its banner to the VMs, with no section in between;
          // the results still follow them.
          EXPECT_NE(minimalDump.find("\n ------Minimal Dump: Powering on VMs ------ \nQorDomainConfig::_vms\t13\n"),
                    std::string::npos);
          EXPECT_NE(minimalDump.find("\nResults\t0\t"), std::string::npos);
          // Only the placement's dump is minimal.
          const std::string balancing = minimal.Dump("0000300000-proposeNonResActions.dump");
          EXPECT_NE(balancing.find("\nQorDomainConfig::_hosts\t4\n"), std::string::npos);
          EXPECT_NE(balancing.find("\nQorDomainStats\t"), std::string::npos);
       }},
      {"IgnoreAffinityRulesForMaintenance acts on storage only: a host going down keeps the VM that an "
       "anti-affinity rule holds there, on or off",
       AntiAffineHostGoingDownCluster, "qoroptions.txt", "IgnoreAffinityRulesForMaintenance = %s\n", {"0", "1"},
       "-n 2 -r 5",
       [](const OptionRun& off, const OptionRun& on) {
          for (const OptionRun* run : {&off, &on}) {
             // Neither value lets x1 leave h1. The run reports a rule violation for its only
             // possible destination instead of moving it.
             EXPECT_TRUE(FinishedMigrations(run->result.out).empty()) << run->result.out;
             EXPECT_NE(
                run->result.out.find("QorFault: reason hostMaint, vm x1, host h2, fault kox.fault.RuleViolation"),
                std::string::npos);
          }
       }},
      {"PokInitPlacement (storage): a disk placement proposes one datastore, not several",
       StorageExample, "qoroptions.txt", "PokInitPlacement = %s\n", {"0", "1"}, "-o -n 3 -r 5",
       [](const OptionRun& off, const OptionRun& on) {
          // The names come from one run and serve for both: with the same seed and passes, the
          // disk is placed at the same simulated time.
          const std::vector<std::string> names = on.DumpNames("sioMapVm");
          ASSERT_EQ(names.size(), 1u);
          EXPECT_EQ(RecommendationCount(off.Dump(names[0])), 2u);
          EXPECT_EQ(RecommendationCount(on.Dump(names[0])), 1u);
       }},
      {"MaxVcpusPerClusterPct counts the spare VMs and holds back a VM being powered on, not a VM that moves: "
       "36 vCPUs of the 24 cores are allowed at 150 %, 35 at 146 %, and 35 are in use with the spare VMs; host4, "
       "going down in pass 3, is emptied at both, while late1 is placed at 150 % only",
       ExampleCluster, "qoroptions.txt", "MaxVcpusPerClusterPct = %s\n", {"150", "146"}, "-n 5 -r 1",
       [](const OptionRun& allowed, const OptionRun& refused) {
          for (const OptionRun* run : {&allowed, &refused}) {
             EXPECT_EQ(run->result.out.find("QorFault: reason hostMaint"), std::string::npos) << run->result.out;
             const std::vector<std::string> host4 = HostStates(run->result.out, "host4");
             // Five passes give six lines. The size is asserted first because the lines below read
             // by index and from the end.
             ASSERT_EQ(host4.size(), 6u);
             EXPECT_EQ(host4[3], "host host4  state:goingdown  vms:3");
             EXPECT_EQ(host4.back(), "host host4  state:disconnected  vms:0");
          }
          // 146 % of 24 cores is 35.04, cut to 35, and 35 are already in use, so any vCPU more is
          // refused. The fault names that limit.
          const std::string late1 = "QorFault: reason powerOnVm, vm late1, host host2, fault "
                                    "kox.fault.NumVirtualCpusExceedsLimit maxSupportedVcpus=35";
          EXPECT_NE(refused.result.out.find(late1), std::string::npos);
          // Searches without a host name, so a fault for late1 on any host would fail the check.
          EXPECT_EQ(allowed.result.out.find("QorFault: reason powerOnVm, vm late1"), std::string::npos);
       }},
      {"MaxClusterMemOvercommitPct: at 0 % the cluster's 98304 MB allow the 82090 MB configured, and host4, going "
       "down in pass 3, is emptied as without a limit: the VMs that leave it add nothing",
       ExampleCluster, "qoroptions.txt", "MaxClusterMemOvercommitPct = %s\n", {"0", "-1"}, "-n 5 -r 1",
       [](const OptionRun& limited, const OptionRun& unlimited) {
          EXPECT_EQ(limited.result.out.find("Check memory overcommit"), std::string::npos) << limited.result.out;
          EXPECT_EQ(limited.result.out.find("QorFault: reason hostMaint"), std::string::npos);
          const std::vector<std::string> host4 = HostStates(limited.result.out, "host4");
          // Compares the whole course of host4, pass by pass, so a slower evacuation under the
          // limit would show as well as a missing one.
          EXPECT_EQ(host4, HostStates(unlimited.result.out, "host4"));
          ASSERT_FALSE(host4.empty());
          EXPECT_EQ(host4.back(), "host host4  state:disconnected  vms:0");
       }},
   };
   for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      QorTest::TempDir tmp;
      OptionRun runs[2];
      for (int i = 0; i < 2; i++) {
         // Each value gets a directory of its own, so that the second run's dumps and logs do not
         // mix with the first's.
         runs[i].dir = fs::path(tmp.Path()) / ("run" + std::to_string(i));
         row.cluster(runs[i].dir);
         std::string line = row.line;
         // Replaces the two characters of the placeholder; the value may be of any length.
         line.replace(line.find("%s"), 2, row.values[i]);
         AppendLine(runs[i].dir / row.file, line);
         // The dump directory is relative to the run's working directory, which is where
         // OptionRun::Dump looks for it.
         runs[i].result = QorTest::RunCommand(std::string("'" QORLAB_PATH "' -D dumps ") + row.args,
                                              runs[i].dir.string(), (runs[i].dir / "out.log").string(),
                                              (runs[i].dir / "err.log").string());
         // Without a clean exit the output proves nothing about the option. The failure ends the
         // whole test, so later rows are not run.
         ASSERT_EQ(runs[i].result.status, 0) << row.values[i] << "\n" << runs[i].result.err;
      }
      // The check reads dumps from disk, so it has to run while the temporary directory is still
      // in scope.
      row.check(runs[0], runs[1]);
   }
}

} // namespace QorlabOptionsTest
