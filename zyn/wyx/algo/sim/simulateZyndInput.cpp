// The simulated server's input files: simulated hosts ("simhosts.txt"),
// simulated VMs and their workload phases ("simvms.txt") and the network
// reservations of VM NICs ("simnets.txt").
#include "wyx/algo/sim/simulateZynd.h"

#include "featureStateSwitch/featureState.h"
#include "wyx/algo/qorDatastore.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/sim/simInputReport.h"
#include "wyx/algo/sim/simInputScanner.h"
#include "wyx/ruxa/qorNetHost.h"
#include "wyx/ruxa/qorNetVm.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

namespace {
// Hypervisor version of every simulated host: 6.0.
constexpr int kSimHostVersion = 0x60000;

// The fields of the line files and their ranges (a word field has none).
// Sizes are the model's 32-bit values; a host has at most 65536 CPUs and
// 1024 NICs, and its capacities (MHz per CPU × CPUs + 400, MB + 200, NICs ×
// Mbps) must also fit in 32 bits, which the reader checks on the line as a
// whole. A VM has at most as many vCPUs as a host may have CPUs, so that
// vCPUs × MHz per CPU stays far inside 64 bits. Percents are 0 to 100 (100 %
// shared halves the memory a VM consumes; more would make it negative or
// divide by zero). A phase lasts at most a year, the longest period a series
// may give, so that the clock plus a phase stays inside the int seconds.
constexpr int64_t kMaxSimHostCpus = 65536;
constexpr int64_t kMaxSimHostNics = 1024;
constexpr int64_t kMaxPhaseSeconds = 31536000;
// The hypervisor's share of a host's capacities, and the largest MHz (of all
// CPUs) and MB a host may have with it added.
constexpr int64_t kSimHostOverheadMhz = 400;
constexpr int64_t kSimHostOverheadMB = 200;
constexpr int64_t kMaxSimHostMhz = kQorSimIntMax - kSimHostOverheadMhz;
constexpr int64_t kMaxSimHostMB = kQorSimIntMax - kSimHostOverheadMB;

const QorSimNumber kHostFields[] = {
   {"name", 1, 0},
   {"MHz per CPU", 1, kMaxSimHostMhz},
   {"memory MB", 1, kMaxSimHostMB},
   {"CPUs", 1, kMaxSimHostCpus},
   {"base power W", 0, kQorSimIntMax},
   {"CPU power W", 0, kQorSimIntMax},
   {"boot time s", 0, kQorSimIntMax},
   {"shutdown time s", 0, kQorSimIntMax},
   {"NICs", 0, kMaxSimHostNics},
   {"NIC capacity Mbps", 0, kQorSimIntMax},
   {"state", 1, 0},
   {"datastore set", 1, 0},
};
const QorSimFieldTable kHostTable = {kHostFields, sizeof kHostFields / sizeof kHostFields[0]};

// The numbers of a distribution are held to their series' range when the
// distribution is made (MakeInputDist); here only to the int range.
const QorSimNumber kVmFields[] = {
   {"name", 1, 0},
   {"vCPUs", 0, kMaxSimHostCpus},
   {"memory MB", 0, kQorSimIntMax},
   {"CPU load type", 1, 0},
   {"CPU load first number", kQorSimIntMin, kQorSimIntMax},
   {"CPU load second number", kQorSimIntMin, kQorSimIntMax},
   {"CPU period type", 1, 0},
   {"CPU period first number", kQorSimIntMin, kQorSimIntMax},
   {"CPU period second number", kQorSimIntMin, kQorSimIntMax},
   {"zero pages percent", 0, 100},
   {"shared percent", 0, 100},
   {"memory load type", 1, 0},
   {"memory load first number", kQorSimIntMin, kQorSimIntMax},
   {"memory load second number", kQorSimIntMin, kQorSimIntMax},
   {"memory period type", 1, 0},
   {"memory period first number", kQorSimIntMin, kQorSimIntMax},
   {"memory period second number", kQorSimIntMin, kQorSimIntMax},
   {"phase length s", 0, kMaxPhaseSeconds},
   {"host", 1, 0},
   {"compatible hosts", 1, 0},
   {"network load type", 1, 0},
   {"network load first number", kQorSimIntMin, kQorSimIntMax},
   {"network load second number", kQorSimIntMin, kQorSimIntMax},
   {"network period type", 1, 0},
   {"network period first number", kQorSimIntMin, kQorSimIntMax},
   {"network period second number", kQorSimIntMin, kQorSimIntMax},
};
const QorSimFieldTable kVmTable = {kVmFields, sizeof kVmFields / sizeof kVmFields[0]};

const QorSimNumber kNetFields[] = {
   {"vm", 1, 0},
   {"reservation Mbps", 1, kQorSimIntMax},
   {"NIC key", 0, kQorSimIntMax},
   {"uplinks", 1, 0},
};
const QorSimFieldTable kNetTable = {kNetFields, sizeof kNetFields / sizeof kNetFields[0]};

typedef QorSimField Field;

int ScanFields(QorSimScanner& in, const char* pattern, std::vector<Field>& fields, QorSimScanStop& stop)
{
   return QorSimScanFields(in, pattern, fields, &stop);
}

// The names of an uplink team, split at every comma: "a,,b" holds an empty
// one between a and b, and "," two.
std::vector<std::string> SplitUplinks(const std::string& list)
{
   std::vector<std::string> names;
   size_t from = 0;
   for (size_t comma = list.find(','); comma != std::string::npos; comma = list.find(',', from)) {
      names.push_back(list.substr(from, comma - from));
      from = comma + 1;
   }
   names.push_back(list.substr(from));
   return names;
}

bool IsComment(const std::string& line)
{
   std::istringstream words(line);
   std::string first;
   return (words >> first) && first[0] == '#';
}

// The bounds of a normal distribution and the series suffix of one
// distribution field.
struct DistField {
   const char* what; // for the message of an unknown type word
   const char* suffix;
   bool period;
};

const DistField kCpuLoad = {"load", "_cpuload.txt", false};
const DistField kCpuPeriod = {"period", "_cpuperiod.txt", true};
const DistField kMemLoad = {"memory load", "_memload.txt", false};
const DistField kMemPeriod = {"memory period", "_memperiod.txt", true};
const DistField kNetLoad = {"network load", "_netload.txt", false};
const DistField kNetPeriod = {"net period", "_netperiod.txt", true};

// The distribution of the three fields starting at `first`, its period
// bounded by the phase length; null, with the message logged, for an
// unknown type word.
QorSimDistPtr MakeDist(const std::vector<Field>& fields, size_t first, const DistField& kind, const std::string& name,
                       int phaseLength, int lineNum, std::string& refusal)
{
   Brakvel::Optional<int> max;
   if (kind.period && phaseLength >= 1) {
      max = phaseLength;
   }
   return QorSimZynd::MakeInputDist(fields, first, kind.period, max,
                                    std::string(precomputedStatsRoot) + name + kind.suffix, kind.what, lineNum,
                                    refusal);
}

// The first word of each line from `from` on that is neither blank nor a
// comment: the hosts a stop of the simulated hosts file leaves unread.
std::vector<std::pair<std::string, int>> NamesFrom(const std::vector<std::string>& lines, size_t from)
{
   std::vector<std::pair<std::string, int>> names;
   for (size_t i = from; i < lines.size(); i++) {
      std::istringstream words(lines[i]);
      std::string first;
      if ((words >> first) && first[0] != '#') {
         names.emplace_back(first, static_cast<int>(i) + 1);
      }
   }
   return names;
}
} // namespace

