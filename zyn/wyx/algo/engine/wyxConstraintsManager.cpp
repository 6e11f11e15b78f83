// The hard constraints of one working host: set-up of the limits from the
// host and the options, the counting of the VMs placed on the host, and the
// checks a consumer must pass before it may go there.

#include "wyx/algo/engine/wyxConstraintsManager.h"

#include "featureStateSwitch/featureState.h"
#include "kox/faults.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/base/qorShortcutCheck.h"
#include "wyx/algo/engine/qorConsumer.h"
#include "wyx/algo/engine/qorFaultArgument.h"
#include "wyx/algo/engine/qorProvider.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorModule.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorVm.h"
#include "wyx/ruxa/qorNetHost.h"

#include <algorithm>
#include <cmath>
#include <typeinfo>
#include <limits>
#include <string>
#include <utility>
#include <vector>

using Brakvel::MakeRef;
using Brakvel::Ref;

namespace {

// Keeps running counts for one host (VMs, vCPUs, agent and fault-tolerant VMs, VM memory, free
// ports, grumet capacity, network bookings) and decides whether a consumer still fits. Init takes
// the starting values and limits from the model host and the options; AddOneVm and RemoveOneVm
// then move the counts, and the checks only read them. CheckAllConstraints has two forms: one
// questions the consumer in each check, the other uses figures gathered once by
// WyxConsumerFigures::Fill and falls back to the full check when a figure does not pass. Both must
// agree, which WyxCheckCandidateHostChecks compares.
constexpr int64_t kRuleBytesPerMB = 1048576;
// The largest 64-bit value marks a host without a memory limit; the overcommitment checks test for
// it before they add anything up.
constexpr uint64_t kNoMemLimit = ~static_cast<uint64_t>(0);

// A limit computed in floating point, taken as an int: values beyond the
// int range become its nearest bound (a percentage option just below its
// "off" value multiplies into the billions).
int SaturateToInt(double value)
{
   // NaN fails both range comparisons below and would reach the cast, whose result is then
   // undefined. It is taken as the largest int, which as a limit refuses nothing.
   if (std::isnan(value)) {
      return std::numeric_limits<int>::max();
   }
   if (value >= static_cast<double>(std::numeric_limits<int>::max())) {
      return std::numeric_limits<int>::max();
   }
   if (value <= static_cast<double>(std::numeric_limits<int>::min())) {
      return std::numeric_limits<int>::min();
   }
   return static_cast<int>(value);
}

// counter + delta without wrapping: the counters follow values read from
// dumps, which may be arbitrarily large.
void AddTo(int& counter, int64_t delta)
{
   // The sum is formed in 64 bits and then clamped: a counter at 2147483647 stays there when 1 is
   // added instead of turning negative.
   counter = QorSaturate<int>(static_cast<int64_t>(counter) + delta);
}

// The model VM behind a member of a consumer.
const QorVm& ModelVm(const QorRebalVm* vm)
{
   // The VM must have a model VM behind it, since the pointer is followed without a test.
   return *vm->_snapshotVm;
}

// A copy of a VM's network record with copies of its vNICs: a host fills
// the vNICs' pNIC lists and flags the record when it books it.
Ref<QorNetVm> CopyNetVm(const QorNetVm& netVm)
{
   // Copying the record alone would leave both records pointing at the same vNICs, so the loop
   // replaces each reference with a copy of its own.
   Ref<QorNetVm> copy = MakeRef<QorNetVm>(netVm);
   for (Ref<QorVnic>& vnic : copy->_vnics) {
      vnic = MakeRef<QorVnic>(*vnic);
   }
   return copy;
}

void SetFault(SingleFault& fault, const Ref<Kox::Fault::KoxFault>& koxFault,
              const Ref<FaultArgument>& arg = nullptr)
{
   // Replaces fault and argument together, so that an argument from an earlier refusal cannot stay
   // beside a new fault.
   fault = SingleFault(koxFault, arg);
}

// The host side of every placement check: a host that is not up, whose
// manager was never set up (a host not connected when the run began) or
// that is kept for failover takes nothing.
[[gnu::always_inline]] inline bool HostTakesVms(const QorRebalHost& rebalHost, const QorHost* host, SingleFault& fault)
{
   // The null test must come before the failover flag is read. The checks that follow in
   // CheckAllConstraints use the host without testing it again, so this has to run ahead of them.
   if (rebalHost._state != QOR_HOST_OK || host == nullptr) {
      SetFault(fault, MakeRef<Kox::Fault::InvalidHostState>());
      return false;
   }
   if (host->_isFailoverHost) {
      SetFault(fault, MakeRef<Kox::Fault::InsufficientResourcesFault>());
      return false;
   }
   return true;
}

} // namespace

WyxConstraintsManager::WyxConstraintsManager() = default;

WyxConstraintsManager::~WyxConstraintsManager() = default;

// Written out by hand because the network bookings need a deep copy, while the other fields are
// copied as they are. A new field must be added both here and in the assignment operator, or
// copies silently lose it.
WyxConstraintsManager::WyxConstraintsManager(const WyxConstraintsManager& other)
   : _host(other._host), _numVms(other._numVms), _numVcpus(other._numVcpus), _numAgentVms(other._numAgentVms),
     _numFtVms(other._numFtVms), _numFtVcpus(other._numFtVcpus), _grumetCapacity(other._grumetCapacity),
     _totalVmMem(other._totalVmMem), _availPortsPerDvs(other._availPortsPerDvs),
     _maxVms(other._maxVms), _maxVcpus(other._maxVcpus),
     _requiredAgentVms(other._requiredAgentVms), _maxFtVms(other._maxFtVms), _maxFtVcpus(other._maxFtVcpus),
     _numCpuThreads(other._numCpuThreads), _maxMemWithOvercommit(other._maxMemWithOvercommit),
     _maxVmsLBLimit(other._maxVmsLBLimit)
{
   CopyNetBookings(other);
}

