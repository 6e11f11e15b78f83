// The rules file of the simulated server: host and datastore sets, VM
// affinity, pins, automation, deferred placements, and the scripted events
// that run at the start of a given pass.
#include "wyx/algo/sim/dummyZynd.h"

#include "wyx/algo/qorGroup.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/sim/qorSimHost.h"
#include "wyx/algo/sim/simInputReport.h"
#include "wyx/algo/sim/simInputScanner.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <set>
#include <sstream>
#include <vector>

namespace {
// Longest line and word of the rules file, and the words a line is cut to.
constexpr size_t kRulesLineLen = 999;
constexpr size_t kRulesWordLen = 99;
constexpr size_t kRulesMaxWords = 10;

QorGroup* AsPool(QorNode* node)
{
   return (node != nullptr && node->IsGroup()) ? static_cast<QorGroup*>(node) : nullptr;
}

// A whole real number (strtod's forms: "1.5", "2e3") of the range of the
// reals of simdatastores.txt, which are floats: no NaN, no infinity, no
// value beyond the float range (1e39); false for any other word.
bool WholeReal(const std::string& word, double& value)
{
   errno = 0;
   char* end = nullptr;
   const double parsed = std::strtod(word.c_str(), &end);
   if (word.empty() || end == word.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(parsed) ||
       std::fabs(parsed) > FLT_MAX) {
      return false;
   }
   value = parsed;
   return true;
}

// The numbers of rules.txt: every one is read within a range the model can
// carry. A negative share, minimum or maximum of an edit means "leave (or
// reset) that setting", so edits take the whole int range; a pass starts
// at 0. A state or a level is one a scenario may set: host states 1 to 6
// (as in simhosts.txt), VM states 1 powered on, 2 powered off and 3
// suspended (the others, migrating among them, are the simulator's own to
// set: a VM set migrating would wait for a migration end that never comes),
// automation levels 0 to 3.
struct RuleNumber {
   const char* what;
   long min;
   long max;
};
const RuleNumber kPassNumber = {"pass", 0, INT_MAX};
const RuleNumber kEditNumber = {"value", INT_MIN, INT_MAX};
const RuleNumber kCostNumber = {"cost", INT_MIN, INT_MAX};
const RuleNumber kHostState = {"host state", QOR_HOST_OK, QOR_HOST_EXIT_STANDBY};
const RuleNumber kVmState = {"vm state", QOR_VM_POWERED_ON, QOR_VM_SUSPENDED};
const RuleNumber kAutoLevel = {"automation level", QOR_DISABLED, QOR_FULLY_AUTOMATIC};

// The sets the simulator defines itself: every host, every datastore.
bool IsBuiltInSet(const std::string& name)
{
   return name == "allHosts" || name == "allDS";
}

// The words of one rules line with the numbers read from them; a word that
// is not a number of its range is refused, once per line, with the file,
// the line, the word and the range.
class RuleWords {
public:
   RuleWords(const std::string& file, int line, const std::vector<std::string>& words)
      : _file(file), _line(line), _words(words)
   {
   }
   bool ok() const { return _ok; }
   int Number(size_t i, const RuleNumber& kind, const char* what = nullptr)
   {
      int value = 0;
      if (_ok && !QorSimReadIntWord(_words[i], kind.min, kind.max, value)) {
         Refuse(what != nullptr ? what : kind.what, _words[i], kind.min, kind.max);
      }
      return value;
   }
   // A real of the float range (WholeReal).
   double Real(size_t i, const char* what)
   {
      double value = 0.0;
      if (_ok && !WholeReal(_words[i], value)) {
         _ok = false;
         char range[64];
         std::snprintf(range, sizeof range, "%g to %g", -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX));
         Report(std::string(_words[0]) + ": " + what + " '" + _words[i] + "' is not a finite real number from " +
                range + ", skipping");
      }
      return value;
   }
   // Refuses the line for `refusal` (what is wrong with a value of it)
   // unless it is empty.
   void Check(const std::string& refusal)
   {
      if (_ok && !refusal.empty()) {
         _ok = false;
         Report(std::string(_words[0]) + ": " + refusal + ", skipping");
      }
   }
   // An edit's maximum: "unlimited" is none, else a number of the edit range.
   Brakvel::Optional<int64_t> Max(size_t i)
   {
      if (_words[i] == "unlimited") {
         return Brakvel::Optional<int64_t>();
      }
      return Brakvel::Optional<int64_t>(int64_t{Number(i, kEditNumber, "maximum")});
   }

private:
   void Refuse(const char* what, const std::string& word, long min, long max)
   {
      _ok = false;
      Report(std::string(_words[0]) + ": " + what + " '" + word + "' is not a whole number from " +
             std::to_string(min) + " to " + std::to_string(max) + ", skipping");
   }
   void Report(const std::string& text)
   {
      QorSimInput::LoggedAndDropped(QorLevel::error, _file, _line, text);
   }

   const std::string& _file;
   int _line;
   const std::vector<std::string>& _words;
   bool _ok = true;
};

// The last error a VM rule logged (affinity, pin, automation), for the
// report of the rule it refused.
std::string lastRuleError;

void RuleError(const std::string& text)
{
   QOR_LOG(qorLogVar, QorLevel::error, "%1", text);
   lastRuleError = text;
}

int64_t MaxForLog(const Brakvel::Optional<int64_t>& max)
{
   return max ? *max : -1;
}

// The edits of "vmedit", "resPoolEdit" and "resPoolAdd": non-negative shares
// become custom shares, a non-negative minimum the reservation, an unset or
// non-negative maximum the limit; negative values leave the field alone.
void ApplyEdit(QorAlloc& alloc, QorResource rsc, int32_t shares, int32_t min, const Brakvel::Optional<int64_t>& max)
{
   QorResourceAllocInfo& info = alloc._resAlloc[rsc];
   if (shares >= 0) {
      info._shares = shares;
      info._sharesLevel = Kox::SharesInfo::custom;
   }
   if (min >= 0) {
      info._reservation = min;
   }
   if (!max || *max >= 0) {
      alloc.SetLimit(rsc, max);
   }
}

