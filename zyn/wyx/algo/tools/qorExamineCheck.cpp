// The engine's check of a what-if answer (see the header): a fresh rebuild
// of the dump, the changes made in it, the spare VMs sized and added, the
// pass's resource-settings and balancing calls, and what they give.

#include "wyx/algo/tools/qorExamineCheck.h"

#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/base/qorShortcutCheck.h"
#include "wyx/algo/engine/qorConsumer.h"
#include "wyx/algo/engine/qorFaultArgument.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/engine/qorSpareVms.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/qorStats.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/tools/qorExamineRecords.h"

#include "kox/faults.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace {

constexpr QorResource kCheckRscs[QOR_RESOURCE_HOST_NUM] = {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM};
constexpr int64_t kCheckBytesPerMB = 1024 * 1024;

// Keeps the engine's log lines of a check from the output: every logger of
// the component and the root logger admit no level while it lives, then
// each gets its own level back (or follows its parent again).
class QuietLoggers {
public:
   QuietLoggers()
   {
      Brakvel::Service::Logger* root = Brakvel::Service::GetDefaultLogger();
      _rootLevel = root->GetLevel();
      Brakvel::Service::Logger* const loggers[] = {QorLogDetail::Get(qorLogVar), cwyxInitPlaceLogger, swyxLogger,
                                                   infraUpdateHaLogger};
      // A logger follows its parent when its level moves with the root's.
      constexpr int kProbe = 3;
      root->SetLevel(kProbe);
      for (Brakvel::Service::Logger* logger : loggers) {
         if (logger != nullptr) {
            const int level = logger->GetLevel();
            _kept.push_back({logger, level == kProbe ? -1 : level});
         }
      }
      root->SetLevel(0);
      for (const Kept& kept : _kept) {
         kept.logger->SetLevel(0);
      }
   }
   ~QuietLoggers()
   {
      for (const Kept& kept : _kept) {
         if (kept.level < 0) {
            kept.logger->ClearLevel();
         } else {
            kept.logger->SetLevel(kept.level);
         }
      }
      Brakvel::Service::GetDefaultLogger()->SetLevel(_rootLevel);
   }
   QuietLoggers(const QuietLoggers&) = delete;
   QuietLoggers& operator=(const QuietLoggers&) = delete;

private:
   struct Kept {
      Brakvel::Service::Logger* logger;
      int level; // -1: follows its parent
   };
   int _rootLevel;
   std::vector<Kept> _kept;
};

// Keeps the registered service interface of the caller: a rebuild registers
// its own, and its end unregisters it.
class KeepRegisteredSpi {
public:
   KeepRegisteredSpi() : _spi(dummyGlobalSpiInstance) {}
   ~KeepRegisteredSpi() { dummyGlobalSpiInstance = _spi; }
   KeepRegisteredSpi(const KeepRegisteredSpi&) = delete;
   KeepRegisteredSpi& operator=(const KeepRegisteredSpi&) = delete;

private:
   QorSpi* _spi;
};

// The cluster of the dump rebuilt once more, as the diagnosis rebuilt it.
struct RebuiltDump {
   explicit RebuiltDump(const std::string& dumpFile)
   {
      QorModule::ReconstructDomain(dumpFile, pos, module, config, stats, spi);
   }

   int64_t pos = -1;
   Brakvel::Ref<QorModule> module;
   Brakvel::Ref<QorDomainConfig> config;
   Brakvel::Ref<QorDomainStats> stats;
   Brakvel::Ref<QorSpi> spi;
};