WyxConstraintsManager& WyxConstraintsManager::operator=(const WyxConstraintsManager& other)
{
   // CopyNetBookings clears this object's bookings before it reads the other's, so assigning an
   // object to itself would lose them without this test.
   if (this == &other) {
      return *this;
   }
   _host = other._host;
   _numVms = other._numVms;
   _numVcpus = other._numVcpus;
   _numAgentVms = other._numAgentVms;
   _numFtVms = other._numFtVms;
   _numFtVcpus = other._numFtVcpus;
   _grumetCapacity = other._grumetCapacity;
   _totalVmMem = other._totalVmMem;
   _availPortsPerDvs = other._availPortsPerDvs;
   CopyNetBookings(other);
   _maxVms = other._maxVms;
   _maxVcpus = other._maxVcpus;
   _requiredAgentVms = other._requiredAgentVms;
   _maxFtVms = other._maxFtVms;
   _maxFtVcpus = other._maxFtVcpus;
   _numCpuThreads = other._numCpuThreads;
   _maxMemWithOvercommit = other._maxMemWithOvercommit;
   _maxVmsLBLimit = other._maxVmsLBLimit;
   return *this;
}

Ref<QorNetHost> WyxConstraintsManager::CopyNetHost(const Ref<QorNetHost>& netHost)
{
   if (!netHost) {
      return Ref<QorNetHost>();
   }
   // The VM records the host holds are copied too: removing a VM clears the
   // flags of every record the host holds.
   Ref<QorNetHost> copy = MakeRef<QorNetHost>(*netHost);
   // Each copied record keeps its position in the list. CopyNetBookings relies on that to find the
   // counterpart of a record in the copy.
   for (Ref<QorNetVm>& netVm : copy->_netVms) {
      netVm = CopyNetVm(*netVm);
   }
   return copy;
}

void WyxConstraintsManager::CopyNetBookings(const WyxConstraintsManager& other)
{
   // The old bookings refer to records of the network host that is about to be replaced, so they
   // go first. When either side has no network host, the map stays empty.
   _netVmBookings.clear();
   _netHost = CopyNetHost(other._netHost);
   if (!_netHost || !other._netHost) {
      return;
   }
   for (const auto& booking : other._netVmBookings) {
      const auto& records = other._netHost->_netVms;
      const auto found = std::find(records.begin(), records.end(), booking.second);
      // Bookings are carried over by position: if a VM's booking is the record at index 2 of the
      // other host's list, it becomes the record at index 2 of the copied list. Copying the
      // reference itself would tie this manager to the other one's records. A booking whose record
      // is not in the list is left out.
      if (found != records.end()) {
         _netVmBookings[booking.first] = _netHost->_netVms[static_cast<size_t>(found - records.begin())];
      }
   }
}

bool WyxConstraintsManager::VmNetReservationViolated(QorId vmId) const
{
   const auto found = _netVmBookings.find(vmId);
   // A VM that has no booking on this host counts as not violated.
   return found != _netVmBookings.end() && found->second->_reservationViolated;
}

QorId WyxConstraintsManager::GetHostId() const
{
   return _host != nullptr ? _host->GetId() : QOR_INVALID_ID;
}

// Starts the manager afresh for a host: the counts return to zero and the bookings are dropped, so
// the host's VMs have to be added again through AddOneVm afterwards. With a null host the limits
// keep their former values, which does no harm because the checks refuse at the null host before
// they reach any limit.
void WyxConstraintsManager::Init(const QorHost* host, const QorOptions& options, float vmsPerHost)
{
   _host = host;
   _numVms = 0;
   _numVcpus = 0;
   _numAgentVms = 0;
   _numFtVms = 0;
   _numFtVcpus = 0;
   _totalVmMem = 0;
   if (host == nullptr) {
      // Nothing to set up from; CheckAllConstraints refuses every consumer.
      _grumetCapacity = 0;
      _availPortsPerDvs.clear();
      _netHost = nullptr;
      _netVmBookings.clear();
      return;
   }
   _grumetCapacity = host->_grumetCapacity;
   if (&_availPortsPerDvs != &host->_availPortsPerDvs) {
      _availPortsPerDvs = host->_availPortsPerDvs;
   }
   // The manager books its VMs into its own copy: the model's record stays
   // as the host reported it.
   _netHost = CopyNetHost(host->_netHost);
   _netVmBookings.clear();
   SetConstraintThresholds(host, vmsPerHost, options);
}