// Why an edited allocation is refused: a new reservation above the limit the
// pool keeps, or a new limit below the reservation it keeps; "" when its
// limit is not below its reservation. (A line's own reservation and limit
// were compared when the rules were read.)
std::string KeptSettingRefusal(const QorAlloc& alloc, QorResource rsc, int32_t min, const std::string& what)
{
   const QorResourceAllocInfo& info = alloc._resAlloc[rsc];
   const int32_t reservation = info.GetReservationOr0();
   if (!info._limit || *info._limit >= reservation) {
      return std::string();
   }
   const std::string limit = std::to_string(*info._limit);
   if (min >= 0) {
      return "the new " + what + " reservation " + std::to_string(reservation) + " is above the limit " + limit +
             " it keeps";
   }
   return "the new " + what + " limit " + limit + " is below the reservation " + std::to_string(reservation) +
          " it keeps";
}

// The keywords the reader dispatches on (other than "place"), by the word
// count of their lines.
const std::map<size_t, std::set<std::string>>& RulesKeywords()
{
   static const std::map<size_t, std::set<std::string>> kKeywords = {
      {3,
       {"hostset", "datastoreSet", "automation", "hostaffin", "antiaffin", "affin", "hostdie", "hostcrash", "remVm",
        "clearStorageMoveCosts"}},
      {4,
       {"hostStateChange", "setadvoption", "hostsetChangeSoft", "hostsetChange", "datastoreSetChange", "correlation",
        "agentVmTag", "affineAllDisks", "affineDisk", "antiAffineDisk", "antiAffineVm", "vmStateChange",
        "hostAutoLevelChange"}},
      {5, {"storageMoveCostChange"}},
      {6, {"setDatastoreModel"}},
      {9, {"vmedit"}},
      {10, {"resPoolEdit", "resPoolAdd"}},
   };
   return kKeywords;
}

// Whether `key` starts a line of `words` words.
bool IsRulesKeyword(const std::string& key, size_t words)
{
   const auto it = RulesKeywords().find(words);
   return it != RulesKeywords().end() && it->second.count(key) != 0;
}

// Why a line of `words` words starting with `key` is no rule: a keyword the
// reader knows for lines of another length has the wrong word count (a list
// written with spaces after its commas, say); anything else is unknown.
std::string UnknownRuleText(const std::string& key, size_t words)
{
   for (const auto& [count, keys] : RulesKeywords()) {
      if (keys.count(key) != 0) {
         return "keyword " + key + " takes " + std::to_string(count) + " words, the line has " +
                std::to_string(words) + ", line ignored";
      }
   }
   return "unknown keyword " + key + " for a line of " + std::to_string(words) + " words, line ignored";
}

// A set whose list names something that is neither a host nor a datastore
// is not defined (ParseHostset); the line says so.
void WarnUnknownSetMember(const std::string& file, int lineNum, const std::string& setName, const std::string& list)
{
   QOR_LOG(qorLogVar, QorLevel::warning,
           "%1 line %2: set %3 (%4) names something that is not a host or datastore, the set is not defined", file,
           lineNum, setName, list);
   QorSimInput::Dropped(file, lineNum,
                        "set " + setName + " (" + list +
                           ") names something that is not a host or datastore, the set is not defined");
}

// Opens the rules file or stops the run; the first line on standard error
// is the one the run has always given.
void OpenRulesFile(QorSimInputFile& in, const std::string& path)
{
   std::string why;
   if (!in.Open(path, why)) {
      std::fprintf(stderr, "ERROR: could not load rules file %s\n", path.c_str());
      QorSimInputFile::CannotOpen(path, "rules file", why);
   }
}

// Why a "place" line would be refused: a pass that is not a whole number
// of 0 or more (read with base detection, so "010" is 8), or a second
// request for the same name; "" when it is taken.
std::string PlacementRefusal(const std::list<DummyQorInitPlaceRequest>& todo, const std::string& name,
                             const std::string& pass)
{
   errno = 0;
   char* end = nullptr;
   const long value = std::strtol(pass.c_str(), &end, 0);
   if (end == pass.c_str() || value < 0 || errno == ERANGE || value > INT_MAX) {
      return "place " + name + ": pass '" + pass + "' is not a whole number from 0 to " + std::to_string(INT_MAX) +
             ", skipping";
   }
   for (const DummyQorInitPlaceRequest& request : todo) {
      if (request.vmName == name) {
         return "place " + name + ": a placement of " + name + " is already requested, skipping";
      }
   }
   return std::string();
}
} // namespace

// ---------------------------------------------------------------- reading the file

