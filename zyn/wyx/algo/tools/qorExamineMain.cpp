// qorexamine: reads one dump of an engine call and either prints the
// resource tables of all VMs, or searches the what-if changes that would
// give one VM a required CPU or memory entitlement (greedy, automatic or
// fair), then prints the faults the diagnosis recorded.
//
//    qorexamine <dump_file_name> [options]     (-h lists the options)
//
// The log file "qoroutput.txt" is created in the working directory only once
// the dump is accepted: a refused run leaves nothing behind.

#include "brakvel/log.h"
#include "brakvel/system.h"
#include "featureStateSwitch/featureState.h"
#include "nurvo/staticTypes.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/engine/qorSpareVms.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/tools/qorExamineCheck.h"
#include "wyx/algo/tools/qorExamineDiagnose.h"

#include <boost/program_options.hpp>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

namespace po = boost::program_options;

namespace {

// The command line, with its defaults. The numbers are taken as written and
// read by CheckRanges, so that a value that is no number of its option's
// kind is refused with the option's range, as one outside the range is;
// the whole numbers are read in 64 bits, so that a value past the int
// range is refused like any other value outside it.
struct Settings {
   std::string dumpFile;
   int64_t vmId = -1;
   int64_t requested[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
   float degraded = 20.0f;
   int64_t sharesGranularity = 100;
   int64_t reservationsGranularity = 5;
   int64_t terminate = 100;
   std::string disallowed;
   // The numbers as written, by the option's long name.
   std::map<std::string, std::string> written;
};

void BuildOptions(Settings& s, po::options_description& visible, po::options_description& hidden)
{
   visible.add_options()
      ("help,h", "this help message")
      ("auto,a", "Auto mode  - QorExamine will pick top distressed VM\n"
                 "NOTE: -v, -m, -c options and -a option are mutually exclusive")
      ("vmid,v", po::value<std::string>(&s.written["vmid"]), "VM ID to adjust")
      ("mem,m", po::value<std::string>(&s.written["mem"]), "required memory entitlement")
      ("cpu,c", po::value<std::string>(&s.written["cpu"]), "required CPU entitlement")
      ("degraded,e", po::value<std::string>(&s.written["degraded"]), "degraded distress value tolerated by target VM")
      ("shares,g", po::value<std::string>(&s.written["shares"]),
       "shares granularity - the minimum number of shares to be allotted to a node")
      ("reservations,r", po::value<std::string>(&s.written["reservations"]),
       "reservations granularity - the number of reservations' values to try between 0 and limit")
      ("terminate,t", po::value<std::string>(&s.written["terminate"]),
       "Number of iterations/configurations that the sensitivity fine-grained search method evaluates before "
       "termination")
      ("static,s", "adjust static entitlement. default is dynamic")
      ("fair,f", "fairly assign new resource settings. default is the greedyapproach")
      ("ses", "do an exhaustive search of all possible shares configurations")
      ("res", "do an exhaustive search of all possible reservations configurations")
      ("sens", "do a sensitivity based search; coarse SES followed by sensitivity based res-ses")
      ("adapt", "do an adaptive sampling based search; coarse SES followed by adaptive fine res-ses")
      ("disallowed,d", po::value<std::string>(&s.disallowed),
       "disallowed actions string\n\n possible disallowed actions are :\n      l increase limit\n      s increase "
       "size\n      h increase shares\n      r increase resevarion\n      o decrease others resevarion\n      c "
       "increase resource pool capacity\n      t decrease migration threshold\n");
   hidden.add_options()("input-file", po::value<std::string>(&s.dumpFile), "dump file");
}

// How the user wrote each option given on the command line, by its long
// name: "-e" for -e (or -e5, or a flag grouped as in -sa), "--degraded"
// for --degraded (or an abbreviation of it), so that a refusal names the
// option as it was typed.
class WrittenNames {
public:
   WrittenNames(const po::parsed_options& parsed, const po::options_description& visible)
   {
      for (const po::option& o : parsed.options) {
         const po::option_description* d = visible.find_nothrow(o.string_key, false);
         if (d == nullptr) {
            continue; // the dump file
         }
         // A flag grouped with others keeps no token of its own.
         const bool longForm = !o.original_tokens.empty() && o.original_tokens.front().compare(0, 2, "--") == 0;
         _names[o.string_key] = d->canonical_display_name(longForm ? po::command_line_style::allow_long
                                                                   : po::command_line_style::allow_dash_for_short);
      }
   }
   // How the option of an error that the parser threw before any option
   // was kept (a value missing at the end of the line) was written: the
   // last word of the line that names it, "-e" (or a group of flags ending
   // with it, "-se"), or "--degraded" (or an abbreviation of it).
   WrittenNames(int argc, char** argv, const po::options_description& visible, const std::string& longName)
   {
      const po::option_description* d = visible.find_nothrow(longName, false);
      if (d == nullptr) {
         return;
      }
      const std::string shortName = d->canonical_display_name(po::command_line_style::allow_dash_for_short);
      for (int i = 1; i < argc; i++) {
         const std::string word = argv[i];
         if (word.size() > 2 && word.compare(0, 2, "--") == 0 &&
             longName.compare(0, word.size() - 2, word, 2, std::string::npos) == 0) {
            _names[longName] = "--" + longName;
         } else if (shortName.size() == 2 && word.size() >= 2 && word[0] == '-' && word[1] != '-' &&
                    word.back() == shortName[1]) {
            _names[longName] = shortName;
         }
      }
   }
   // The option as written, its long form when it was not given.
   std::string operator()(const std::string& name) const
   {
      const auto found = _names.find(name);
      return found != _names.end() ? found->second : "--" + name;
   }

private:
   std::map<std::string, std::string> _names;
};

// Refuses every whole-number argument given outside its range, naming the
// option as written, the value and the range:
// - a VM id and the required entitlements (MHz, MB) fill the model's 32-bit
//   fields, so any value from 0 to 2^31 - 1 (the searches compute with them
//   in 64 bits or saturate);
// - the shares step divides the kQorSharesTotal shares of a pool: 1 to the
//   total, 2 at least with --adapt, whose fine search halves it;
// - the reservation values per node and the configurations of the
//   sensitivity search: no search walks more than
//   kQorMaxSearchConfigurations configurations, so more values than that
//   leave nothing to run (the reservation values need two, 0 and the limit).
// A whole number in decimal, with an optional sign; a value past the 64-bit
// range becomes its nearest bound (outside every range). False for any other
// text ("abc", "1.5", "0x10", "").
bool ReadWholeNumber(const std::string& text, int64_t& value)
{
   size_t p = 0;
   const bool negative = !text.empty() && text[0] == '-';
   if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
      p++;
   }
   if (p >= text.size()) {
      return false;
   }
   int64_t v = 0;
   for (; p < text.size(); p++) {
      if (text[p] < '0' || text[p] > '9') {
         return false;
      }
      const int digit = text[p] - '0';
      v = v > (INT64_MAX - digit) / 10 ? INT64_MAX : v * 10 + digit;
   }
   value = negative ? -v : v;
   return true;
}

// A real number of strtof's forms that is the whole text ("20", "12.5").
bool ReadReal(const std::string& text, float& value)
{
   if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) != 0) {
      return false;
   }
   char* end = nullptr;
   value = std::strtof(text.c_str(), &end);
   return end == text.c_str() + text.size();
}