// The settings of the VMs and pools below the root that the engine may
// repair, by "<kind> <name> <rsc> <setting>".
std::map<std::string, std::string> RepairableSettings(const QorDomainConfig& config)
{
   std::map<std::string, std::string> settings;
   auto keep = [&settings](const QorNode& node, const char* kind) {
      for (const QorResource rsc : kCheckRscs) {
         const QorResourceAllocInfo& alloc = node._qorAlloc._resAlloc[rsc];
         const std::string key = std::string(kind) + " " + node.GetName() + " " + QorResourceStr(rsc);
         settings[key + " reservation"] = std::to_string(alloc.GetReservationOr0());
         settings[key + " limit"] = std::to_string(alloc.GetLimitOrUnlimited());
         settings[key + " expandable"] = alloc.IsExpandable() ? "yes" : "no";
      }
   };
   for (const auto& vm : config._vms) {
      if (vm->GetVmState() != QOR_VM_SPARE) {
         keep(*vm, "VM");
      }
   }
   for (const auto& pool : config._groups) {
      if (pool->GetParent() != nullptr) {
         keep(*pool, "pool");
      }
   }
   return settings;
}

std::string CheckedName(const QorDomainConfig& config, QorId id, const std::set<QorId>& spares)
{
   if (spares.count(id) != 0) {
      return "a spare VM";
   }
   if (id == QOR_INVALID_ID) {
      return "none";
   }
   if (const Brakvel::Ref<QorVm> vm = config.FindVmWithId(id)) {
      return vm->GetName();
   }
   if (const Brakvel::Ref<QorHost> host = config.FindHostWithId(id)) {
      return host->GetName();
   }
   return std::to_string(id);
}

// The reservation faults of the calls, one line each, and what each lacks
// by their arguments: a host's CPU in MHz or memory in bytes, as the kind
// of the fault says, whatever reservation it is filed under.
void TakeReservationFaults(const QorFaults& faults, const QorDomainConfig& config, const std::set<QorId>& spares,
                QorExamineOutcome& outcome)
{
   for (const auto& byReason : faults._faults) {
      const QorReasonCode reason = byReason.first;
      if (reason != reservationCpu && reason != reservationMem && reason != unreservedCapacity) {
         continue;
      }
      for (const auto& byVm : byReason.second) {
         for (const auto& byHost : byVm.second) {
            QorExamineOutcome::FaultLack lack;
            lack.key = std::string(ReasonCodeName(reason)) + " " + CheckedName(config, byVm.first, spares) +
                       " host " + CheckedName(config, byHost.first, spares);
            lack.host = byHost.first;
            std::string line = lack.key;
            const auto* arg = dynamic_cast<const ResourceFaultArgument*>(byHost.second._arg.GetPtr());
            const Kox::Fault::KoxFault* fault = byHost.second._fault.GetPtr();
            const bool cpu = dynamic_cast<const Kox::Fault::InsufficientHostCpuCapacityFault*>(fault) != nullptr;
            const bool mem = dynamic_cast<const Kox::Fault::InsufficientHostMemoryCapacityFault*>(fault) != nullptr;
            if (arg != nullptr && (cpu || mem) && byHost.first != QOR_INVALID_ID) {
               lack.rsc = cpu ? QOR_RESOURCE_CPU : QOR_RESOURCE_MEM;
               const int64_t scale = mem ? kCheckBytesPerMB : 1;
               lack.lacks = std::max<int64_t>(0, (arg->_required - arg->_available + scale - 1) / scale);
               line += ": needs " + std::to_string(arg->_required / scale) + " of " +
                       std::to_string(arg->_available / scale) + (mem ? " MB of mem" : " MHz of cpu");
            }
            outcome.faults.push_back(line);
            outcome.faultLacks.push_back(lack);
         }
      }
   }
}

// What each host lacks by the faults of the outcome, the least of each.
void TakeHostLacks(QorExamineOutcome& outcome)
{
   outcome.hostLacks.clear();
   for (const QorExamineOutcome::FaultLack& lack : outcome.faultLacks) {
      if (lack.lacks <= 0) {
         continue;
      }
      auto it = outcome.hostLacks.find(lack.host);
      if (it == outcome.hostLacks.end()) {
         it = outcome.hostLacks.emplace(lack.host, std::array<int64_t, QOR_RESOURCE_HOST_NUM>{0, 0}).first;
      }
      int64_t& kept = it->second[lack.rsc];
      kept = kept == 0 ? lack.lacks : std::min(kept, lack.lacks);
   }
}