QorSimDistPtr QorSimZynd::MakeInputDist(const std::vector<QorSimField>& fields, size_t first, bool period,
                                        Brakvel::Optional<int> periodMax, const std::string& seriesPath,
                                        const char* what, int lineNum, std::string& refusal)
{
   refusal.clear();
   const std::string& type = fields[first].word;
   const int a = fields[first + 1].number;
   const int b = fields[first + 2].number;
   // A number given in place of a series is a value of the same field, so it
   // has the series' range: the values the simulated VMs, disks and
   // datastores carry through their int arithmetic.
   int low = 0;
   int high = 0;
   QorSimSeriesRange(seriesPath, low, high);
   const bool uniform = type == "uniform";
   if (uniform || type == "constant" || type == "normal") {
      for (const int value : uniform ? std::vector<int>{a, b} : std::vector<int>{a}) {
         if (value < low || value > high) {
            refusal = std::string(what) + " " + type + " value " + std::to_string(value) + " is outside " +
                      std::to_string(low) + " to " + std::to_string(high) + " (the range of " + seriesPath +
                      "), skipping";
            QOR_LOG(qorLogVar, QorLevel::error, "line %1: %2", lineNum, refusal);
            return nullptr;
         }
      }
   }
   const Brakvel::Optional<int> min = period ? 1 : 0;
   const Brakvel::Optional<int> max = periodMax.has_value() ? std::min(*periodMax, high) : high;
   QorSimDistPtr dist = QorSimDistCreate(type, a, b, min, max, seriesPath);
   if (!dist) {
      QOR_LOG(qorLogVar, QorLevel::error, "invalid %1 type %2 on line %3, skipping", what, type, lineNum);
      return nullptr;
   }
   dist->InitVals(1000);
   return dist;
}