void WyxConstraintsManager::SetConstraintThresholds(const QorHost* host, float vmsPerHost, const QorOptions& options)
{
   if (host == nullptr) {
      return;
   }
   // Rounded up, so an average of 10.2 VMs per host allows 11. The placement checks do not read
   // this limit; ConstraintViolated does, and with the option off the largest int can never be
   // exceeded there.
   _maxVmsLBLimit = options.GetBoolOption(QOR_OPT_TRY_BALANCE_VMS_PER_HOST) ? SaturateToInt(std::ceil(vmsPerHost))
                                                                             : std::numeric_limits<int>::max();

   // min() keeps a host limit of -1 (none) whatever the options say.
   _maxVms = host->_maxVms;
   const int percent = options.GetIntOption(QOR_OPT_LIMIT_VMS_PER_OZK_HOST_PERCENT);
   // The largest int means that the option is off. Otherwise an average of 10 VMs per host with 25
   // percent gives 12.5, rounded up to 13, and the smaller of that and the host's own limit
   // applies.
   if (percent != std::numeric_limits<int>::max()) {
      const double limit = std::ceil(static_cast<double>(vmsPerHost) * (percent / 100.0 + 1.0));
      _maxVms = std::min(_maxVms, SaturateToInt(limit));
   }
   const int perHost = options.GetIntOption(QOR_OPT_LIMIT_VMS_PER_OZK_HOST);
   // Zero or a negative value sets no limit. The limits combine by minimum, so this option can
   // tighten the result above but not loosen it.
   if (perHost > 0) {
      _maxVms = std::min(_maxVms, perHost);
   }

   // Multiplied in 64 bits and clamped afterwards. With 8 vCPUs per core and 16 cores the product
   // is 128; a host limit of 96 still wins. A final value below 1 turns the vCPU check off.
   const int64_t perCore =
      static_cast<int64_t>(options.GetIntOption(QOR_OPT_MAX_VCPUS_PER_CORE)) * host->_numCpuCores;
   _maxVcpus = std::min(host->_maxVcpus, QorSaturate<int>(perCore));

   _requiredAgentVms = options.GetIntOption(QOR_OPT_NUM_AGENT_VMS_REQUIRED);
   _maxFtVms = options.GetIntOption(QOR_OPT_MAX_FT_VMS);
   _maxFtVcpus = options.GetIntOption(QOR_OPT_MAX_FT_VCPUS);

   _maxMemWithOvercommit = kNoMemLimit;
   const int overcommitPct = options.GetIntOption(QOR_OPT_MAX_HOST_MEM_OVERCOMMIT_PCT);
   // Only -1 leaves the host without a limit; 0 percent limits the configured VM memory to the
   // capacity itself.
   if (overcommitPct != -1) {
      // The capacity goes through float on its way, as the limit always has.
      const float memCapacity = static_cast<float>(host->_capacity._total[QOR_RESOURCE_MEM]);
      const double limit = static_cast<double>(memCapacity) * (overcommitPct / 100.0 + 1.0);
      // A percentage below -100 makes the product negative, and converting a negative value to an
      // unsigned type is undefined, so the limit becomes 0. For 1000 MB and 50 percent the result
      // is 1500 MB.
      _maxMemWithOvercommit = limit > 0.0 ? static_cast<uint64_t>(limit) : 0;
   }

   _numCpuThreads = host->_numCpuThreads;
}

// Counts one VM onto the host. The manager does not remember which flags a VM came with, so
// RemoveOneVm must be given the same isSpare and isActive, or the counts drift apart from the VMs
// on the host.
void WyxConstraintsManager::AddOneVm(const QorVm& vm, bool update, bool isSpare, bool isActive)
{
   // Spare VMs stay out of the VM, vCPU and agent counts, in line with the checks on VMs and
   // vCPUs, which let a spare consumer pass.
   if (!isSpare) {
      AddTo(_numVms, 1);
      AddTo(_numVcpus, vm._numVcpus);
      if (vm._isAgentVm) {
         AddTo(_numAgentVms, 1);
      }
   }
   // Fault-tolerant spare VMs count against the fault-tolerance limits.
   if (vm._ftInfo) {
      AddTo(_numFtVms, 1);
      AddTo(_numFtVcpus, vm._numVcpus);
   }
   // The host's free ports and flash already leave out the VMs it reported
   // running, which the snapshot adds without update.
   if (update) {
      UpdateAvailPorts(vm, QOR_RESOURCE_CHANGE_SUBTRACT, _availPortsPerDvs);
      // Widened before the sign is changed, because the negative of the smallest int does not fit
      // in an int. The result may fall below zero, and the grumet check then refuses further
      // consumers.
      AddTo(_grumetCapacity, -static_cast<int64_t>(vm._grumetReservation));
   }
   if (_netHost && vm._netVm) {
      // The host writes into the record it books, so it is given a copy and the model's record
      // stays unchanged.
      Ref<QorNetVm> booking = CopyNetVm(*vm._netVm);
      const auto previous = _netVmBookings.find(vm.GetId());
      // A VM that is added again first gives up its earlier booking. Otherwise the host would hold
      // two records for it while the map knew only the newer, and the older could no longer be
      // released by id.
      if (previous != _netVmBookings.end()) {
         _netHost->RemoveVm(previous->second);
      }
      // The map and the network host must share the very same record: RemoveOneVm hands it back to
      // release the booking, and CopyNetBookings searches the host's list for it.
      _netVmBookings[vm.GetId()] = booking;
      _netHost->AddVm(booking);
   }
   // Only active VMs add their memory to the total that the overcommitment check starts from.
   if (isActive) {
      _totalVmMem += vm._memMB;
   }
}

// Reverses AddOneVm step by step, with one difference: there is no update flag, so ports and
// grumet capacity are given back in each case.
void WyxConstraintsManager::RemoveOneVm(const QorVm& vm, bool isSpare, bool isActive)
{
   if (!isSpare) {
      AddTo(_numVms, -1);
      AddTo(_numVcpus, -static_cast<int64_t>(vm._numVcpus));
      if (vm._isAgentVm) {
         AddTo(_numAgentVms, -1);
      }
   }
   if (vm._ftInfo) {
      AddTo(_numFtVms, -1);
      AddTo(_numFtVcpus, -static_cast<int64_t>(vm._numVcpus));
   }
   // A departing VM always frees its ports and flash, whether or not it was
   // added with update.
   UpdateAvailPorts(vm, QOR_RESOURCE_CHANGE_ADD, _availPortsPerDvs);
   AddTo(_grumetCapacity, vm._grumetReservation);
   const auto booking = _netVmBookings.find(vm.GetId());
   if (booking != _netVmBookings.end()) {
      if (_netHost) {
         _netHost->RemoveVm(booking->second);
      }
      // Erased along with the release, so that a second removal of the same VM finds nothing and
      // does not release the booking twice.
      _netVmBookings.erase(booking);
   }
   if (isActive) {
      _totalVmMem -= vm._memMB;
   }
}