void QorZYNDummyImpl::ReloadRulesConfig()
{
   QorSimInputFile in;
   OpenRulesFile(in, _rulesFile);
   std::string line;
   bool cut = false;
   int lineNum = 0;
   // The line of the first "remVm" of each name.
   std::map<std::string, int> removedAt;
   while (in.ReadLine(line, kRulesLineLen, cut)) {
      lineNum++;
      if (cut) {
         // Its last word, cut at the limit, would be another word.
         QOR_LOG(qorLogVar, QorLevel::error, "%1 line %2: longer than %3 characters, skipping", _rulesFile, lineNum,
                 static_cast<int>(kRulesLineLen));
         QorSimInput::Dropped(_rulesFile, lineNum,
                              "longer than " + std::to_string(kRulesLineLen) + " characters, skipping");
         continue;
      }
      std::istringstream split(line);
      std::vector<std::string> w;
      std::string word;
      bool tooLong = false;
      while (w.size() < kRulesMaxWords && split >> word) {
         tooLong = tooLong || word.size() > kRulesWordLen;
         w.push_back(word);
      }
      if (w.empty() || w[0][0] == '#') {
         continue;
      }
      if (tooLong) {
         QOR_LOG(qorLogVar, QorLevel::error, "%1 line %2: a word is longer than %3 characters, skipping", _rulesFile,
                 lineNum, static_cast<int>(kRulesWordLen));
         QorSimInput::Dropped(_rulesFile, lineNum,
                              "a word is longer than " + std::to_string(kRulesWordLen) + " characters, skipping");
         continue;
      }
      const size_t n = w.size();
      const std::string& key = w[0];
      if (key == "place") {
         if (n < 3) {
            QorSimInput::Dropped(_rulesFile, lineNum,
                                 "invalid line " + std::to_string(lineNum) + ", only " + std::to_string(n) +
                                    " fields (need at least 3)");
            continue;
         }
         // The host a placement names must be there (a disk's placement
         // names none that counts).
         if (n > 3 && !_storageSimulation && !FindHost(_hostSet, w[3])) {
            QorSimInput::LoggedAndDropped(QorLevel::error, _rulesFile, lineNum,
                                          "place " + w[1] + " " + w[2] + ": host " + w[3] +
                                             " is not a host of the cluster, skipping");
            continue;
         }
         const std::string refusal = PlacementRefusal(_placementsTodo, w[1], w[2]);
         if (PlacementRequest(w[1], w[2], n > 3 ? w[3] : std::string())) {
            _placementsTodo.back().line = lineNum;
         }
         if (!refusal.empty()) {
            QorSimInput::Dropped(_rulesFile, lineNum, refusal);
         }
         continue;
      }
      if (n == 1 || n == 2 || n == 7 || n == 8) {
         QOR_LOG(qorLogVar, QorLevel::error, "error on line %1: %2\n", lineNum, line);
         QorSimInput::Dropped(_rulesFile, lineNum,
                              "a line of " + std::to_string(n) + " words is no rule, skipping: " + line);
         continue;
      }
      if (!IsRulesKeyword(key, n)) {
         const std::string why = UnknownRuleText(key, n);
         QOR_LOG(qorLogVar, QorLevel::warning, "%1 line %2: %3", _rulesFile, lineNum, why);
         QorSimInput::Dropped(_rulesFile, lineNum, why);
         continue;
      }
      RuleWords numbers(_rulesFile, lineNum, w);
      // The six allocation numbers of vmedit, resPoolEdit and resPoolAdd,
      // from word `first` on: CPU shares, minimum and maximum, then memory's.
      auto readAllocation = [&numbers](auto& edit, size_t first) {
         edit.cpuShares = numbers.Number(first, kEditNumber, "cpuShares");
         edit.cpuMin = numbers.Number(first + 1, kEditNumber, "cpuMin");
         edit.cpuMaxOpt = numbers.Max(first + 2);
         edit.memShares = numbers.Number(first + 3, kEditNumber, "memShares");
         edit.memMin = numbers.Number(first + 4, kEditNumber, "memMin");
         edit.memMaxOpt = numbers.Max(first + 5);
         // A limit below the reservation set beside it is refused as in
         // resources.txt (a negative value sets nothing, so it is held to
         // nothing).
         auto below = [](const Brakvel::Optional<int64_t>& max, int32_t min, const char* what) {
            return min >= 0 && (!max || *max >= 0) ? QorSimLimitBelowReservation(max, min, what) : std::string();
         };
         numbers.Check(below(edit.cpuMaxOpt, edit.cpuMin, "CPU"));
         numbers.Check(below(edit.memMaxOpt, edit.memMin, "memory"));
      };
      // The immediate rules of three words have no pass.
      static const std::set<std::string> kImmediate = {"hostset", "datastoreSet", "automation",
                                                       "hostaffin", "antiaffin", "affin"};
      const int pass = kImmediate.count(key) != 0 ? 0 : numbers.Number(2, kPassNumber);
      if (!numbers.ok()) {
         continue;
      }
      Brakvel::Ref<DummyQorEvent> event;
      // A rule that would act on nothing: told and left out.
      auto actsOnNothing = [&](const std::string& why) {
         const std::string text = key + " " + w[1] + ": " + why + ", skipping";
         QorSimInput::LoggedAndDropped(QorLevel::error, _rulesFile, lineNum, text);
      };
      // A VM rule that its function refused, with the error it logged.
      auto refused = [&](bool taken) {
         if (!taken) {
            QorSimInput::Dropped(_rulesFile, lineNum,
                                 key + " rule refused: " +
                                    (lastRuleError.empty() ? std::string("see the log") : lastRuleError));
         }
      };
      lastRuleError.clear();
      _ruleLine = lineNum;
      if (n == 3) {
         if (key == "hostset" || key == "datastoreSet") {
            if (IsBuiltInSet(w[1])) {
               actsOnNothing(w[1] + " is the simulator's own set of every " +
                             (w[1] == "allHosts" ? "host" : "datastore") + " and is not redefined");
            } else if (!ParseHostset(w[1], w[2])) {
               WarnUnknownSetMember(_rulesFile, lineNum, w[1], w[2]);
            }
         } else if (key == "automation") {
            refused(SetManualMode(w[1]));
         } else if (key == "hostaffin") {
            refused(BindToHost(w[1], w[2]));
         } else if (key == "antiaffin") {
            refused(AffinSetupInt(w[1], w[2], true));
         } else if (key == "affin") {
            refused(AffinSetupInt(w[1], w[2], false));
         } else if (key == "hostdie") {
            event = Brakvel::MakeRef<DummyQorHostStateEvent>(pass, w[1], QOR_HOST_GOING_DOWN);
         } else if (key == "hostcrash") {
            event = Brakvel::MakeRef<DummyQorHostStateEvent>(pass, w[1], QOR_HOST_NOT_CONNECTED);
         } else if (key == "remVm") {
            // Whichever of two removals of one name ran second would find
            // nothing: the first line counts.
            const auto first = removedAt.emplace(w[1], lineNum);
            if (!first.second) {
               actsOnNothing("removed already by line " + std::to_string(first.first->second));
               continue;
            }
            event = Brakvel::MakeRef<DummyQorRemVmEvent>(pass, w[1]);
         } else if (key == "clearStorageMoveCosts") {
            event = Brakvel::MakeRef<DummyQorStorageMoveCostClearedEvent>(pass);
         }
      } else if (n == 4) {
         if (key == "hostStateChange") {
            const int state = numbers.Number(3, kHostState);
            if (!numbers.ok()) {
               continue;
            }
            event = Brakvel::MakeRef<DummyQorHostStateEvent>(pass, w[1], static_cast<ZynQorHostState>(state));
         } else if (key == "setadvoption") {
            event = Brakvel::MakeRef<DummyQorSetAdvOptionEvent>(pass, w[1], w[3]);
         } else if (key == "hostsetChangeSoft" || key == "hostsetChange") {
            event = Brakvel::MakeRef<DummyQorHostsetChangeEvent>(pass, w[1], w[3], key == "hostsetChange");
         } else if (key == "datastoreSetChange") {
            event = Brakvel::MakeRef<DummyQorDatastoreSetChangeEvent>(pass, w[1], w[3]);
         } else if (key == "correlation") {
            event = Brakvel::MakeRef<DummyCorrelationEvent>(pass, w[1], w[3]);
         } else if (key == "agentVmTag" || key == "affineAllDisks") {
            event = Brakvel::MakeRef<DummyQorAgentVmTagEvent>(pass, w[1], w[3]);
         } else if (key == "affineDisk") {
            event = Brakvel::MakeRef<DummyTulkAffineEvent>(pass, w[1], w[3], false);
         } else if (key == "antiAffineDisk" || key == "antiAffineVm") {
            event = Brakvel::MakeRef<DummyTulkAffineEvent>(pass, w[1], w[3], true);
         } else if (key == "vmStateChange") {
            const int state = numbers.Number(3, kVmState);
            if (!numbers.ok()) {
               continue;
            }
            event = Brakvel::MakeRef<DummyQorVmStateEvent>(pass, w[1], static_cast<ZynQorVmState>(state));
         } else if (key == "hostAutoLevelChange") {
            const int level = numbers.Number(3, kAutoLevel);
            if (!numbers.ok()) {
               continue;
            }
            event = Brakvel::MakeRef<DummyQorHostAutoLevelEvent>(pass, w[1], static_cast<QorAutomationLevel>(level));
         }
      } else if (n == 5) {
         if (key == "storageMoveCostChange") {
            const int cost = numbers.Number(4, kCostNumber);
            if (!numbers.ok()) {
               continue;
            }
            event = Brakvel::MakeRef<DummyQorStorageMoveCostChangeEvent>(pass, w[3], w[1], cost);
         }
      } else if (n == 6) {
         if (key == "setDatastoreModel") {
            const double slope = numbers.Real(3, "slope");
            const double intercept = numbers.Real(4, "intercept");
            if (!numbers.ok()) {
               continue;
            }
            event = Brakvel::MakeRef<DummyQorDatastoreModelEvent>(pass, w[1], slope, intercept);
         }
      } else if (n == 9) {
         if (key == "vmedit") {
            Brakvel::Ref<DummyQorEditVmEvent> edit = Brakvel::MakeRef<DummyQorEditVmEvent>(pass);
            edit->name = w[1];
            readAllocation(*edit, 3);
            if (!numbers.ok()) {
               continue;
            }
            event = edit;
         }
      } else if (n == 10) {
         if (key == "resPoolEdit" || key == "resPoolAdd") {
            bool create = key == "resPoolAdd";
            // The root's settings follow the cluster's capacity at every
            // refresh (resources.txt refuses a record of it too).
            if (w[1] == "user") {
               actsOnNothing("user is the root pool, whose settings are not set by hand");
               continue;
            }
            if (create && w[1].find('/') != std::string::npos) {
               QOR_LOG(qorLogVar, QorLevel::error, "%1 line %2: pool name %3 contains '/', skipping", _rulesFile,
                       lineNum, w[1]);
               QorSimInput::Dropped(_rulesFile, lineNum, "pool name " + w[1] + " contains '/', skipping");
               continue;
            }
            Brakvel::Ref<DummyQorResPoolEditEvent> edit = Brakvel::MakeRef<DummyQorResPoolEditEvent>(pass, create);
            edit->name = w[1];
            edit->location = w[3];
            readAllocation(*edit, 4);
            if (!numbers.ok()) {
               continue;
            }
            event = edit;
         }
      }
      if (event) {
         event->_keyword = key;
         event->_line = lineNum;
         _eventList.push_back(event);
      }
   }
   _ruleLine = 0;
   // Host sets are defined anywhere in the file (or are allHosts): a change
   // to a name that none defines leaves the VM an empty set.
   for (const Brakvel::Ref<DummyQorEvent>& event : _eventList) {
      if (event->_eventType != HOSTSET_CHANGE_EVENT) {
         continue;
      }
      const auto& change = static_cast<const DummyQorHostsetChangeEvent&>(*event);
      if (_hostsetMap.count(change.hostsetName) == 0) {
         // Told, and applied as written: not input left out.
         const std::string text = change._keyword + ": host set " + change.hostsetName + " of vm " + change.vmName +
                                  " is not defined, it is taken as empty (the vm " +
                                  (change.mandatory ? "fits on no host)" : "prefers no host)");
         QOR_LOG(qorLogVar, QorLevel::warning, "%1 line %2: %3", _rulesFile, change._line, text);
         QorSimInput::Told(_rulesFile, change._line, text);
      }
   }
}