// The engine's raises of an outcome, one text each, for the checking build.
std::vector<std::string> RaisedTexts(const QorExamineOutcome& outcome)
{
   std::vector<std::string> texts;
   for (const QorExamineChange& raise : outcome.raisedByEngine) {
      texts.push_back(std::to_string(raise.target) + " " + QorResourceStr(raise.rsc) + " " +
                      std::to_string(raise.value));
   }
   return texts;
}

// Everything an outcome holds, in one text, for the checking build.
std::string OutcomeText(const QorExamineOutcome& outcome)
{
   std::string text = std::string(outcome.checked ? "checked" : "unchecked") + " [" + outcome.problem + "]";
   for (const auto& entry : outcome.entitled) {
      text += " vm " + std::to_string(entry.first);
      for (const QorResource rsc : kCheckRscs) {
         text += " " + std::to_string(entry.second.dynamicEnt[rsc]) + "/" + std::to_string(entry.second.staticEnt[rsc]);
      }
   }
   for (const std::string& line : outcome.repairs) {
      text += "; repair " + line;
   }
   for (const std::string& line : outcome.faults) {
      text += "; fault " + line;
   }
   for (const std::string& line : RaisedTexts(outcome)) {
      text += "; raised " + line;
   }
   for (const QorResource rsc : kCheckRscs) {
      text += "; cluster lacks " + std::to_string(outcome.clusterLacks[rsc]);
   }
   for (const auto& entry : outcome.hostLacks) {
      text += "; host " + std::to_string(entry.first) + " lacks " + std::to_string(entry.second[0]) + "/" +
              std::to_string(entry.second[1]);
   }
   return text;
}

} // namespace

int QorExamineOutcome::Entitled(QorId vm, QorResource rsc, bool dynamic) const
{
   const auto it = entitled.find(vm);
   if (it == entitled.end() || rsc >= QOR_RESOURCE_HOST_NUM) {
      return -1;
   }
   return dynamic ? it->second.dynamicEnt[rsc] : it->second.staticEnt[rsc];
}

std::string QorExamineOutcome::Summary() const
{
   std::string text = problem;
   for (const std::vector<std::string>* lines : {&repairs, &faults}) {
      for (const std::string& line : *lines) {
         text += (text.empty() ? "" : "; ") + line;
      }
   }
   return text;
}

QorExamineCheck::QorExamineCheck(std::string dumpFile, const QorDomainConfig& config)
   : _dumpFile(std::move(dumpFile))
{
   std::array<int64_t, QOR_RESOURCE_HOST_NUM> cluster{0, 0};
   for (const auto& host : config._hostsWithStats) {
      std::array<int64_t, QOR_RESOURCE_HOST_NUM>& capacity = _capacity[host->GetId()];
      for (const QorResource rsc : kCheckRscs) {
         capacity[rsc] = host->_capacity._total[rsc];
         cluster[rsc] += capacity[rsc];
      }
      _hostNames[host->GetId()] = host->GetName();
   }
   _capacity[QOR_INVALID_ID] = cluster;
   for (const auto& pool : config._groups) {
      _poolNames[pool->GetId()] = pool->GetName();
   }
}

QorExamineCheck::~QorExamineCheck() = default;

int64_t QorExamineCheck::Capacity(QorId host, QorResource rsc) const
{
   const auto it = _capacity.find(host);
   return it == _capacity.end() || rsc >= QOR_RESOURCE_HOST_NUM ? -1 : it->second[rsc];
}

std::string QorExamineCheck::HostName(QorId host) const
{
   const auto it = _hostNames.find(host);
   return it == _hostNames.end() ? std::string() : it->second;
}

std::vector<QorId> QorExamineCheck::Hosts() const
{
   std::vector<QorId> hosts;
   for (const auto& entry : _hostNames) {
      hosts.push_back(entry.first);
   }
   return hosts;
}