void QorSimZynd::ParseHostsFile(const std::string& filename)
{
   std::vector<std::string> lines = QorSimReadLines(filename);
   std::set<QorId> ids;
   int lineNum = 0;
   for (const std::string& line : lines) {
      lineNum++;
      if (IsComment(line)) {
         continue;
      }
      QorSimScanner in(line);
      std::vector<Field> f;
      QorSimScanStop stop;
      int converted = ScanFields(in, "sdddddddddss", f, stop);
      if (converted < 10 && stop.found.empty()) {
         QOR_LOG(qorLogVar, QorLevel::error, "invalid line %1, only %2 fields converted, stopping", lineNum,
                 std::max(converted, 0));
         // A line that ends before its tenth field ends the reading (a blank
         // line too): this line and every host line after it are left out.
         const std::vector<std::pair<std::string, int>> unread = NamesFrom(lines, static_cast<size_t>(lineNum) - 1);
         QorSimInput::Dropped(filename, lineNum,
                              "only " + std::to_string(std::max(converted, 0)) +
                                 " fields converted (10 to 12 needed), reading stops here: " +
                                 std::to_string(unread.size()) + " line(s) from here on are not read");
         for (const auto& entry : unread) {
            QorSimInput::NoteRefused(filename, entry.first, entry.second,
                                     "reading stopped at line " + std::to_string(lineNum) + ", which has only " +
                                        std::to_string(std::max(converted, 0)) + " fields");
         }
         break;
      }
      if (converted < 10 || stop.tooLong) {
         // A field that does not convert refuses its own line only.
         const std::string why =
            (converted < 10 ? "only " + std::to_string(converted) + " fields converted (10 to 12 needed): "
                            : std::string()) +
            QorSimStopRefusal(kHostTable, stop) + ", skipping";
         QorSimInput::LoggedAndDropped(QorLevel::error, filename, lineNum, why);
         if (!f.empty()) {
            QorSimInput::NoteRefused(filename, f[0].word, lineNum, why);
         }
         continue;
      }
      const std::string& name = f[0].word;
      // Left out with the reason told on standard error and noted for the
      // hosts file, which names the host again.
      auto drop = [&](const std::string& why) {
         QorSimInput::Dropped(filename, lineNum, why);
         QorSimInput::NoteRefused(filename, name, lineNum, why);
      };
      if (name.find('/') != std::string::npos) {
         QOR_LOG(qorLogVar, QorLevel::error, "%1 line %2: host name %3 contains '/', skipping", filename, lineNum,
                 name);
         drop("host name " + name + " contains '/', skipping");
         continue;
      }
      if (_simHosts.count(name) != 0) {
         QOR_LOG(qorLogVar, QorLevel::error, "%1 line %2: host %3 is already defined, skipping", filename, lineNum,
                 name);
         QorSimInput::Dropped(filename, lineNum,
                              "host " + name + " is already defined (on line " +
                                 std::to_string(QorSimInput::DeclaredAt(filename, name)) + "), skipping");
         continue;
      }
      // Hosts and datastores share one id map.
      if (_storageSimulation && FindDataStore(name)) {
         QOR_LOG(qorLogVar, QorLevel::error, "%1 line %2: host %3 has the name of a datastore, skipping", filename,
                 lineNum, name);
         drop("host " + name + " has the name of a datastore, skipping");
         continue;
      }
      // A line has twelve fields at most: a word after the twelfth is a
      // mistake (a datastore list written with spaces, say), not ignored.
      if (converted == 12 && !in.AtEnd()) {
         const std::string why = "host " + name + ": words after field 12, from '" + in.PeekWord() + "', skipping";
         QOR_LOG(qorLogVar, QorLevel::error, "%1 line %2: %3", filename, lineNum, why);
         drop(why);
         continue;
      }
      int state = QOR_HOST_OK;
      if (converted >= 11) {
         char* end = nullptr;
         long value = std::strtol(f[10].word.c_str(), &end, 10);
         if (*end != '\0' || !QorIsValidHostState(value)) {
            QOR_LOG(qorLogVar, QorLevel::error, "%1 line %2: invalid host state %3, skipping", filename, lineNum,
                    f[10].word);
            drop("invalid host state " + f[10].word + " (1 to 6), skipping");
            continue;
         }
         state = static_cast<int>(value);
      }
      const std::string outOfRange = QorSimFieldsRefusal(kHostTable, f);
      if (!outOfRange.empty()) {
         const std::string why = "host " + name + ": " + outOfRange + ", skipping";
         QOR_LOG(qorLogVar, QorLevel::error, "%1 line %2: %3", filename, lineNum, why);
         drop(why);
         continue;
      }
      int mhz = f[1].number;
      int mem = f[2].number;
      int cpus = f[3].number;
      int nics = f[8].number;
      int nicMbps = f[9].number;
      // Capacities are ints with the hypervisor's share added (400 MHz,
      // 200 MB); a host takes 50 VMs per CPU; the NIC capacities add up in
      // 32 bits.
      // (Memory and its share fit by the field's range.)
      const std::string what = "host " + name;
      QorSimRequire(static_cast<int64_t>(cpus) * mhz <= kMaxSimHostMhz, filename, "line", lineNum,
                    what + ": field 4 (CPUs) x field 2 (MHz per CPU), " + std::to_string(cpus) + " x " +
                       std::to_string(mhz) + ", is more than " + std::to_string(kMaxSimHostMhz) +
                       " MHz (with the hypervisor's 400, 2147483647)");
      QorSimRequire(static_cast<int64_t>(nics) * nicMbps <= INT_MAX, filename, "line", lineNum,
                    what + ": field 9 (NICs) x field 10 (NIC capacity Mbps), " + std::to_string(nics) + " x " +
                       std::to_string(nicMbps) + ", is more than 2147483647 Mbps");
      QorSimInput::NoteDeclared(filename, name, lineNum);
      QorId id = GetHostQORId(name, true);
      Brakvel::Ref<QorSimHost> host = Brakvel::MakeRef<QorSimHost>(
         name, id, kSimHostVersion, mhz, cpus, mem, f[4].number, f[5].number, f[6].number, f[7].number);
      host->SetServer(this);
      // The state it starts in: no transition, no boot or shutdown.
      host->QorDirectHost::SetHostState(static_cast<ZynQorHostState>(state));
      host->_maxVms = 50 * cpus;
      host->_maxVcpus = 50 * cpus;
      host->_availPortsPerDvs["dvswitch1"] = _availPortsPerSwitch;
      if (nics >= 1) {
         QorNetHost::PnicCapacityMap capacities;
         QorNetHost::UplinkToPnicMap uplinks;
         for (int i = 0; i < nics; i++) {
            std::string pnic = "pnic" + std::to_string(i);
            capacities[pnic] = nicMbps;
            uplinks["uplink" + std::to_string(i)] = pnic;
         }
         host->_netHost = Brakvel::MakeRef<QorNetHost>(name, capacities, QorNetHost::VnicToPnicMap());
         host->_netHost->_uplinkNameToPnicMap["dvswitch1"] = uplinks;
         if (FeatureState_IsOn(FeatureList.NetworkAwareWyx)) {
            host->_totalPnicCapacityMbps = static_cast<uint32_t>(static_cast<int64_t>(nics) * nicMbps);
         }
      }
      if (_storageSimulation) {
         ConnectHostDatastores(host.GetPtr(), converted >= 12 ? f[11].word : std::string("allDS"));
      }
      _simHosts[name] = host;
      ids.insert(id);
      QOR_LOG(qorLogVar, QorLevel::verbose, "add host %1 in state: %2", name, state);
   }
   AddHostset("allHosts", ids);
}