bool QorZYNDummyImpl::PlacementRequest(const std::string& vmname, const std::string& roundStr,
                                       const std::string& hostname)
{
   errno = 0;
   char* end = nullptr;
   long value = std::strtol(roundStr.c_str(), &end, 0);
   if (end == roundStr.c_str()) {
      QOR_LOG(qorLogVar, QorLevel::error, "%1 round number %2 not a valid integer", "placement", roundStr);
      return false;
   }
   if (value < 0 || errno == ERANGE || value > INT_MAX) {
      // Out of range counts as invalid rather than wrapping to some pass.
      QOR_LOG(qorLogVar, QorLevel::error, "%1 round number invalid: %2", "placement", roundStr);
      return false;
   }
   int pass = static_cast<int>(value);
   QOR_LOG(qorLogVar, QorLevel::verbose, "should place vm %1 in round %2\n", vmname, pass);
   if (pass >= _passNum) {
      if (QorVm* vm = QorVm::FromNode(GetNodeByName(vmname))) {
         vm->SetVmState(QOR_VM_POWERED_OFF);
         vm->_runningOn = QOR_INVALID_ID;
      }
   }
   for (const DummyQorInitPlaceRequest& request : _placementsTodo) {
      if (request.vmName == vmname) {
         QOR_LOG(qorLogVar, QorLevel::verbose, "placement request for %1 already added, skipping", vmname);
         return false;
      }
   }
   DummyQorInitPlaceRequest request;
   request.vmName = vmname;
   request.period = pass;
   request.hostName = hostname;
   _placementsTodo.push_back(request);
   return true;
}

// ---------------------------------------------------------------- sets

bool QorZYNDummyImpl::ParseHostset(const std::string& hostsetName, const std::string& hostsInSet)
{
   QOR_LOG(qorLogVar, QorLevel::verbose, "hostsetName %1, hostInSet %2", hostsetName, hostsInSet);
   std::set<QorId> ids;
   size_t start = 0;
   while (true) {
      size_t comma = hostsInSet.find(',', start);
      std::string part = hostsInSet.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      QorId id = GetHostQORId(part, false);
      if (id == QOR_INVALID_ID) {
         return false;
      }
      ids.insert(id);
      if (comma == std::string::npos) {
         break;
      }
      start = comma + 1;
   }
   AddHostset(hostsetName, ids);
   return true;
}