// Changes the map it is given, not necessarily the manager's own, and can therefore be const. The
// host is used only to name it in the log.
void WyxConstraintsManager::UpdateAvailPorts(const QorVm& vm, QorChangeResType change,
                                             std::map<std::string, int>& ports) const
{
   for (const QorVmNetwork& network : vm._networks) {
      auto it = ports.find(network._name);
      // An unknown network is logged and skipped, without creating an entry for it.
      // CheckConstraintPorts takes a network that has no entry as one the host cannot reach, and
      // an entry made here would change that.
      if (it == ports.end()) {
         QOR_LOG(qorLogVar, QorLevel::warning, "UpdateAvailPorts: network not found on host (id = %1): VM %2, network %3",
                 GetHostId(), vm.GetName(), network._name);
         continue;
      }
      const int64_t delta = change == QOR_RESOURCE_CHANGE_SUBTRACT ? -static_cast<int64_t>(network._numPorts)
                                                                   : static_cast<int64_t>(network._numPorts);
      // With 3 free ports and a VM that needs 5, the entry becomes -2; giving the 5 back later
      // restores 3.
      it->second = QorSaturate<int>(static_cast<int64_t>(it->second) + delta);
      // The shortfall stays in the map: the next port check on this host
      // refuses VMs that need the network.
      if (it->second < 0) {
         QOR_LOG(qorLogVar, QorLevel::warning,
                 "UpdateAvailPorts: not enough ports on host (id = %1): VM %2, network %3, numPorts %4", GetHostId(),
                 vm.GetName(), network._name, it->second);
      }
   }
}

// Asks the consumer anew in each check. It stops at the first refusal, so the order of the checks
// decides which fault the caller sees when several limits are broken.
bool WyxConstraintsManager::CheckAllConstraints(const QorRebalHost& rebalHost, const QorResourceConsumerInfo& consumer,
                                                const QorOptions& /*options*/, SingleFault& fault) const
{
   if (!HostTakesVms(rebalHost, _host, fault)) {
      return false;
   }
   if (FeatureState_IsOn(FeatureList.PMem) &&
       !CheckPMemCapacity(rebalHost._availPMemCapacityMB, consumer, fault)) {
      return false;
   }
   // The form that takes kept figures runs its tests in this same order. Reordering one of them
   // alone would make the two report different faults for the same consumer.
   return CheckConstraintMaxVms(consumer, fault) && CheckConstraintMaxVcpus(consumer, fault) &&
          CheckConstraintAgentVms(consumer, fault) && CheckConstraintFtVms(consumer, fault) &&
          CheckConstraintFtVcpus(consumer, fault) && CheckConstraintHostMem(consumer, fault) &&
          CheckConstraintPorts(consumer, fault) && CheckConstraintNetwork(consumer, fault) &&
          CheckConstraintHostMemOvercommit(consumer, fault) && CheckConstraintNumCpus(consumer, fault) &&
          CheckConstraintPerCpuCapacity(consumer, fault) && CheckConstraintGrumetCapacity(consumer, fault);
}

// Gathers what depends on the consumer and not on the host, so that one consumer can be tried on
// many hosts without walking its VMs each time. The figures are a snapshot: they must be filled
// again once the consumer or its VMs change.
void WyxConsumerFigures::Fill(const QorResourceConsumerInfo& consumer)
{
   spare = consumer.IsSpare();
   agent = consumer.IsAgentVm();
   ft = consumer.IsFtVm();
   size = consumer.GetSize();
   totalVcpus = consumer.GetTotalNumVcpus();
   totalFtVms = consumer.GetTotalNumFtVms();
   nvmNeededMB = static_cast<int64_t>(consumer.GetNvmMB()) + consumer.GetNvmOverheadMB();
   anyNetworks = false;
   anyNetVm = false;
   // Starts at the smallest int so that a consumer without VMs passes the thread test, just as the
   // full check passes when its loop finds nothing.
   maxVcpus = std::numeric_limits<int>::min();
   memMB = 0;
   grumetMB = 0;
   const QorRebalVmSet& vms = consumer.GetVmSet();
   for (const QorRebalVm* vm : vms) {
      const QorVm& model = ModelVm(vm);
      anyNetworks = anyNetworks || !model._networks.empty();
      anyNetVm = anyNetVm || static_cast<bool>(model._netVm);
      maxVcpus = std::max(maxVcpus, model._numVcpus);
      memMB += model._memMB;
      grumetMB += model._grumetReservation;
   }
   // The CPU minimum of a plain VM does not depend on the host.
   plainVm = typeid(consumer) == typeid(QorRebalVm);
   // Set only for a consumer of exactly one VM. The exact type is compared because a derived class
   // may work out its needs differently; such VMs, and groups of several, are left to the full
   // per-CPU check. For them singleVcpus is not filled and must not be read.
   const QorRebalVm* single = vms.size() == 1 ? *vms.begin() : nullptr;
   singleCpuNeed = single != nullptr && typeid(*single) == typeid(QorRebalVm);
   if (singleCpuNeed) {
      const QorRebalVm* vm = single;
      cpuNeededMhz = vm->GetNeededMin(QOR_RESOURCE_CPU, static_cast<const QorHost*>(nullptr));
      singleVcpus = ModelVm(vm)._numVcpus;
   }
   if (plainVm) {
      // When the consumer is itself that single VM, its CPU minimum is already known from the
      // block above, and asking again would only repeat the work.
      if (!(singleCpuNeed && single == &consumer)) {
         cpuNeededMhz = consumer.GetNeededMin(QOR_RESOURCE_CPU, static_cast<const QorHost*>(nullptr));
      }
      // Only the part of the memory need that is common to all hosts is kept; MemNeededOn turns it
      // into the need on a particular host.
      memNeed = static_cast<const QorRebalVm&>(consumer).GetMemNeed();
   }
}