void QorSimZynd::ParseVmsFile(const std::string& filename)
{
   std::vector<std::string> lines = QorSimReadLines(filename);
   NameIndexScope names(*this);
   int lineNum = 0;
   for (const std::string& line : lines) {
      lineNum++;
      if (IsComment(line)) {
         continue;
      }
      QorSimScanner in(line);
      std::vector<Field> f;
      QorSimScanStop stop;
      int converted = ScanFields(in, "sddsddsddddsddsdddsssddsdd", f, stop);
      if ((converted != 20 && converted != 26) || stop.tooLong) {
         QOR_LOG(qorLogVar, QorLevel::error, "invalid line %1, only %2 fields converted, skipping", lineNum,
                 std::max(converted, 0));
         // A line that just ends early says so; one that holds what does not
         // convert names the field and what stood there.
         QorSimInput::Dropped(filename, lineNum,
                              "only " + std::to_string(std::max(converted, 0)) + " fields converted (20 or 26 needed)" +
                                 (stop.found.empty() ? std::string() : ": " + QorSimStopRefusal(kVmTable, stop)) +
                                 ", skipping");
         continue;
      }
      const std::string& name = f[0].word;
      // A line has 26 fields at most: a word after the last is a mistake,
      // not ignored.
      if (converted == 26 && !in.AtEnd()) {
         QorSimInput::LoggedAndDropped(QorLevel::error, filename, lineNum,
                                       "vm " + name + ": words after field 26, from '" + in.PeekWord() +
                                          "', skipping");
         continue;
      }
      const std::string& hostName = f[18].word;
      int phaseLength = f[17].number;
      QorSimVm* existing = FindSimVm(name);
      QorVm* qorVm = nullptr;
      QorSimHost* host = nullptr;
      if (existing == nullptr) {
         // Names go into the series paths under "stats.d/".
         if (name.find('/') != std::string::npos) {
            QOR_LOG(qorLogVar, QorLevel::error, "%1 line %2: vm name %3 contains '/', skipping", filename, lineNum,
                    name);
            QorSimInput::Dropped(filename, lineNum, "vm name " + name + " contains '/', skipping");
            continue;
         }
         qorVm = QorVm::FromNode(GetNodeByName(name));
         if (qorVm == nullptr) {
            QOR_LOG(qorLogVar, QorLevel::error, "%1 line %2: vm %3 is not a vm of the resources file, skipping",
                    filename, lineNum, name);
            QorSimInput::Dropped(filename, lineNum, "vm " + name + " is not a vm of the resources file, skipping");
            continue;
         }
         if (hostName != "delayplace") {
            host = FindSimHost(hostName);
            if (host == nullptr || !FindHost(_hostSet, hostName)) {
               QOR_LOG(qorLogVar, QorLevel::error,
                       "%1 line %2: host %3 of vm %4 is not a simulated host of the cluster, skipping", filename,
                       lineNum, hostName, name);
               QorSimInput::Dropped(filename, lineNum,
                                    "host " + hostName + " of vm " + name +
                                       " is not a simulated host of the cluster, skipping");
               continue;
            }
            // A host in standby or not connected runs nothing: the VM would
            // run there unseen (in no configuration, at no power cost) and
            // never be moved. The first refresh, before this file is read,
            // took a host written as entering standby into standby and one
            // written as going down out of the cluster, with no VM on them.
            const ZynQorHostState state = host->GetHostState();
            if (state == QOR_HOST_STANDBY || state == QOR_HOST_NOT_CONNECTED) {
               QorSimInput::LoggedAndDropped(QorLevel::error, filename, lineNum,
                                             "host " + hostName + " of vm " + name +
                                                (state == QOR_HOST_STANDBY ? " is in standby" : " is not connected") +
                                                " and runs no vm, skipping");
               continue;
            }
         }
      }
      // Every line, a further phase too, holds its numbers in their ranges
      // (a negative phase length would put the phase change behind the
      // clock and queue load changes in the past for ever).
      const std::string outOfRange = QorSimFieldsRefusal(kVmTable, f);
      if (!outOfRange.empty()) {
         const std::string why = "vm " + name + ": " + outOfRange + ", skipping";
         QorSimInput::LoggedAndDropped(QorLevel::error, filename, lineNum, why);
         continue;
      }

      std::string refusal;
      auto badType = [&](size_t first, const DistField& kind) {
         QorSimInput::Dropped(filename, lineNum,
                              !refusal.empty() ? "vm " + name + ": " + refusal
                                               : std::string("invalid ") + kind.what + " type " + f[first].word +
                                                    " (constant, uniform, normal or precomputed), skipping");
      };
      QorSimDistPtr load = MakeDist(f, 3, kCpuLoad, name, phaseLength, lineNum, refusal);
      if (!load) {
         badType(3, kCpuLoad);
         continue;
      }
      QorSimDistPtr period = MakeDist(f, 6, kCpuPeriod, name, phaseLength, lineNum, refusal);
      if (!period) {
         badType(6, kCpuPeriod);
         continue;
      }
      QorSimDistPtr loadMem = MakeDist(f, 11, kMemLoad, name, phaseLength, lineNum, refusal);
      if (!loadMem) {
         badType(11, kMemLoad);
         continue;
      }
      QorSimDistPtr periodMem = MakeDist(f, 14, kMemPeriod, name, phaseLength, lineNum, refusal);
      if (!periodMem) {
         badType(14, kMemPeriod);
         continue;
      }
      QorSimDistPtr loadNet;
      QorSimDistPtr periodNet;
      if (converted == 26) {
         loadNet = MakeDist(f, 20, kNetLoad, name, phaseLength, lineNum, refusal);
         if (!loadNet) {
            badType(20, kNetLoad);
            continue;
         }
         periodNet = MakeDist(f, 23, kNetPeriod, name, phaseLength, lineNum, refusal);
         if (!periodNet) {
            badType(23, kNetPeriod);
            continue;
         }
      }

      if (existing != nullptr) {
         existing->AddWorkload(std::move(load), std::move(period), std::move(loadMem), std::move(periodMem),
                               phaseLength, std::move(loadNet), std::move(periodNet));
         continue;
      }

      int vcpus = f[1].number;
      int memMB = f[2].number;
      qorVm->SetMemMB(memMB);
      qorVm->_ovhdRsvdMB = 75;
      qorVm->_numVcpus = vcpus;
      std::unique_ptr<QorSimVm> simVm(new QorSimVm(name, vcpus, memMB, std::move(load), std::move(period),
                                                   std::move(loadMem), std::move(periodMem), phaseLength,
                                                   std::move(loadNet), std::move(periodNet)));
      simVm->SetMemUsage(f[9].number, f[10].number);
      simVm->_curAlloc = qorVm->_qorAlloc;
      simVm->grpId = qorVm->GetId();
      QorSimVm* vm = simVm.get();
      _simVms[name] = std::move(simVm);

      QorHostSet compatible;
      if (_hostsetMap.count(f[19].word) == 0) {
         QOR_LOG(qorLogVar, QorLevel::warning, "%1 line %2: host set %3 of vm %4 is not defined, it is taken as empty",
                 filename, lineNum, f[19].word, name);
         QorSimInput::Dropped(filename, lineNum,
                              "host set " + f[19].word + " of vm " + name +
                                 " is not defined, it is taken as empty (the vm fits on no host)");
      }
      GetHostset(f[19].word, compatible);
      qorVm->SetAllCompatibilitySets(compatible);
      qorVm->SetVmState(QOR_VM_POWERED_OFF);

      if (host == nullptr) {
         QOR_LOG(qorLogVar, QorLevel::verbose, "not placing vm %1 yet", name);
         continue;
      }
      QOR_LOG(qorLogVar, QorLevel::verbose, "add vm %1 on host %2", name, hostName);
      QOR_LOG(qorLogVar, QorLevel::verbose, "cpu=%1/%2/%3, mem=%4/%5/%6, %7zero/%8shared", f[3].word, f[4].number,
              f[5].number, f[11].word, f[12].number, f[13].number, f[9].number, f[10].number);
      if (converted == 26) {
         QOR_LOG(qorLogVar, QorLevel::verbose, "net=%1/%2/%3", f[20].word, f[21].number, f[22].number);
      }
      qorVm->SetVmState(QOR_VM_POWERED_ON);
      vm->SetLoadChangeTime(0);
      host->AddSimVm(vm);
      qorVm->_runningOn = host->GetId();
   }
   ReportVmsNotSimulated(filename);
}