void QorZYNDummyImpl::GetDatastoreSet(const std::string& dsSetName, std::set<QorId>& dsSet)
{
   const auto it = _hostsetMap.find(dsSetName);
   dsSet = it != _hostsetMap.end() ? it->second : std::set<QorId>();
}

void QorZYNDummyImpl::ParseDatastoreSets(const std::string& filename)
{
   QorSimInputFile in;
   OpenRulesFile(in, filename);
   std::string line;
   bool cut = false;
   while (in.ReadLine(line, kRulesLineLen, cut)) {
      // ReloadRulesConfig tells of a line over the limit.
      if (cut) {
         continue;
      }
      std::istringstream split(line);
      std::string w[3];
      if (!(split >> w[0]) || w[0][0] == '#') {
         continue;
      }
      split >> w[1] >> w[2];
      QOR_LOG(qorLogVar, QorLevel::verbose, "rule %1 entity %2\n", w[0], w[1]);
      // A set that is not defined is reported when the rules are read
      // (ReloadRulesConfig reads the line again).
      if (w[0] == "datastoreSet" && !IsBuiltInSet(w[1])) {
         ParseHostset(w[1], w[2]);
      }
   }
}

// ---------------------------------------------------------------- VM rules

bool QorZYNDummyImpl::AffinSetupInt(const std::string& vmA, const std::string& vmB, bool anti)
{
   const char* kind = anti ? "antiaffin" : "affin";
   QOR_LOG(qorLogVar, QorLevel::verbose, "%1 vms %2 and %3", kind, vmA, vmB);
   QorVm* a = QorVm::FromNode(GetNodeByName(vmA));
   QorVm* b = QorVm::FromNode(GetNodeByName(vmB));
   if (a == nullptr || b == nullptr) {
      // Only what is missing is named, and a disk as a disk: a rule names
      // two VMs (or, with -o, two disks).
      const bool diskA = a == nullptr && IsDiskName(vmA);
      const bool diskB = b == nullptr && IsDiskName(vmB);
      std::string why;
      if (diskA != diskB && (a != nullptr || b != nullptr)) {
         why = "disk " + (diskA ? vmA : vmB) + " and vm " + (diskA ? vmB : vmA) + " for " + kind +
               ": a rule names two vms or two disks";
      } else if (diskA != diskB) {
         why = "can't find disk " + (diskA ? vmB : vmA) + " for " + kind + " with disk " + (diskA ? vmA : vmB);
      } else if (a == nullptr && b == nullptr) {
         why = "can't find vms " + vmA + " and " + vmB + " for " + kind;
      } else {
         why = "can't find vm " + (a == nullptr ? vmA : vmB) + " for " + kind;
      }
      RuleError(why);
      return false;
   }
   if (a == b) {
      RuleError(Brakvel::MessageFormatter::ASPrint("can't make %1 %2 to self", kind, vmA));
      return false;
   }
   const std::set<QorId>& opposedA = anti ? a->_affineVMs : a->_incompatibleVMs;
   const std::set<QorId>& opposedB = anti ? b->_affineVMs : b->_incompatibleVMs;
   if (opposedA.count(b->GetId()) != 0 || opposedB.count(a->GetId()) != 0) {
      RuleError(Brakvel::MessageFormatter::ASPrint("vm %1 can't be affine and anti-affine to %2", vmA, vmB));
      return false;
   }
   if (anti) {
      a->AddIncompatibleVm(b->GetId());
      b->AddIncompatibleVm(a->GetId());
      return true;
   }
   std::set<QorId> group = a->_affineVMs;
   group.insert(a->GetId());
   group.insert(b->GetId());
   group.insert(b->_affineVMs.begin(), b->_affineVMs.end());
   for (QorId id : group) {
      QorVm* member = QorVm::FromNode(FindNodeById(id));
      if (member == nullptr) {
         continue;
      }
      member->_affineVMs = group;
      member->_affineVMs.erase(id);
   }
   return true;
}

bool QorZYNDummyImpl::BindToHost(const std::string& vmname, const std::string& hostname)
{
   QOR_LOG(qorLogVar, QorLevel::verbose, "pin vm %1 to host %2", vmname, hostname);
   QorVm* vm = QorVm::FromNode(GetNodeByName(vmname));
   if (vm == nullptr) {
      RuleError(Brakvel::MessageFormatter::ASPrint("can't find vm %1 to pin", vmname));
      return false;
   }
   Brakvel::Ref<QorDirectHost> host = FindHost(_hostSet, hostname);
   if (!host) {
      RuleError(Brakvel::MessageFormatter::ASPrint("can't find host %1 for pinning", hostname));
      return false;
   }
   vm->_compatSet.AddHostId(host->GetId());
   vm->_compatSetNoHardRules.AddHostId(host->GetId());
   vm->_automationLevel = QOR_DISABLED;
   return true;
}

bool QorZYNDummyImpl::SetManualMode(const std::string& vmname)
{
   QOR_LOG(qorLogVar, QorLevel::verbose, "set vm %1 to manual mode", vmname);
   QorVm* vm = QorVm::FromNode(GetNodeByName(vmname));
   if (vm == nullptr) {
      RuleError(Brakvel::MessageFormatter::ASPrint("can't find vm %1 to set to manual mode", vmname));
      return false;
   }
   vm->_automationLevel = QOR_PARTIALLY_AUTOMATIC;
   return true;
}

// ---------------------------------------------------------------- running events

namespace {
// The error of an event whose object is missing: where it came from and what
// was not found.
void EventNotFound(const std::string& file, const DummyQorEvent& event, const char* what, const std::string& name)
{
   QOR_LOG(qorLogVar, QorLevel::error, "%1 line %2: EVENT: %3: %4 %5 not found, skipping", file, event._line,
           event._keyword, what, name);
   QorSimInput::Dropped(file, event._line,
                        "EVENT: " + event._keyword + ": " + what + " " + name + " not found, skipping");
}
} // namespace