// Each step first tries a cheap comparison on the kept figures and calls the full check only when
// that fails. The full check has the last word: if it passes, the walk goes on. A cheap test may
// therefore be too strict, but it must not pass where the full check would refuse.
bool WyxConstraintsManager::CheckAllConstraints(const QorRebalHost& rebalHost, const QorResourceConsumerInfo& consumer,
                                                const WyxConsumerFigures& figures, SingleFault& fault,
                                                int* memNeededMin) const
{
   if (!HostTakesVms(rebalHost, _host, fault)) {
      return false;
   }
   // Each test below passes where the full check would; where it does not,
   // the full check runs and gives the refusal and its fault.
   if (FeatureState_IsOn(FeatureList.PMem) && figures.nvmNeededMB > rebalHost._availPMemCapacityMB &&
       !CheckPMemCapacity(rebalHost._availPMemCapacityMB, consumer, fault)) {
      return false;
   }
   // Compared as unsigned values, like the full check: a limit of -1 turns into the largest 64-bit
   // number and refuses nothing. With 40 VMs, a consumer of 2 and a limit of 41, the sum of 42
   // fails and the full check sets the fault.
   const bool maxVms = figures.spare || static_cast<uint64_t>(static_cast<int64_t>(_numVms) + figures.size) <=
                                           static_cast<uint64_t>(static_cast<int64_t>(_maxVms));
   if (!maxVms && !CheckConstraintMaxVms(consumer, fault)) {
      return false;
   }
   const bool maxVcpus = figures.spare || _maxVcpus < 1 ||
                         static_cast<int64_t>(_numVcpus) + figures.totalVcpus <= _maxVcpus;
   if (!maxVcpus && !CheckConstraintMaxVcpus(consumer, fault)) {
      return false;
   }
   // Passes for an agent VM, or once the host runs the required number of them.
   if (!(figures.agent || _numAgentVms >= _requiredAgentVms) && !CheckConstraintAgentVms(consumer, fault)) {
      return false;
   }
   // The limit concerns fault-tolerant consumers alone, and zero or less means none.
   const bool ftVms = !figures.ft || _maxFtVms <= 0 ||
                      static_cast<int64_t>(_numFtVms) + figures.totalFtVms <= _maxFtVms;
   if (!ftVms && !CheckConstraintFtVms(consumer, fault)) {
      return false;
   }
   const bool ftVcpus = !figures.ft || _maxFtVcpus <= 0 ||
                        static_cast<int64_t>(_numFtVcpus) + figures.totalVcpus <= _maxFtVcpus;
   if (!ftVcpus && !CheckConstraintFtVcpus(consumer, fault)) {
      return false;
   }
   // HostTakesVms found _host set.
   const int memNeeded = figures.plainVm
                            ? static_cast<const QorRebalVm&>(consumer).MemNeededOn(figures.memNeed, _host->GetId(), _host)
                            : consumer.GetNeededMin(QOR_RESOURCE_MEM, _host);
   // Handed out so that the caller need not work it out again. It is written only when the checks
   // above have passed, so after an earlier refusal the caller's value is unchanged.
   if (memNeededMin != nullptr) {
      *memNeededMin = memNeeded;
   }
   if (static_cast<int64_t>(memNeeded) > static_cast<int64_t>(_host->_capacity._total[QOR_RESOURCE_MEM]) &&
       !CheckConstraintHostMem(consumer, fault)) {
      return false;
   }
   // Without networks the full port check has nothing to loop over and would pass, so the call can
   // be spared. The next test does the same for network reservations.
   if (figures.anyNetworks && !CheckConstraintPorts(consumer, fault)) {
      return false;
   }
   if (figures.anyNetVm && !CheckConstraintNetwork(consumer, fault)) {
      return false;
   }
   // The marker for no limit is tested first, which keeps the sum out of the decision on hosts
   // without one.
   const bool overcommit = _maxMemWithOvercommit == kNoMemLimit ||
                           static_cast<uint64_t>(_totalVmMem + figures.memMB) <= _maxMemWithOvercommit;
   if (!overcommit && !CheckConstraintHostMemOvercommit(consumer, fault)) {
      return false;
   }
   if (figures.maxVcpus > _numCpuThreads && !CheckConstraintNumCpus(consumer, fault)) {
      return false;
   }
   // singleCpuNeed must be tested first, since the other two figures have meaning only with it. A
   // VM of 4 vCPUs on a host with 2 cores of 2500 MHz can use min(4, 2) * 2500 = 5000 MHz. When
   // the flag is false, the full check goes through the VMs one by one.
   const bool perCpu =
      figures.singleCpuNeed &&
      figures.cpuNeededMhz <= std::min<int64_t>(figures.singleVcpus, _host->_numCpuCores) * _host->_cpuMhz;
   if (!perCpu && !CheckConstraintPerCpuCapacity(consumer, fault)) {
      return false;
   }
   return figures.grumetMB <= _grumetCapacity || CheckConstraintGrumetCapacity(consumer, fault);
}