void CheckRanges(Settings& s, const po::variables_map& vm, const WrittenNames& written)
{
   const bool adapt = vm.count("fair") && vm.count("adapt");
   const int64_t maxConfigurations = static_cast<int64_t>(kQorMaxSearchConfigurations);
   const struct {
      const char* name;
      int64_t* value;
      int64_t min;
      int64_t max;
      const char* note;
   } ranges[] = {
      {"vmid", &s.vmId, 0, INT_MAX, ""},
      {"mem", &s.requested[QOR_RESOURCE_MEM], 0, INT_MAX, ""},
      {"cpu", &s.requested[QOR_RESOURCE_CPU], 0, INT_MAX, ""},
      {"shares", &s.sharesGranularity, adapt ? 2 : 1, kQorSharesTotal, adapt ? " with --adapt" : ""},
      {"reservations", &s.reservationsGranularity, 2, maxConfigurations, ""},
      {"terminate", &s.terminate, 0, maxConfigurations, ""},
   };
   for (const auto& r : ranges) {
      if (!vm.count(r.name)) {
         continue;
      }
      const std::string& text = s.written[r.name];
      if (!ReadWholeNumber(text, *r.value) || *r.value < r.min || *r.value > r.max) {
         throw std::runtime_error("the argument ('" + text + "') for option '" + written(r.name) +
                                  "' must be a whole number from " + std::to_string(r.min) + " to " +
                                  std::to_string(r.max) + r.note);
      }
   }
   // The tolerated distress is a percentage (NaN or infinity would pass
   // every comparison the search makes, or none).
   if (vm.count("degraded")) {
      const std::string& text = s.written["degraded"];
      if (!ReadReal(text, s.degraded) || !(s.degraded >= 0.0f && s.degraded <= 100.0f)) {
         throw std::runtime_error("the argument ('" + text + "') for option '" + written("degraded") +
                                  "' must be a number from 0 to 100");
      }
   }
}