void QorSimZynd::ReportVmsNotSimulated(const std::string& filename)
{
   // A VM of the resources file without a line of its own here stays in
   // the pool tree, powered off, and never runs.
   class Unsimulated : public QORNodeFunction {
   public:
      Unsimulated(const QorSimZynd& server, const std::string& file) : _server(server), _file(file) {}
      void operator()(QorNode* node) override
      {
         if (node->IsVm() && _server.FindSimVm(node->GetName()) == nullptr) {
            QorSimInput::Dropped(_server._resFile, QorSimInput::DeclaredAt(_server._resFile, node->GetName()),
                                 "vm " + node->GetName() + " has no line in " + _file + ", it is never simulated");
         }
      }

   private:
      const QorSimZynd& _server;
      const std::string& _file;
   };
   Unsimulated report(*this, filename);
   QORForAllNodesDo(_qorRootGroup, report);
}

void QorSimZynd::ParseNetIOFile(const std::string& filename)
{
   QorSimScanner in(QorSimScanner::ReadFile(filename));
   NameIndexScope names(*this);
   // The uplinks the hosts of the cluster have, and the line of each VM's
   // NIC key, for the records that name them again.
   std::set<std::string> uplinks;
   for (const auto& entry : _simHosts) {
      const QorSimHost* host = entry.second.GetPtr();
      if (host->_netHost && FindHost(_hostSet, entry.first)) {
         for (const auto& uplink : host->_netHost->_uplinkNameToPnicMap["dvswitch1"]) {
            uplinks.insert(uplink.first);
         }
      }
   }
   std::map<std::pair<std::string, int32_t>, int> keys;
   for (int record = 1;; record++) {
      std::vector<Field> f;
      if (in.AtEnd()) {
         break;
      }
      const size_t start = in.Position();
      const int line = in.LineAt(start);
      const std::string recordText = "record " + std::to_string(record);
      // A refused record ends where it costs the fewest records (its line,
      // when it ran on into the next one), told with its line.
      auto refuse = [&](const std::string& why) {
         QorSimInput::Dropped(filename, line, recordText + ": " + why + in.SkipRecord(start, kNetTable.count));
      };
      if (in.PeekWord()[0] == '#') {
         QorSimTellHashRecord(in, start, filename, line, recordText);
         continue;
      }
      QorSimScanStop stop;
      int converted = ScanFields(in, "sdds", f, stop);
      if (converted < 4) {
         QorSimRecordStop(in, start, kNetTable.count, static_cast<int>(kNetTable.count) - 1, stop);
         converted = stop.field;
         QOR_LOG(qorLogVar, QorLevel::error, "invalid line %1, only %2 fields converted, skipping", record, converted);
         refuse("only " + std::to_string(converted) + " of its 4 fields converted (" +
                QorSimStopRefusal(kNetTable, stop) + "), skipping");
         continue;
      }
      if (const int into = in.EndsInsideLaterLine(start)) {
         refuse(std::string("vm ") + f[0].word + QorSimShortRecord(into));
         continue;
      }
      const std::string& name = f[0].word;
      const int reservation = f[1].number;
      if (!kNetFields[1].Holds(reservation)) {
         QOR_LOG(qorLogVar, QorLevel::error, "invalid line %1, no reservation (%2), skipping", record, reservation);
         refuse("no reservation (" + QorSimFieldsRefusal(kNetTable, f) + "), skipping");
         continue;
      }
      // A decimal integer of its range: "0x10" and "010" are no other
      // number than they read as in every other field.
      const int32_t key = f[2].number;
      if (!kNetFields[2].Holds(key)) {
         const std::string why = "invalid NIC key (" + QorSimFieldsRefusal(kNetTable, f) + "), skipping";
         QOR_LOG(qorLogVar, QorLevel::error, "%1 line %2: %3: %4", filename, line, recordText, why);
         refuse(why);
         continue;
      }
      QorVm* vm = QorVm::FromNode(GetNodeByName(name));
      if (vm == nullptr) {
         QOR_LOG(qorLogVar, QorLevel::error, "%1 record %2: vm %3 not found, skipping", filename, record, name);
         refuse("vm " + name + " not found, skipping");
         continue;
      }
      // Uplink names are separated by commas only, none of them empty, and
      // each is one a host of the cluster has: a team of none of them would
      // carry nothing.
      std::vector<std::string> team;
      std::string badUplink;
      if (f[3].word != "all") {
         team = SplitUplinks(f[3].word);
      }
      if (f[3].word.find(';') != std::string::npos) {
         badUplink = "uplinks " + f[3].word + " hold a ';' (uplink names are separated by commas)";
         team.clear();
      }
      for (const std::string& uplink : team) {
         if (uplink.empty()) {
            badUplink = "uplinks " + f[3].word + " of vm " + name + " hold an empty uplink name";
            break;
         }
         if (uplinks.count(uplink) == 0) {
            badUplink = "uplink " + uplink + " of vm " + name + " is an uplink of no host of the cluster";
            break;
         }
      }
      if (!badUplink.empty()) {
         QOR_LOG(qorLogVar, QorLevel::error, "%1 line %2: %3: %4, skipping", filename, line, recordText, badUplink);
         refuse(badUplink + ", skipping");
         continue;
      }
      const auto first = keys.emplace(std::make_pair(name, key), line);
      if (!first.second) {
         const std::string why = "NIC key " + std::to_string(key) + " of vm " + name +
                                 " is already defined (on line " + std::to_string(first.first->second) +
                                 "), skipping";
         QOR_LOG(qorLogVar, QorLevel::error, "%1 line %2: %3: %4", filename, line, recordText, why);
         refuse(why);
         continue;
      }
      if (!vm->_netVm) {
         vm->_netVm = Brakvel::MakeRef<QorNetVm>(vm->_moRef ? vm->_moRef->GetId() : name);
      }
      // Named uplinks are the switch's port names ("uplink" i): each host
      // turns them into its own NICs ("pnic" i) wherever the reservation is
      // placed. A team of "all" is empty and turns into every NIC either way,
      // so a VM without names keeps its record as it was.
      if (!team.empty()) {
         vm->_netVm->_uplinkNameConversion = true;
      }
      QOR_LOG(qorLogVar, QorLevel::info, "Adding Vnic to VM %1, vnic %2, reservation %3 uplink %4", name, key,
              reservation, f[3].word);
      vm->_netVm->AddVnic(key, reservation, DVS, team, "dvswitch1", "dvpg1");
   }
}