void QorZYNDummyImpl::ProcessScheduledEvents(bool postRefreshDomain)
{
   QOR_LOG(qorLogVar, QorLevel::verbose, "------- Processing Event -------");
   // A copy: a handler may not change the list, but the option event reaches
   // arbitrary code.
   std::list<Brakvel::Ref<DummyQorEvent>> events = _eventList;
   for (const Brakvel::Ref<DummyQorEvent>& event : events) {
      if (event->_period != _passNum || event->_postRefreshDomain != postRefreshDomain) {
         continue;
      }
      DummyQorEvent* e = event.GetPtr();
      switch (event->_eventType) {
      case HOST_STATE_CHANGE_EVENT:
         HostStateEventHandler(static_cast<DummyQorHostStateEvent&>(*e));
         break;
      case RESOURCEPOOL_EDIT_EVENT:
         ResPoolEditEventHandler(static_cast<DummyQorResPoolEditEvent&>(*e));
         break;
      case REM_VM_EVENT:
         if (!RemVmEventHandler(static_cast<DummyQorRemVmEvent&>(*e).vmName)) {
            EventNotFound(_rulesFile, *e, "vm",
                          static_cast<DummyQorRemVmEvent&>(*e).vmName +
                             (_storageSimulation ? " (on a host) or disk that can be removed now" : " on a host"));
         }
         break;
      case SET_ADV_OPTION_EVENT:
         SetAdvOptionEventHandler(static_cast<DummyQorSetAdvOptionEvent&>(*e));
         break;
      case VM_EDIT_EVENT:
         VmEditEventHandler(static_cast<DummyQorEditVmEvent&>(*e));
         break;
      case HOSTSET_CHANGE_EVENT:
         HostsetChangeEventHandler(static_cast<DummyQorHostsetChangeEvent&>(*e));
         break;
      case TULK_AFFIN_EVENT:
         TulkAffinityEventHandler(static_cast<DummyTulkAffineEvent&>(*e));
         break;
      case AGENT_VM_TAG_EVENT:
         AgentVmTagEventHandler(static_cast<DummyQorAgentVmTagEvent&>(*e));
         break;
      case VM_STATE_CHANGE_EVENT:
         VmStateEventHandler(static_cast<DummyQorVmStateEvent&>(*e));
         break;
      case HOST_AUTO_LEVEL_CHANGE_EVENT:
         HostAutoChangeEventHandler(static_cast<DummyQorHostAutoLevelEvent&>(*e));
         break;
      case DSSET_CHANGE_EVENT:
         DatastoreSetChangeEventHandler(static_cast<DummyQorDatastoreSetChangeEvent&>(*e));
         break;
      case DATASTORE_MODEL_RECV_EVENT:
         SetDeviceModelEventHandler(static_cast<DummyQorDatastoreModelEvent&>(*e));
         break;
      case CORRELATION_EVENT:
         CorrelationEventHandler(static_cast<DummyCorrelationEvent&>(*e));
         break;
      case MOVE_COST_CHANGE_EVENT:
         StorageMoveCostEventHandler(static_cast<DummyQorStorageMoveCostChangeEvent&>(*e));
         break;
      case MOVE_COST_CLEARED_EVENT:
         ClearMoveCostEventHandler(static_cast<DummyQorStorageMoveCostClearedEvent&>(*e));
         break;
      default:
         break;
      }
   }
   QOR_LOG(qorLogVar, QorLevel::verbose, "---- Done Processing Event -----");
   if (postRefreshDomain) {
      if (_storageSimulation) {
         ProcessInitialPlacementStorage();
         ProcessDatastoreMaintenance();
      } else {
         ProcessInitialPlacementGroupPowerOn();
      }
   }
}

void QorZYNDummyImpl::HostStateEventHandler(DummyQorHostStateEvent& event)
{
   Brakvel::Ref<QorDirectHost> host = FindHost(_hostSet, event.hostName);
   if (!host) {
      EventNotFound(_rulesFile, event, "host", event.hostName);
      return;
   }
   const ZynQorHostState old = host->GetHostState();
   // Leaving standby is the way out of standby only, and entering it is the
   // way in from a state the host is on in: either from another state would
   // make a host run its VMs with no power drawn, or draw power and a
   // shutdown or boot while it is off.
   const char* needs = nullptr;
   if (event.newState == QOR_HOST_EXIT_STANDBY && old != QOR_HOST_STANDBY && old != QOR_HOST_EXIT_STANDBY) {
      needs = "only a host in standby (state 5) leaves it";
   } else if (event.newState == QOR_HOST_ENTER_STANDBY && !QorSimHost::IsOn(old)) {
      needs = "only a host that is on (ok, going down or entering standby) enters it";
   }
   if (needs != nullptr) {
      QorSimInput::LoggedAndDropped(
         QorLevel::error, _rulesFile, event._line,
         "EVENT: " + event._keyword + ": host " + event.hostName + " is " + QorHostStateStr(old) + " (state " +
            std::to_string(static_cast<int>(old)) + ") and cannot go to " + QorHostStateStr(event.newState) +
            " (state " + std::to_string(static_cast<int>(event.newState)) + "): " + needs + ", skipping");
      return;
   }
   if (event.newState == QOR_HOST_STANDBY) {
      // A host in standby runs nothing: its VMs would run on at no power
      // cost and never be moved. Entering standby (4) moves them off first.
      // A VM migrating onto the host counts as one of its VMs.
      size_t running = 0;
      for (QorVm* vm : host->GetResidentVmData()) {
         running += QorSimVmKeepsHostBusy(vm->GetVmState()) ? 1 : 0;
      }
      const QorSimHost* simHost = Brakvel::Narrow<QorSimHost>(host.GetPtr());
      const size_t incoming = simHost != nullptr ? static_cast<size_t>(std::max(simHost->_numMigsIn, 0)) : 0;
      if (running + incoming > 0) {
         const std::string onto =
            incoming > 0 ? " (" + std::to_string(incoming) + " migrating onto it)" : std::string();
         QorSimInput::LoggedAndDropped(QorLevel::error, _rulesFile, event._line,
                                       "EVENT: " + event._keyword + ": host " + event.hostName + " runs " +
                                          std::to_string(running + incoming) + " vm(s)" + onto +
                                          " and is not put in standby (state 4, entering standby, moves "
                                          "them off first), skipping");
         return;
      }
   }
   if (event.newState == QOR_HOST_GOING_DOWN && host->GetHostState() == QOR_HOST_NOT_CONNECTED) {
      // Down already: it runs nothing and draws no power, which going down
      // would draw until the next refresh.
      QorSimInput::LoggedAndDropped(QorLevel::error, _rulesFile, event._line,
                                    "EVENT: " + event._keyword + ": host " + event.hostName +
                                       " is not connected (state 3) and does not go down, skipping");
      return;
   }
   QOR_LOG(qorLogVar, QorLevel::verbose, "EVENT: StateChangeEvent: host %1, old state: %2, new state: %3",
           event.hostName, static_cast<int>(old), static_cast<int>(event.newState));
   ZynQorHostState state = event.newState;
   if (state == QOR_HOST_GOING_DOWN && (old == QOR_HOST_STANDBY || old == QOR_HOST_EXIT_STANDBY)) {
      // Off, it runs nothing to move off: it is down at once, and draws
      // nothing on the way.
      state = QOR_HOST_NOT_CONNECTED;
      QOR_LOG(qorLogVar, QorLevel::info, "host %1 is %2 (state %3) and runs nothing: it is down (state 3) at once",
              event.hostName, QorHostStateStr(old), static_cast<int>(old));
   }
   // The state takes effect at the pass's time, also before the pass's
   // refresh: the host was in the state it leaves until then.
   if (QorSimHost* simHost = Brakvel::Narrow<QorSimHost>(host.GetPtr())) {
      simHost->ChargeBasePower(static_cast<int64_t>(GetCurrentTime() / 1000000));
   }
   host->SetHostState(state);
}