QorExamineOutcome QorExamineCheck::Run(const std::vector<QorExamineChange>& changes, QorId vm,
                                       const int demand[QOR_RESOURCE_HOST_NUM]) const
{
   RunKey key{{}, vm, demand[QOR_RESOURCE_CPU], demand[QOR_RESOURCE_MEM]};
   for (const QorExamineChange& change : changes) {
      std::get<0>(key).emplace_back(change.type, change.rsc, change.target, change.value);
   }
   const auto kept = _runs.find(key);
   if (kept == _runs.end()) {
      return _runs.emplace(std::move(key), RunChecked(changes, vm, demand)).first->second;
   }
   if (QOR_CHECKING_BUILD) {
      QorCheckShortcut("examine check outcome", OutcomeText(kept->second),
                       OutcomeText(RunChecked(changes, vm, demand)));
   }
   return kept->second;
}

QorExamineOutcome QorExamineCheck::RunChecked(const std::vector<QorExamineChange>& changes, QorId vm,
                                              const int demand[QOR_RESOURCE_HOST_NUM]) const
{
   const QorExamineOutcome& baseline = Baseline(vm, demand);
   QorExamineOutcome outcome = RunOnce(changes, vm, demand);
   // What the unchanged cluster has at every call is not the changes' doing:
   // the same fault, or a repair of the same setting to the same value
   // (which the engine makes whatever the changes set it to).
   auto sameRepair = [](const std::string& a, const std::string& b) {
      // "<kind> <name> <rsc> <setting> <from> -> <to>"
      const size_t aFrom = a.rfind(' ', a.find(" -> ") - 1);
      const size_t bFrom = b.rfind(' ', b.find(" -> ") - 1);
      return a.find(" -> ") != std::string::npos && b.find(" -> ") != std::string::npos &&
             a.compare(0, aFrom, b, 0, bFrom) == 0 && a.substr(a.find(" -> ")) == b.substr(b.find(" -> "));
   };
   // The engine removes spare VMs that the cluster cannot hold: keeping at
   // least as many as the unchanged cluster keeps is no repair of the
   // changes ("spare VMs removed, 2 -> 1" beside "2 -> 0").
   auto fewerSparesRemoved = [](const std::string& kept, const std::string& line) {
      static const std::string kSpares = "spare VMs removed, ";
      if (kept.compare(0, kSpares.size(), kSpares) != 0 || line.compare(0, kSpares.size(), kSpares) != 0) {
         return false;
      }
      const size_t keptTo = kept.find(" -> ");
      const size_t lineTo = line.find(" -> ");
      return keptTo != std::string::npos && lineTo != std::string::npos &&
             std::stoll(line.substr(lineTo + 4)) >= std::stoll(kept.substr(keptTo + 4));
   };
   std::vector<std::string>& repairs = outcome.repairs;
   repairs.erase(std::remove_if(repairs.begin(), repairs.end(),
                                [&](const std::string& line) {
                                   return std::any_of(baseline.repairs.begin(), baseline.repairs.end(),
                                                      [&](const std::string& kept) {
                                                         return kept == line || sameRepair(kept, line) ||
                                                                fewerSparesRemoved(kept, line);
                                                      });
                                }),
                 repairs.end());
   // A VM or spare VM that a host could not take in the unchanged cluster
   // either: the same fault, whatever figures it has now.
   std::vector<std::string> faults;
   std::vector<QorExamineOutcome::FaultLack> lacks;
   for (size_t i = 0; i < outcome.faults.size(); ++i) {
      const std::string& key = outcome.faultLacks[i].key;
      if (std::none_of(baseline.faultLacks.begin(), baseline.faultLacks.end(),
                       [&key](const QorExamineOutcome::FaultLack& kept) { return kept.key == key; })) {
         faults.push_back(outcome.faults[i]);
         lacks.push_back(outcome.faultLacks[i]);
      }
   }
   outcome.faults = std::move(faults);
   outcome.faultLacks = std::move(lacks);
   TakeHostLacks(outcome);
   // What the unchanged cluster lacks for its reservations it lacks at
   // every call: only what the changes add to it is theirs.
   for (const QorResource rsc : kCheckRscs) {
      outcome.clusterLacks[rsc] = std::max<int64_t>(0, outcome.clusterLacks[rsc] - baseline.clusterLacks[rsc]);
   }
   std::vector<QorExamineChange>& raised = outcome.raisedByEngine;
   raised.erase(std::remove_if(raised.begin(), raised.end(),
                               [&baseline](const QorExamineChange& change) {
                                  for (const QorExamineChange& kept : baseline.raisedByEngine) {
                                     if (kept.target == change.target && kept.rsc == change.rsc &&
                                         kept.value == change.value) {
                                        return true;
                                     }
                                  }
                                  return false;
                               }),
                raised.end());
   // A pool the changes leave shorter of what its children reserve than the
   // unchanged cluster has it: the engine's calls would not hold them all
   // there. Its reservation (or limit) at what they reserve mends it.
   const QorExamineOutcome::PoolShort holds;
   for (const auto& entry : outcome.poolShort) {
      const auto kept = baseline.poolShort.find(entry.first);
      const QorExamineOutcome::PoolShort& was = kept != baseline.poolShort.end() ? kept->second : holds;
      const QorExamineOutcome::PoolShort& now = entry.second;
      const QorId pool = entry.first.first;
      const QorResource rsc = static_cast<QorResource>(entry.first.second);
      const std::string name = "pool " + (_poolNames.count(pool) != 0 ? _poolNames.at(pool) : std::to_string(pool)) +
                               " " + QorResourceStr(rsc);
      for (const bool limit : {false, true}) {
         const int64_t shortNow = limit ? now.limit : now.reservation;
         const int64_t shortWas = limit ? was.limit : was.reservation;
         if (shortNow > shortWas) {
            outcome.faults.push_back(name + (limit ? " limit" : " reservation") + " is " + std::to_string(shortNow) +
                                     " short of what its children reserve, " + std::to_string(now.children));
            outcome.faultLacks.push_back({outcome.faults.back(), QOR_INVALID_ID, rsc, 0});
            outcome.raisedByEngine.push_back({limit ? DIAG_INC_LIMIT : DIAG_INC_RESERVATION, rsc, pool, now.children});
         }
      }
   }
   return outcome;
}