namespace {

// A fault as the checking build names it: the fault's text and its
// argument's values.
std::string FaultText(const SingleFault& fault)
{
   std::string text = fault._fault.IsNull() ? "no fault" : fault._fault->ToString();
   // Only a resource argument is spelled out with its values. Any other kind gives the same short
   // text, so two such arguments that differ in content compare as equal.
   if (const auto* resource = dynamic_cast<const ResourceFaultArgument*>(fault._arg.GetPtr())) {
      text += " (available " + std::to_string(resource->_available) + ", required " +
              std::to_string(resource->_required) + ")";
   } else if (!fault._arg.IsNull()) {
      text += " (an argument)";
   }
   return text;
}

} // namespace

// Runs the full checks for a host and consumer already judged from the kept figures, and compares
// the verdicts, the minimums and the fault text. It changes neither the host nor the verdict, so
// it can be called after any such decision.
void WyxCheckCandidateHostChecks(const QorRebalHost& host, const QorResourceConsumerInfo& consumer, bool checkRealMin,
                                 bool basic, bool fits, const int* neededMin, const SingleFault& fault)
{
   // Straight to the checks: HasBasicCapacityFor would log the refusal a
   // second time.
   SingleFault full;
   const bool fullBasic =
      host._wyxConstraintsMgr.CheckAllConstraints(host, consumer, *host._module->GetOptions(), full);
   QorCheckShortcut("kept consumer figures: hard constraints pass", basic, fullBasic);
   // The second stage is compared only when the first one passed, because otherwise fits and
   // neededMin do not describe a completed check. The same fault object goes through both stages,
   // so the comparison at the end covers a refusal from either.
   if (basic) {
      const bool fullFits = host.HasResourceCapacityFor(consumer, full, checkRealMin);
      QorCheckShortcut("kept consumer figures: reservations and minimums fit", fits, fullFits);
      if (neededMin != nullptr) {
         QorCheckShortcut("kept consumer figures: CPU minimum on the host", neededMin[QOR_RESOURCE_CPU],
                          consumer.GetNeededMin(QOR_RESOURCE_CPU, &host));
         QorCheckShortcut("kept consumer figures: memory minimum on the host", neededMin[QOR_RESOURCE_MEM],
                          consumer.GetNeededMin(QOR_RESOURCE_MEM, &host));
      }
   }
   QorCheckShortcut("kept consumer figures: fault", FaultText(fault), FaultText(full));
}

bool WyxConstraintsManager::CheckPMemCapacity(int availPMemMB, const QorResourceConsumerInfo& consumer,
                                              SingleFault& fault)
{
   const int64_t neededMB = static_cast<int64_t>(consumer.GetNvmMB()) + consumer.GetNvmOverheadMB();
   // An exact fit passes. The demand includes the overhead: 1000 MB with 24 MB on top needs 1024
   // MB free.
   if (neededMB <= availPMemMB) {
      return true;
   }
   Ref<Kox::Fault::InsufficientMemoryResourcesFault> koxFault =
      MakeRef<Kox::Fault::InsufficientMemoryResourcesFault>();
   // The fault carries bytes while the check works in MB; the factor is applied in 64 bits, since
   // 2048 MB in bytes already exceeds an int.
   koxFault->unreserved = static_cast<int64_t>(availPMemMB) * kRuleBytesPerMB;
   koxFault->requested = neededMB * kRuleBytesPerMB;
   SetFault(fault, koxFault);
   return false;
}

bool WyxConstraintsManager::CheckConstraintMaxVms(const QorResourceConsumerInfo& consumer, SingleFault& fault) const
{
   if (consumer.IsSpare()) {
      return true;
   }
   // Unsigned, so that a negative limit (none) never refuses.
   const uint64_t total = static_cast<uint64_t>(static_cast<int64_t>(_numVms) + consumer.GetSize());
   // Filling the host up to the limit is allowed: 9 VMs and a consumer of 1 pass a limit of 10,
   // while a consumer of 2 is refused.
   if (total <= static_cast<uint64_t>(static_cast<int64_t>(_maxVms))) {
      return true;
   }
   SetFault(fault, MakeRef<Kox::Fault::InsufficientResourcesFault>());
   return false;
}

bool WyxConstraintsManager::CheckConstraintMaxVcpus(const QorResourceConsumerInfo& consumer, SingleFault& fault) const
{
   // A limit below 1 means none. Unlike the VM limit, this one is compared as signed, so that zero
   // and negative values have to be excluded by name.
   if (consumer.IsSpare() || _maxVcpus < 1 ||
       static_cast<int64_t>(_numVcpus) + consumer.GetTotalNumVcpus() <= _maxVcpus) {
      return true;
   }
   Ref<Kox::Fault::NumVirtualCpusExceedsLimit> koxFault = MakeRef<Kox::Fault::NumVirtualCpusExceedsLimit>();
   koxFault->maxSupportedVcpus = _maxVcpus;
   SetFault(fault, koxFault);
   return false;
}

bool WyxConstraintsManager::CheckConstraintAgentVms(const QorResourceConsumerInfo& consumer, SingleFault& fault) const
{
   // Until the host runs the required number of agent VMs, it accepts only agent VMs. With 1 of 2
   // present, any other consumer is refused, and the argument carries the 1 and the 2.
   if (consumer.IsAgentVm() || _numAgentVms >= _requiredAgentVms) {
      return true;
   }
   SetFault(fault, MakeRef<Kox::Fault::InsufficientAgentVmsDeployed>(),
            MakeRef<ResourceFaultArgument>(_numAgentVms, _requiredAgentVms));
   return false;
}