void QorZYNDummyImpl::ResPoolEditEventHandler(DummyQorResPoolEditEvent& event)
{
   QOR_LOG(qorLogVar, QorLevel::verbose,
           "EVENT: %1: resource pool: %2 location: %3 cpuShares/cpuMin/cpuMax %4/%5/%6, "
           "memShares/memMin/memMax %7/%8/%9",
           event.create ? "resPoolAdd" : "resPoolEdit", event.name, event.location, event.cpuShares, event.cpuMin,
           MaxForLog(event.cpuMaxOpt), event.memShares, event.memMin, MaxForLog(event.memMaxOpt));
   QorNode* existing = GetNodeByName(event.name);
   if (existing != nullptr && !existing->IsGroup()) {
      EventNotFound(_rulesFile, event, "resource pool", event.name + " (a vm has that name)");
      return;
   }
   QorAlloc alloc = existing != nullptr ? existing->_qorAlloc : QorAlloc();
   ApplyEdit(alloc, QOR_RESOURCE_CPU, event.cpuShares, event.cpuMin, event.cpuMaxOpt);
   ApplyEdit(alloc, QOR_RESOURCE_MEM, event.memShares, event.memMin, event.memMaxOpt);
   if (existing != nullptr) {
      std::string refusal = KeptSettingRefusal(alloc, QOR_RESOURCE_CPU, event.cpuMin, "CPU");
      if (refusal.empty()) {
         refusal = KeptSettingRefusal(alloc, QOR_RESOURCE_MEM, event.memMin, "memory");
      }
      if (!refusal.empty()) {
         QorSimInput::LoggedAndDropped(QorLevel::error, _rulesFile, event._line,
                                       "EVENT: " + event._keyword + ": pool " + event.name + ": " + refusal +
                                          ", skipping");
         return;
      }
   }
   if (!event.create && existing != nullptr && existing->GetParent() != nullptr &&
       existing->GetParent()->GetName() != event.location) {
      // Only resPoolAdd reads the parent word: an edit leaves the pool where
      // it is. The edit's settings are made as written, so nothing of the
      // line is left out: it is told, not counted.
      const std::string text = "EVENT: resPoolEdit: the parent word " + event.location + " is not used, pool " +
                               event.name + " stays under " + existing->GetParent()->GetName();
      QOR_LOG(qorLogVar, QorLevel::warning, "%1 line %2: %3", _rulesFile, event._line, text);
      QorSimInput::Told(_rulesFile, event._line, text);
   }
   if (event.create) {
      QorGroup* parent = AsPool(GetNodeByName(event.location));
      if (parent == nullptr) {
         EventNotFound(_rulesFile, event, "parent pool", event.location);
         return;
      }
      AddNewNode(event.name, parent, alloc, false);
      return;
   }
   if (existing == nullptr) {
      EventNotFound(_rulesFile, event, "resource pool", event.name);
      return;
   }
   existing->_qorAlloc = alloc;
}

void QorZYNDummyImpl::SetAdvOptionEventHandler(DummyQorSetAdvOptionEvent& event)
{
   QOR_LOG(qorLogVar, QorLevel::verbose, "EVENT: SetAdvOptionEvent: optionname %1, optionstr %2", event.optionName,
           event.optionStr);
   std::string reason;
   if (!SetAdvancedOption(event.optionName, event.optionStr, reason)) {
      // An option the table refuses stops the run, as in the options file.
      throw QorSimInputError(Brakvel::MessageFormatter::ASPrint("%1 line %2: couldn't set option %3 = %4: %5",
                                                                _rulesFile, event._line, event.optionName,
                                                                event.optionStr, reason));
   }
   FollowNetworkAwareOption();
}

void QorZYNDummyImpl::VmEditEventHandler(DummyQorEditVmEvent& event)
{
   QOR_LOG(qorLogVar, QorLevel::verbose,
           "EVENT: VmEdit: vm name: %1 cpuShares/cpuMin/cpuMax %2/%3/%4, memShares/memMin/memMax %5/%6/%7",
           event.name, event.cpuShares, event.cpuMin, MaxForLog(event.cpuMaxOpt), event.memShares, event.memMin,
           MaxForLog(event.memMaxOpt));
   QorVm* vm = QorVm::FromNode(GetNodeByName(event.name));
   if (vm == nullptr) {
      EventNotFound(_rulesFile, event, "vm", event.name);
      return;
   }
   // From the default allocation: a negative value resets that setting.
   QorAlloc alloc;
   ApplyEdit(alloc, QOR_RESOURCE_CPU, event.cpuShares, event.cpuMin, event.cpuMaxOpt);
   ApplyEdit(alloc, QOR_RESOURCE_MEM, event.memShares, event.memMin, event.memMaxOpt);
   vm->_qorAlloc = alloc;
}

void QorZYNDummyImpl::HostsetChangeEventHandler(DummyQorHostsetChangeEvent& event)
{
   QorVm* vm = QorVm::FromNode(GetNodeByName(event.vmName));
   if (vm == nullptr) {
      EventNotFound(_rulesFile, event, "vm", event.vmName);
      return;
   }
   QorHostSet set;
   GetHostset(event.hostsetName, set);
   vm->_preferredSet = set;
   if (event.mandatory) {
      vm->_compatSet = set;
   }
}

void QorZYNDummyImpl::TulkAffinityEventHandler(DummyTulkAffineEvent& event)
{
   if (_storageSimulation) {
      // Refused as the same rule read at the start is.
      lastRuleError.clear();
      _ruleLine = event._line;
      if (!AffinSetupInt(event.vmName1, event.vmName2, event.antiAffined)) {
         QorSimInput::Dropped(_rulesFile, event._line,
                              event._keyword + " rule refused: " +
                                 (lastRuleError.empty() ? std::string("see the log") : lastRuleError));
      }
      _ruleLine = 0;
   }
}