// The options of `names` given on the command line, as written: "'-g', '-r'".
std::string GivenOptions(const po::variables_map& vm, const WrittenNames& written,
                         std::initializer_list<const char*> names)
{
   std::string given;
   for (const char* name : names) {
      if (vm.count(name)) {
         given += (given.empty() ? "'" : ", '") + written(name) + "'";
      }
   }
   return given;
}

// Refuses the options that would be dropped without a word:
// - the automatic diagnosis picks its VM and runs the greedy steps, so it
//   takes no VM, no requirement and none of the fair search's settings;
// - the summary of all VMs (no requirement and no -a) takes neither -s nor
//   -d;
// - the fair search's settings need the fair diagnosis;
// - the fair diagnosis runs only the searches asked for, so it needs one,
//   and a requirement to search for.
void CheckCombinations(const po::variables_map& vm, const WrittenNames& written)
{
   if (vm.count("auto")) {
      const std::string others = GivenOptions(vm, written,
                                              {"vmid", "mem", "cpu", "degraded", "shares", "reservations",
                                               "terminate", "fair", "ses", "res", "sens", "adapt"});
      if (!others.empty()) {
         throw std::runtime_error("option '" + written("auto") + "' cannot be used with " + others +
                                  ": it picks the VM itself and runs the greedy diagnosis");
      }
   }
   if (!vm.count("auto") && !vm.count("cpu") && !vm.count("mem")) {
      const std::string settings = GivenOptions(vm, written, {"static", "disallowed"});
      if (!settings.empty()) {
         const bool one = settings.find(',') == std::string::npos;
         throw std::runtime_error(std::string(one ? "option " : "options ") + settings +
                                  " cannot be used without '-c', '-m' or '-a': the summary of all VMs changes "
                                  "nothing");
      }
   }
   if (!vm.count("fair")) {
      const std::string settings = GivenOptions(
         vm, written, {"ses", "res", "sens", "adapt", "degraded", "shares", "reservations", "terminate"});
      if (!settings.empty()) {
         const bool one = settings.find(',') == std::string::npos;
         throw std::runtime_error(std::string(one ? "option " : "options ") + settings +
                                  " cannot be used without '-f': " + (one ? "it sets" : "they set") +
                                  " the fair diagnosis");
      }
      return;
   }
   if (!vm.count("ses") && !vm.count("res") && !vm.count("sens") && !vm.count("adapt")) {
      throw std::runtime_error("option '" + written("fair") +
                               "' needs a search: '--ses', '--res', '--sens' or '--adapt'");
   }
   if (!vm.count("cpu") && !vm.count("mem")) {
      throw std::runtime_error("option '" + written("fair") + "' needs a requirement to search for: '-c' or '-m'");
   }
}

std::string TableText(const po::options_description& visible)
{
   std::ostringstream text;
   text << visible;
   return text.str();
}

QorDisallowedSet ParseDisallowed(const std::string& letters)
{
   QorDisallowedSet set;
   for (const char c : letters) {
      switch (c) {
      case 'l': set.insert(DIAG_INC_LIMIT); break;
      case 's': set.insert(DIAG_INC_SIZE); break;
      case 'h': set.insert(DIAG_INC_SHARES); break;
      case 'r': set.insert(DIAG_INC_RESERVATION); break;
      case 'o': set.insert(DIAG_DEC_OTHERS_RESERVATION); break;
      case 'c': set.insert(DIAG_INC_CLUSTER_CAPACITY); break;
      case 't': set.insert(DIAG_DEC_MIG_THRESH); break;
      default: break; // other letters name no action
      }
   }
   return set;
}

} // namespace