bool WyxConstraintsManager::CheckConstraintFtVms(const QorResourceConsumerInfo& consumer, SingleFault& fault) const
{
   // An ordinary consumer passes even on a host that is over its fault-tolerance limit, since it
   // does not add to that count.
   if (!consumer.IsFtVm() || _maxFtVms <= 0 ||
       static_cast<int64_t>(_numFtVms) + consumer.GetTotalNumFtVms() <= _maxFtVms) {
      return true;
   }
   Ref<Kox::Fault::VmFaultToleranceTooManyVMsOnHost> koxFault =
      MakeRef<Kox::Fault::VmFaultToleranceTooManyVMsOnHost>();
   koxFault->maxNumFtVms = _maxFtVms;
   SetFault(fault, koxFault);
   return false;
}

bool WyxConstraintsManager::CheckConstraintFtVcpus(const QorResourceConsumerInfo& consumer, SingleFault& fault) const
{
   // A fault-tolerant consumer brings the vCPUs of all its VMs into the sum, which is compared
   // with those of the fault-tolerant VMs already counted here.
   if (!consumer.IsFtVm() || _maxFtVcpus <= 0 ||
       static_cast<int64_t>(_numFtVcpus) + consumer.GetTotalNumVcpus() <= _maxFtVcpus) {
      return true;
   }
   Ref<Kox::Fault::VmFaultToleranceTooManyFtVcpusOnHost> koxFault =
      MakeRef<Kox::Fault::VmFaultToleranceTooManyFtVcpusOnHost>();
   koxFault->maxNumFtVcpus = _maxFtVcpus;
   SetFault(fault, koxFault);
   return false;
}

bool WyxConstraintsManager::CheckConstraintHostMem(const QorResourceConsumerInfo& consumer, SingleFault& fault) const
{
   // Compared with the host's whole capacity, not with what other VMs leave free: this asks only
   // whether the consumer could fit on the host at all.
   const int64_t neededMB = consumer.GetNeededMin(QOR_RESOURCE_MEM, _host);
   const int64_t capacityMB = _host->_capacity._total[QOR_RESOURCE_MEM];
   if (neededMB <= capacityMB) {
      return true;
   }
   // Bytes, formed in 64 bits: any host above 2 GB overflows 32.
   SetFault(fault, MakeRef<Kox::Fault::InsufficientHostMemoryCapacityFault>(),
            MakeRef<ResourceFaultArgument>(capacityMB * kRuleBytesPerMB, neededMB * kRuleBytesPerMB));
   return false;
}

bool WyxConstraintsManager::CheckConstraintPorts(const QorResourceConsumerInfo& consumer, SingleFault& fault) const
{
   // Ports taken so far by earlier networks of the consumer, per network
   // (by its entry in the host's map): the VMs of a group add up. A few
   // networks are kept in place, so that a VM's check allocates nothing.
   struct Taken {
      const std::pair<const std::string, int>* entry;
      int64_t ports;
   };
   // Up to eight different networks are tracked on the stack; only the ninth makes the vector
   // allocate.
   constexpr size_t kInPlace = 8;
   Taken inPlace[kInPlace];
   size_t numInPlace = 0;
   std::vector<Taken> more;
   // Finds or creates the running count of a network. The returned reference is good only until
   // the next call, because a later push_back may move the vector's elements. Comparing entry
   // addresses instead of names works because the map does not change during the check.
   const auto takenFor = [&](const std::pair<const std::string, int>* entry) -> int64_t& {
      for (size_t i = 0; i < numInPlace; ++i) {
         if (inPlace[i].entry == entry) {
            return inPlace[i].ports;
         }
      }
      for (Taken& taken : more) {
         if (taken.entry == entry) {
            return taken.ports;
         }
      }
      if (numInPlace < kInPlace) {
         inPlace[numInPlace] = {entry, 0};
         return inPlace[numInPlace++].ports;
      }
      more.push_back({entry, 0});
      return more.back().ports;
   };
   for (const QorRebalVm* vm : consumer.GetVmSet()) {
      for (const QorVmNetwork& network : ModelVm(vm)._networks) {
         auto it = _availPortsPerDvs.find(network._name);
         bool fits = false;
         if (it != _availPortsPerDvs.end()) {
            int64_t& used = takenFor(&*it);
            // Earlier demands of the same consumer are subtracted too. With 10 free ports, a first
            // VM that takes 6 leaves 4, so a second that needs 5 gives -1 and is refused, although
            // each would fit alone.
            const int64_t left = static_cast<int64_t>(it->second) - used - network._numPorts;
            fits = left >= 0;
            used += network._numPorts;
         }
         // Reached both when the ports run out and when the host does not have the network. The
         // fault names the first device that could not be connected, and the remaining networks
         // are not looked at.
         if (!fits) {
            Ref<Kox::Fault::CannotAccessNetwork> koxFault = MakeRef<Kox::Fault::CannotAccessNetwork>();
            koxFault->device = network._deviceName;
            koxFault->backing = network._name;
            koxFault->connected = false;
            SetFault(fault, koxFault);
            return false;
         }
      }
   }
   return true;
}