const QorExamineOutcome& QorExamineCheck::Baseline(QorId vm, const int demand[QOR_RESOURCE_HOST_NUM]) const
{
   if (!_baseline) {
      return _baseline.emplace(RunOnce({}, vm, demand));
   }
   if (QOR_CHECKING_BUILD) {
      const QorExamineOutcome full = RunOnce({}, vm, demand);
      QorCheckShortcutEach("examine check baseline: repairs", _baseline->repairs, full.repairs);
      QorCheckShortcutEach("examine check baseline: faults", _baseline->faults, full.faults);
      QorCheckShortcutEach("examine check baseline: raised by the engine", RaisedTexts(*_baseline),
                           RaisedTexts(full));
   }
   return *_baseline;
}

QorExamineOutcome QorExamineCheck::RunOnce(const std::vector<QorExamineChange>& changes, QorId vmId,
                                           const int demand[QOR_RESOURCE_HOST_NUM]) const
{
   QorExamineOutcome outcome;
   QuietLoggers quiet;
   KeepRegisteredSpi keep;
   const RebuiltDump dump(_dumpFile);
   const Brakvel::Ref<QorDomainConfig>& config = dump.config;
   const Brakvel::Ref<QorDomainStats>& stats = dump.stats;
   auto* rebalance = dynamic_cast<QorRebalanceModule*>(dump.module.GetPtr());
   if (dump.pos < 0 || rebalance == nullptr) {
      outcome.problem = "the dump did not read again";
      return outcome;
   }
   // The check's calls write no dump of their own.
   rebalance->GetOptions()->SetOption("DumpSpace", "0");
   const Brakvel::Ref<QorVm> target = config->FindVmWithId(vmId);
   // The overhead limit each VM had before the changes lowered it to the
   // overhead it reserves, by VM (see the pools' measure below).
   std::map<QorVm*, Brakvel::Optional<int32_t>> overheadBefore;

   for (const QorExamineChange& change : changes) {
      const QorResource rsc = change.rsc;
      if (rsc != QOR_RESOURCE_CPU && rsc != QOR_RESOURCE_MEM) {
         outcome.problem = "a change of a resource other than cpu and memory";
         return outcome;
      }
      if (change.type == DIAG_INC_CLUSTER_CAPACITY) {
         const QorId hostId = change.target != QOR_INVALID_ID ? change.target
                              : target                        ? target->_runningOn
                                                              : QOR_INVALID_ID;
         const Brakvel::Ref<QorHost> host = config->FindHostWithId(hostId);
         if (!host) {
            outcome.problem = "capacity for host " + std::to_string(hostId) + ", which the dump does not hold";
            return outcome;
         }
         const int delta = QorSaturate<int>(change.value);
         host->_capacity._total[rsc] = QorSaturate<uint32_t>(static_cast<int64_t>(host->_capacity._total[rsc]) + delta);
         host->_uncapCapacity._total[rsc] =
            QorSaturate<uint32_t>(static_cast<int64_t>(host->_uncapCapacity._total[rsc]) + delta);
         host->_rawCap[rsc] = QorSaturate<int>(static_cast<int64_t>(host->_rawCap[rsc]) + delta);
         host->_uncapRawCap[rsc] = QorSaturate<int>(static_cast<int64_t>(host->_uncapRawCap[rsc]) + delta);
         if (rsc == QOR_RESOURCE_CPU && host->_numCpuCores > 0) {
            // A user gives a host more CPU capacity by its MHz per CPU (the
            // new capacity over its CPUs, rounded up), which every vCPU on
            // it then runs at.
            const int64_t total = host->_capacity._total[rsc];
            host->_cpuMhz = std::max<int>(host->_cpuMhz, QorSaturate<int>((total + host->_numCpuCores - 1) /
                                                                          host->_numCpuCores));
         }
         // What the host then reports it can reserve, as its statistics
         // say at every call.
         const auto hostStats = stats->_hostStats.find(hostId);
         if (hostStats != stats->_hostStats.end() && hostStats->second) {
            const int stat = rsc == QOR_RESOURCE_CPU ? QOR_HOST_CPU_RESV : QOR_HOST_MEM_RESV;
            QorHostStats& latest = *hostStats->second;
            latest.UpdateLatestStat(stat, latest.GetLatestStat(stat) + static_cast<float>(delta), false);
         }
         continue;
      }
      QorNode* node = config->FindVmWithId(change.target).GetPtr();
      if (node == nullptr) {
         node = config->FindGroupWithId(change.target).GetPtr();
      }
      if (node == nullptr) {
         outcome.problem = "a change of " + std::to_string(change.target) + ", which the dump does not hold";
         return outcome;
      }
      QorResourceAllocInfo& alloc = node->_qorAlloc._resAlloc[rsc];
      const int value = QorSaturate<int>(change.value);
      switch (change.type) {
      case DIAG_INC_SIZE:
         if (node->GetObjectType() != QOR_OBJECT_TYPE_VM) {
            outcome.problem = "a size change of pool " + node->GetName();
            return outcome;
         }
         if (rsc == QOR_RESOURCE_CPU) {
            static_cast<QorVm*>(node)->_numVcpus = value;
         } else {
            // A memory limit at the VM's size stays where it is, as a limit
            // written in resources.txt does: only a change of it moves it.
            static_cast<QorVm*>(node)->SetMemMB(value);
         }
         break;
      case DIAG_INC_LIMIT:
         // Unlimited is no limit at all (a limit of -1 would hold the
         // node at nothing).
         if (value < 0 || value >= QOR_UNLIMITED) {
            alloc._limit.reset();
         } else {
            alloc._limit = value;
         }
         break;
      case DIAG_INC_SHARES:
         alloc._sharesLevel = Kox::SharesInfo::custom;
         alloc._shares = value;
         break;
      case DIAG_INC_RESERVATION:
      case DIAG_DEC_OTHERS_RESERVATION:
         alloc._reservation = value;
         if (rsc == QOR_RESOURCE_MEM && node->GetObjectType() == QOR_OBJECT_TYPE_VM) {
            // Once the VM reserves memory, its host may count only the
            // overhead it reserves: the check counts the smaller one.
            auto* vm = static_cast<QorVm*>(node);
            const int overhead = GetReservedOverhead(*vm);
            if (overhead < vm->GetOverheadLimit()) {
               Brakvel::Optional<int32_t>& limit = vm->_curAlloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit;
               overheadBefore.emplace(vm, limit);
               limit = overhead;
            }
         }
         break;
      default:
         outcome.problem = "a change of a kind the check does not make";
         return outcome;
      }
   }

   // A limit below the reservation beside it is no setting a user can
   // make (resources.txt refuses the record): the changes fault.
   std::set<QorId> changed;
   for (const QorExamineChange& change : changes) {
      if (change.type != DIAG_INC_CLUSTER_CAPACITY) {
         changed.insert(change.target);
      }
   }
   for (const QorId id : changed) {
      const QorNode* node = config->FindVmWithId(id).GetPtr();
      const char* kind = "VM";
      if (node == nullptr) {
         node = config->FindGroupWithId(id).GetPtr();
         kind = "pool";
      }
      for (const QorResource rsc : kCheckRscs) {
         const QorResourceAllocInfo& alloc = node->_qorAlloc._resAlloc[rsc];
         if (alloc._limit && *alloc._limit >= 0 && *alloc._limit < alloc.GetReservationOr0()) {
            outcome.faults.push_back(std::string(kind) + " " + node->GetName() + " " + QorResourceStr(rsc) +
                                     " limit " + std::to_string(*alloc._limit) + " is below its reservation " +
                                     std::to_string(alloc.GetReservationOr0()));
            outcome.faultLacks.push_back({outcome.faults.back(), QOR_INVALID_ID, rsc, 0});
         }
      }
   }

   // The spare VMs as the engine makes them at every call: sized after the
   // VMs as they now are.
   config->ClearSpareVms();
   const std::map<std::string, std::string> before = RepairableSettings(*config);
   // What the pools must hold: the host of a VM whose reservation the user
   // changes goes on counting the overhead limit it had (the calls after
   // the change see it so), and a pool that holds only the overhead the VM
   // reserves is short of its children there. The pools are measured with
   // the larger overhead; the calls below count the one it reserves.
   for (auto& entry : overheadBefore) {
      std::swap(entry.first->_curAlloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit, entry.second);
   }
   for (const auto& pool : config->_groups) {
      if (pool->GetParent() == nullptr) {
         continue;
      }
      for (const QorResource rsc : kCheckRscs) {
         const QorResourceAllocInfo& alloc = pool->_qorAlloc._resAlloc[rsc];
         QorExamineOutcome::PoolShort ps;
         ps.children = pool->GetChildrenUsedMin(rsc);
         ps.reservation = alloc.IsExpandable() ? 0 : std::max<int64_t>(0, ps.children - alloc.GetReservationOr0());
         ps.limit = std::max<int64_t>(0, ps.children - alloc.GetLimitOrUnlimited());
         if (ps.reservation > 0 || ps.limit > 0) {
            outcome.poolShort[{pool->GetId(), rsc}] = ps;
         }
      }
   }
   for (auto& entry : overheadBefore) {
      std::swap(entry.first->_curAlloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit, entry.second);
   }
   std::map<std::pair<QorId, int>, std::pair<int, bool>> pools;
   std::map<std::pair<QorId, int>, int64_t> poolLimits;
   for (const auto& pool : config->_groups) {
      for (const QorResource rsc : kCheckRscs) {
         const QorResourceAllocInfo& alloc = pool->_qorAlloc._resAlloc[rsc];
         pools[{pool->GetId(), rsc}] = {alloc.GetReservationOr0(), alloc.IsExpandable()};
         poolLimits[{pool->GetId(), rsc}] = alloc.GetLimitOrUnlimited();
      }
   }
   QorRecList recs;
   QorFaults faults;
   HaCapacity capacity;
   rebalance->AddDefaultUCRule(config.GetPtr(), capacity._spareVms);
   {
      SpareVmManager scope(capacity, config.GetPtr(), rebalance, recs, faults);
      const size_t sparesAdded = config->_spareVms.size();
      std::set<QorId> spares;
      for (const auto& spare : config->_spareVms) {
         spares.insert(spare->GetId());
      }
      // What the reservations ask of the cluster as the calls find it.
      if (QorGroup* root = config->_resourceRoot.GetPtr()) {
         for (const QorResource rsc : kCheckRscs) {
            int64_t hosts = 0;
            for (const auto& host : config->_hostsWithStats) {
               hosts += host->_capacity._total[rsc];
            }
            outcome.clusterLacks[rsc] = std::max<int64_t>(0, root->GetChildrenUsedMin(rsc) - hosts);
         }
      }

      QorRecList settingsRecs;
      QorFaults settingsFaults;
      rebalance->ProposeResActions(true, config.GetPtr(), stats.GetPtr(), settingsRecs, settingsFaults);
      QorRecList passRecs;
      QorFaults passFaults;
      rebalance->ProposeNonResActions(true, config.GetPtr(), stats.GetPtr(), passRecs, passFaults);
      TakeReservationFaults(settingsFaults, *config, spares, outcome);
      TakeReservationFaults(passFaults, *config, spares, outcome);

      const std::map<std::string, std::string> after = RepairableSettings(*config);
      for (const auto& entry : before) {
         const auto it = after.find(entry.first);
         if (it != after.end() && it->second != entry.second) {
            outcome.repairs.push_back(entry.first + " " + entry.second + " -> " + it->second);
         }
      }
      for (const auto& pool : config->_groups) {
         for (const QorResource rsc : kCheckRscs) {
            const QorResourceAllocInfo& alloc = pool->_qorAlloc._resAlloc[rsc];
            const auto it = pools.find({pool->GetId(), rsc});
            if (pool->GetParent() != nullptr && it != pools.end() && !it->second.second && !alloc.IsExpandable() &&
                alloc.GetReservationOr0() > it->second.first) {
               outcome.raisedByEngine.push_back({DIAG_INC_RESERVATION, rsc, pool->GetId(), alloc.GetReservationOr0()});
            }
            // A pool's limit below what its children reserve, raised.
            const auto limit = poolLimits.find({pool->GetId(), rsc});
            if (pool->GetParent() != nullptr && limit != poolLimits.end() &&
                alloc.GetLimitOrUnlimited() > limit->second) {
               outcome.raisedByEngine.push_back({DIAG_INC_LIMIT, rsc, pool->GetId(), alloc.GetLimitOrUnlimited()});
            }
         }
      }
      if (config->_spareVms.size() != sparesAdded) {
         outcome.repairs.push_back("spare VMs removed, " + std::to_string(sparesAdded) + " -> " +
                                   std::to_string(config->_spareVms.size()));
      }

      // The entitlements with the spare VMs in place, the VM demanding what
      // was asked where that is more than its demand.
      Brakvel::Ref<QorRebalanceAlgorithm> algo =
         rebalance->GetAlgorithm(config.GetPtr(), stats.GetPtr(), false, false);
      if (QorRebalVm* vm = algo->FindRebalVm(vmId)) {
         vm->_activeMhz = std::max(vm->_activeMhz, demand[QOR_RESOURCE_CPU]);
         if (vm->_demandMB < demand[QOR_RESOURCE_MEM]) {
            vm->_nzActiveMB = demand[QOR_RESOURCE_MEM];
            vm->_demandMB = demand[QOR_RESOURCE_MEM];
         }
      }
      algo->EntitlementSetup(false);
      for (const auto& entry : algo->_rebalVms) {
         // A spare VM's id is new at every rebuild: it names nothing a
         // caller knows.
         if (entry.second->IsSpare()) {
            continue;
         }
         QorExamineOutcome::Entitlements& ent = outcome.entitled[entry.second->GetId()];
         for (const QorResource rsc : kCheckRscs) {
            ent.dynamicEnt[rsc] = entry.second->GetEntitledResource(dynamicEntType[rsc]);
            ent.staticEnt[rsc] = entry.second->GetEntitledResource(staticEntType[rsc]);
         }
      }
   }
   outcome.checked = true;
   return outcome;
}