int main(int argc, char** argv)
{
   Settings s;
   po::options_description visible("Usage qorexamine <dump_file_name> [options]", po::options_description::m_default_line_length,
                                   po::options_description::m_default_line_length / 2);
   po::options_description hidden("Hidden options");
   BuildOptions(s, visible, hidden);
   po::options_description all;
   all.add(visible).add(hidden);
   po::positional_options_description positional;
   positional.add("input-file", -1);
   po::variables_map vm;
   try {
      po::parsed_options parsed(&all);
      try {
         parsed = po::command_line_parser(argc, argv).options(all).positional(positional).run();
      } catch (const po::error_with_option_name& e) {
         // An option without its value: the library names it by its long
         // name; the refusal names it as written.
         std::string message = e.what();
         const std::string option = e.get_option_name();
         const std::string quoted = "'" + option + "'";
         const size_t at = message.find(quoted);
         if (at != std::string::npos && option.compare(0, 2, "--") == 0) {
            const WrittenNames asTyped(argc, argv, visible, option.substr(2));
            message.replace(at, quoted.size(), "'" + asTyped(option.substr(2)) + "'");
         }
         throw std::runtime_error(message);
      }
      const WrittenNames written(parsed, visible);
      try {
         po::store(parsed, vm);
      } catch (const po::error_with_option_name& e) {
         // An option given twice: named as written, as above.
         std::string message = e.what();
         const std::string quoted = "'" + e.get_option_name() + "'";
         const size_t at = message.find(quoted);
         if (at != std::string::npos && quoted.compare(0, 3, "'--") == 0) {
            message.replace(at, quoted.size(), "'" + written(e.get_option_name().substr(2)) + "'");
         }
         throw std::runtime_error(message);
      }
      po::notify(vm);
      CheckRanges(s, vm, written);
      CheckCombinations(vm, written);
   } catch (const std::exception& e) {
      std::cerr << e.what() << "\n\n" << TableText(visible);
      return -1;
   }
   if (vm.count("help")) {
      std::cout << TableText(visible);
      return 0;
   }
   if (s.dumpFile.empty()) {
      std::cout << TableText(visible);
      return -1;
   }
   const bool autoMode = vm.count("auto") != 0;
   const bool memGiven = vm.count("mem") != 0;
   const bool cpuGiven = vm.count("cpu") != 0;
   if ((memGiven || cpuGiven) && !autoMode && s.vmId == -1) {
      std::cerr << "vm id is required to make resource adjustments\n\n";
      return -1;
   }

   Brakvel::Service::InitApp();
   // The dump's object references name their types through the registry.
   Nurvo::InitializeStaticTypes();
   Brakvel::Service::GetDefaultLogger()->SetLevel(Brakvel::Service::Logger::info);
   WyxCreateLoggers();
   FeatureState_Init();

   const QorDisallowedSet disallowed = ParseDisallowed(s.disallowed);
   // Every whole number is within the int range now (CheckRanges).
   int requested[QOR_RESOURCE_NUM];
   for (int r = 0; r < QOR_RESOURCE_NUM; ++r) {
      requested[r] = static_cast<int>(s.requested[r]);
   }
   int vmId = static_cast<int>(s.vmId);

   int64_t pos = -1;
   Brakvel::Ref<QorModule> module;
   Brakvel::Ref<QorDomainConfig> config;
   Brakvel::Ref<QorDomainStats> stats;
   Brakvel::Ref<QorSpi> spi;
   QorModule::ReconstructDomain(s.dumpFile, pos, module, config, stats, spi);
   if (pos < 0 || !module) {
      DiagnoseMsg(QorLevel::error, "QorExamine: dump file %s could not be read", s.dumpFile.c_str());
      Brakvel::System::QuickExit(-1);
   }
   QorRebalanceModule* rebalance = dynamic_cast<QorRebalanceModule*>(module.GetPtr());
   if (rebalance == nullptr) {
      DiagnoseMsg(QorLevel::error, "QorExamine: dump file %s holds a %s module, not the balancing module",
                  s.dumpFile.c_str(), module->GetClassKey().c_str());
      Brakvel::System::QuickExit(-1);
   }
   QorDiagnoseModule diagnose(*rebalance);
   // Change lines start from the settings as the dump holds them; each
   // answer is checked with the engine on a fresh rebuild of the dump.
   diagnose.KeepUserSettings(*config);
   const QorExamineCheck check(s.dumpFile, *config);
   diagnose.SetCheck(&check);
   if (cpuGiven) {
      diagnose.SetGiven(QOR_RESOURCE_CPU);
   }
   if (memGiven) {
      diagnose.SetGiven(QOR_RESOURCE_MEM);
   }

   const bool summary = !autoMode && !memGiven && !cpuGiven;
   if (summary && vm.count("vmid")) {
      // The summary mode takes no VM: a user who meant to diagnose it left
      // out the requirement.
      std::cerr << "VM id " << s.vmId << " is ignored without '-c' or '-m': the summary of all VMs follows\n";
   }
   QorVm* target = nullptr;
   if (!summary && !autoMode) {
      const Brakvel::Ref<QorVm> found = config->FindVmWithId(static_cast<QorId>(s.vmId));
      if (!found) {
         DiagnoseMsg(QorLevel::error, "QorExamine: VM id %d not found in dump %s", vmId, s.dumpFile.c_str());
         Brakvel::System::QuickExit(-1);
      }
      target = found.GetPtr();
   }

   // The input is accepted: from here on the run has its log file.
   Dummy_LogInit("qoroutput.txt", ZYNLOG_LEVEL_INFO);

   if (summary) {
      Brakvel::Ref<QorRebalanceAlgorithm> algo = diagnose.CheckAndCreateSnapshot(config.GetPtr(), stats.GetPtr());
      if (!algo) {
         Brakvel::System::QuickExit(-1);
      }
      diagnose.PrintSummaryResourceInfo(*algo, nullptr, QOR_RESOURCE_CPU);
      diagnose.PrintSummaryResourceInfo(*algo, nullptr, QOR_RESOURCE_MEM);
      Brakvel::System::QuickExit(0);
   }

   if (!vm.count("static")) {
      rebalance->GetOptions()->SetBoolOption("QorDiagnoseDynamicEntitlement", "1");
   }

   QorRecList recs;
   QorFaults faults;
   // The status of the diagnosis of one VM, greedy or fair: anything but
   // QOR_OK means that it could not diagnose the VM (its log says why) or
   // refused a search.
   QorStatus vmStatus = QOR_OK;
   {
      HaCapacity capacity;
      SpareVmManager spares(capacity, config.GetPtr(), rebalance, recs, faults);
      if (autoMode) {
         vmStatus = diagnose.DiagnoseVmAuto(config, stats, disallowed, recs, faults, vmId);
      } else if (vm.count("fair")) {
         vmStatus = diagnose.DiagnoseVmFairly(config, stats, target, requested, vm.count("ses") != 0, s.degraded,
                                   vm.count("res") != 0, vm.count("sens") != 0, vm.count("adapt") != 0,
                                   static_cast<int>(s.sharesGranularity), static_cast<int>(s.reservationsGranularity),
                                   static_cast<int>(s.terminate), disallowed, recs,
                                   faults, memGiven ? QOR_RESOURCE_MEM : QOR_RESOURCE_CPU);
      } else {
         vmStatus = diagnose.DiagnoseVm(config, stats, target, requested, disallowed, recs, faults);
      }
   }

   Dummy_LogInit(stdout, ZYNLOG_LEVEL_DEBUG);
   faults.Print(ZYNLOG_LEVEL_ERROR, config.GetPtr());
   // A search too large to run fails the run, and so does a diagnosis of a
   // VM that could not start (a VM that is not powered on in the dump, one
   // that is migrating among them): it changed nothing and has no answer.
   if (!diagnose.SearchRefusal().empty()) {
      std::cerr << diagnose.SearchRefusal() << "\n";
      Brakvel::System::QuickExit(-1);
   }
   if (vmStatus != QOR_OK) {
      Brakvel::System::QuickExit(-1);
   }
   Brakvel::System::QuickExit(0);
}