void QorZYNDummyImpl::AgentVmTagEventHandler(DummyQorAgentVmTagEvent& event)
{
   QOR_LOG(qorLogVar, QorLevel::verbose, "EVENT: AgentVmTagEvent: vmName %1, valueStr %2", event.vmName,
           event.valueStr);
   QorVm* vm = QorVm::FromNode(GetNodeByName(event.vmName));
   if (vm == nullptr) {
      EventNotFound(_rulesFile, event, "vm", event.vmName);
      return;
   }
   bool on = event.valueStr == "on";
   if (_storageSimulation) {
      if (on && !vm->_disksAffined) {
         // The engine moves the disks of a VM that keeps them together as
         // one: two of them that a rule keeps apart cannot be kept apart
         // any longer, as input left out.
         for (auto a = vm->_disks.begin(); a != vm->_disks.end(); ++a) {
            for (auto b = std::next(a); b != vm->_disks.end(); ++b) {
               if ((*a)->_incompatibleDisks.count((*b)->_id) != 0) {
                  QorSimInput::Dropped(_rulesFile, event._line,
                                       event._keyword + " " + event.vmName + " on: disks " + (*a)->_name + " and " +
                                          (*b)->_name + " are anti-affine, and vm " + event.vmName +
                                          " keeps its disks together from now on: the rule is not kept");
               }
            }
         }
      }
      vm->_disksAffined = on;
   } else {
      vm->_isAgentVm = on;
   }
}

void QorZYNDummyImpl::VmStateEventHandler(DummyQorVmStateEvent& event)
{
   QorVm* vm = QorVm::FromNode(GetNodeByName(event.vmName));
   if (vm == nullptr) {
      EventNotFound(_rulesFile, event, "vm", event.vmName);
      return;
   }
   if (vm->GetVmState() == QOR_VM_HOT_MIGRATING) {
      QorSimInput::LoggedAndDropped(QorLevel::error, _rulesFile, event._line,
                                    "EVENT: " + event._keyword + ": vm " + event.vmName +
                                       " is migrating and keeps its state, skipping");
      return;
   }
   ZynQorVmState old = vm->GetVmState();
   if (old == QOR_VM_POWERED_OFF && _suspendedByRule.count(vm->GetId()) != 0) {
      old = QOR_VM_SUSPENDED;
   }
   QOR_LOG(qorLogVar, QorLevel::verbose, "EVENT: StateChangeEvent: vm %1, old state: %2, new state: %3", event.vmName,
           static_cast<int>(old), static_cast<int>(event.newState));
   // A VM that starts again on its host is admitted there as a placed VM
   // is: while it was off, others may have taken the room its reservation
   // needs. Not admitted, it keeps its state.
   if (event.newState == QOR_VM_POWERED_ON && (old == QOR_VM_POWERED_OFF || old == QOR_VM_SUSPENDED) &&
       !HostAdmitsPowerOn(vm)) {
      return;
   }
   // A VM started after the pass's refresh runs from this second: it joins
   // the configuration the engine is handed for the rest of the pass, as a
   // placed VM does. Left out, its pool would still count its reservation
   // while the configuration, and so the dump of every call, lacked it.
   const bool starts = event.newState == QOR_VM_POWERED_ON && (old == QOR_VM_POWERED_OFF || old == QOR_VM_SUSPENDED);
   if (event.newState == QOR_VM_POWERED_ON && _domainConfig && !_domainConfig->FindVmWithId(vm->GetId())) {
      _domainConfig->AddNewObject(Brakvel::RefToThis<QorObject>(vm));
   }
   if (starts && _domainConfig && vm->_runningOn != QOR_INVALID_ID) {
      // Its host's and pools' allocations make room for it as they do for
      // a placed VM: the engine's delta allocation for a start there.
      // Without it the VM kept the allocation it had when it stopped, on
      // top of all the host had given the others since.
      vm->SetVmState(QOR_VM_POWERING_ON);
      Brakvel::Ref<QorRecommendation> settings;
      if (ProposeStartAlloc(vm, vm->_runningOn, settings)) {
         ApplyStartAlloc(vm, settings);
      }
   }
   vm->SetVmState(event.newState);
   if (event.newState == QOR_VM_SUSPENDED) {
      _suspendedByRule.insert(vm->GetId());
   } else {
      _suspendedByRule.erase(vm->GetId());
   }
}

void QorZYNDummyImpl::HostAutoChangeEventHandler(DummyQorHostAutoLevelEvent& event)
{
   Brakvel::Ref<QorDirectHost> host = FindHost(_hostSet, event.hostName);
   if (!host) {
      EventNotFound(_rulesFile, event, "host", event.hostName);
      return;
   }
   QOR_LOG(qorLogVar, QorLevel::verbose,
           "EVENT: HostAutoChangeEvent: host %1, old auto level: %2, new auto level: %3", event.hostName,
           static_cast<int>(host->_autoLevel), static_cast<int>(event.newLevel));
   host->_autoLevel = event.newLevel;
}

namespace {
void NeedsStorage(const std::string& file, const DummyQorEvent& event)
{
   QOR_LOG(qorLogVar, QorLevel::error, "%1 line %2: EVENT: %3 needs storage simulation, skipping", file, event._line,
           event._keyword);
   QorSimInput::Dropped(file, event._line, "EVENT: " + event._keyword + " needs storage simulation (-o), skipping");
}
} // namespace

void QorZYNDummyImpl::DatastoreSetChangeEventHandler(DummyQorDatastoreSetChangeEvent& event)
{
   NeedsStorage(_rulesFile, event);
}

void QorZYNDummyImpl::SetDeviceModelEventHandler(DummyQorDatastoreModelEvent&) {}

void QorZYNDummyImpl::CorrelationEventHandler(DummyCorrelationEvent& event)
{
   NeedsStorage(_rulesFile, event);
}

void QorZYNDummyImpl::StorageMoveCostEventHandler(DummyQorStorageMoveCostChangeEvent& event)
{
   NeedsStorage(_rulesFile, event);
}

void QorZYNDummyImpl::ClearMoveCostEventHandler(DummyQorStorageMoveCostClearedEvent& event)
{
   NeedsStorage(_rulesFile, event);
}