bool WyxConstraintsManager::CheckConstraintNetwork(const QorResourceConsumerInfo& consumer, SingleFault& fault) const
{
   // One scratch copy of the host's bookings, taken at the first VM with
   // reservations, so that the VMs of a group add up.
   QorNetHost::PnicCapacityMap scratchUsed;
   bool haveScratch = false;
   for (const QorRebalVm* vm : consumer.GetVmSet()) {
      // VMs without a network record ask for nothing here. A VM that has one is refused on a host
      // without a network host, because fits then stays false.
      if (!ModelVm(vm)._netVm) {
         continue;
      }
      bool fits = false;
      if (_netHost) {
         // The copy is made once and shared by the VMs that follow. Taking a new one for each VM
         // would test every member against the same free capacity and let a group through that
         // does not fit together.
         if (!haveScratch) {
            scratchUsed = _netHost->_pnicUsedCapacityMap;
            haveScratch = true;
         }
         // The check fills the vNICs' pNIC lists: it works on a copy, never
         // on the model's record (the parallel search runs this
         // concurrently).
         fits = _netHost->CheckVm(*CopyNetVm(*ModelVm(vm)._netVm), scratchUsed);
      }
      if (!fits) {
         SetFault(fault, MakeRef<Kox::Fault::InsufficientNetworkCapacity>());
         return false;
      }
   }
   return true;
}

bool WyxConstraintsManager::CheckConstraintHostMemOvercommit(const QorResourceConsumerInfo& consumer,
                                                             SingleFault& fault) const
{
   if (_maxMemWithOvercommit == kNoMemLimit) {
      return true;
   }
   int64_t totalMB = _totalVmMem;
   // The configured memory of each VM in the consumer counts, whether or not the VM is active, on
   // top of the active memory already on the host.
   for (const QorRebalVm* vm : consumer.GetVmSet()) {
      totalMB += ModelVm(vm)._memMB;
   }
   if (static_cast<uint64_t>(totalMB) <= _maxMemWithOvercommit) {
      return true;
   }
   SetFault(fault, MakeRef<Kox::Fault::InsufficientResourcesFault>());
   return false;
}

bool WyxConstraintsManager::CheckConstraintNumCpus(const QorResourceConsumerInfo& consumer, SingleFault& fault) const
{
   for (const QorRebalVm* vm : consumer.GetVmSet()) {
      const int numVcpus = ModelVm(vm)._numVcpus;
      // Tested per VM and not as a sum: two VMs of 8 vCPUs pass on a host with 8 threads, while a
      // single VM of 16 is refused.
      if (numVcpus > _numCpuThreads) {
         Ref<Kox::Fault::NotEnoughLogicalCpus> koxFault = MakeRef<Kox::Fault::NotEnoughLogicalCpus>();
         koxFault->numCpuDest = _numCpuThreads;
         koxFault->numCpuVm = numVcpus;
         SetFault(fault, koxFault);
         return false;
      }
   }
   return true;
}

bool WyxConstraintsManager::CheckConstraintPerCpuCapacity(const QorResourceConsumerInfo& consumer,
                                                          SingleFault& fault) const
{
   for (const QorRebalVm* vm : consumer.GetVmSet()) {
      const int64_t neededMhz = vm->GetNeededMin(QOR_RESOURCE_CPU, _host);
      // A VM can run on no more cores at once than it has vCPUs, and on no more than the host has.
      // With 2 vCPUs and cores of 2000 MHz it can reach 4000 MHz, so a minimum of 4500 MHz is
      // refused even on a host with 32 cores. The 64-bit type keeps the product below from
      // overflowing an int.
      const int64_t usableCores = std::min(ModelVm(vm)._numVcpus, _host->_numCpuCores);
      if (neededMhz > usableCores * _host->_cpuMhz) {
         SetFault(fault, MakeRef<Kox::Fault::InsufficientPerCpuCapacity>());
         return false;
      }
   }
   return true;
}

bool WyxConstraintsManager::CheckConstraintGrumetCapacity(const QorResourceConsumerInfo& consumer,
                                                          SingleFault& fault) const
{
   // Summed over the whole consumer in 64 bits, so that a group is held to the capacity left as
   // one demand.
   int64_t requestedMB = 0;
   for (const QorRebalVm* vm : consumer.GetVmSet()) {
      requestedMB += ModelVm(vm)._grumetReservation;
   }
   // When the capacity left has dropped below zero, even a consumer that requests nothing is
   // refused, as the sum of 0 is above it. The test on the kept figures compares in the same way.
   if (requestedMB <= _grumetCapacity) {
      return true;
   }
   Ref<Kox::Fault::InsufficientGrumetResourcesFault> koxFault =
      MakeRef<Kox::Fault::InsufficientGrumetResourcesFault>();
   koxFault->freeSpaceInMB = _grumetCapacity;
   koxFault->freeSpace = static_cast<int64_t>(_grumetCapacity) * kRuleBytesPerMB;
   koxFault->requestedSpaceInMB = requestedMB;
   koxFault->requestedSpace = requestedMB * kRuleBytesPerMB;
   SetFault(fault, koxFault);
   return false;
}

// Judges what the host already holds, without a consumer: a limit is violated only once the count
// is above it, so 4 fault-tolerant VMs meet a limit of 4 and a fifth breaks it.
bool WyxConstraintsManager::ConstraintViolated(QorReasonCode reason) const
{
   if (reason == ftConstraints) {
      // The same meaning of no limit as in the placement checks: a value of zero or less switches
      // that half of the test off.
      return (_maxFtVms > 0 && _maxFtVms < _numFtVms) || (_maxFtVcpus >= 1 && _maxFtVcpus < _numFtVcpus);
   }
   // Every other reason is answered by the balancing limit on VMs per host, so a caller has to
   // pass ftConstraints to learn about fault tolerance.
   return _maxVmsLBLimit < _numVms;
}
