// Diagnostics of the algorithm object: the CSV tables of hosts, VMs and
// cluster settings written before and after a non-resource-actions run, the
// verbose log of which VM runs on which host, and the verbose logs of the
// hosts' demand and the cluster's active capacity before the power step.

#include "wyx/algo/engine/qorRebalanceAlgorithm.h"

#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/zynQorUtil.h"
#include "wyx/algo/base/qorLog.h"

#include <cstdint>
#include <fstream>
#include <utility>
#include <string>

namespace {

// The line of the demand log is held to what a buffer of this many
// characters (its terminator included) takes.
constexpr size_t kDemandLogLineSize = 4096;

const char* const kCsvHeaderHost =
   "Host Name,Host Id,CPU Raw Capacity (MHz),CPU Capacity (MHz),CPU Entitled (MHz),CPU Normalized Entitlement,"
   "Memory Raw Capacity (MB),Memory Capacity (MB),Memory Entitled (MB),Memory Normalized Entitlement,"
   "Number of VMs,Host State";
const char* const kCsvHeaderVm =
   "VM Name,VM Id,Parent Host Name,Parent Host Id,VM CPU Config,VM CPU Reservation,VM CPU Limit,VM CPU Active,"
   "VM CPU Entitled,VM Memory Config,VM Memory Reservation,VM Memory Limit,VM Memory Active,VM Memory Demand,"
   "VM Memory Swapped Overhead,VM Memory Entitled";

bool VerboseOn()
{
   return QorLogDetail::Get(qorLogVar)->IsEnabled(QorLevel::verbose);
}

// A text field of a CSV record: as it is, unless a comma, quote or line end
// in it would split or end the record; then quoted, inner quotes doubled.
std::string CsvText(const std::string& text)
{
   if (text.find_first_of(",\"\r\n") == std::string::npos) {
      return text;
   }
   std::string quoted = "\"";
   for (const char c : text) {
      if (c == '"') {
         quoted += '"';
      }
      quoted += c;
   }
   quoted += '"';
   return quoted;
}

const char* DemandHistoryName(DemandHistory history)
{
   switch (history) {
   case DEMAND_HISTORY_ON:
      return "host-on";
   case DEMAND_HISTORY_OFF:
      return "host-off";
   case DEMAND_HISTORY_CB:
      return "demand-costbenefit";
   case DEMAND_HISTORY_SR:
      return "demand-softrules";
   default:
      return "unknown";
   }
}

// Appends the piece when it fits in what is left of the line's buffer (room
// for the terminator kept); false when it does not.
bool AppendIfFits(std::string& line, const std::string& piece)
{
   const size_t left = line.size() < kDemandLogLineSize ? kDemandLogLineSize - line.size() : 0;
   if (piece.size() >= left) {
      return false;
   }
   line += piece;
   return true;
}

} // namespace

// ------------------------------------------------------------- CSV tables

void QorRebalanceAlgorithm::PrintCsv(const char* csvDir, bool before) const
{
   if (csvDir == nullptr || csvDir[0] == '\0') {
      return;
   }
   const std::string dir(csvDir);
   const std::string hostPath = dir + (before ? "/PreWyxHostCfg.csv" : "/PostWyxHostCfg.csv");
   const std::string vmPath = dir + (before ? "/PreWyxVmCfg.csv" : "/PostWyxVmCfg.csv");
   const std::string clusterPath = dir + (before ? "/PreWyxCfg.csv" : "/PostWyxCfg.csv");

   std::ofstream hostCsv(hostPath, std::ios::out | std::ios::trunc);
   std::ofstream vmCsv(vmPath, std::ios::out | std::ios::trunc);
   std::ofstream clusterCsv(clusterPath, std::ios::out | std::ios::trunc);
   if (!hostCsv.is_open() || !vmCsv.is_open() || !clusterCsv.is_open()) {
      QOR_LOG(qorLogVar, QorLevel::error, "Error: opening csv files");
      return;
   }

   clusterCsv << "Setting,Value\n";
   const QorTime now = ZynQorUtil::GetCurrentTime();
   clusterCsv << "Time," << static_cast<uint64_t>(static_cast<double>(now) / 1e6) << '\n';
   clusterCsv << "Idle Percent Memory," << Options().GetIntOption(QOR_OPT_PERCENT_IDLE_MB_IN_MEM_DEMAND) << '\n';

   hostCsv << kCsvHeaderHost << '\n';
   vmCsv << kCsvHeaderVm << '\n';
   for (const auto& entry : _resourceProviders) {
      const QorRebalHost* host = dynamic_cast<const QorRebalHost*>(entry.second.GetPtr());
      if (host == nullptr || host->_snapshotHost == nullptr) {
         continue;
      }
      const QorHost& model = *host->_snapshotHost;
      hostCsv << CsvText(model.GetName()) << ',' << host->GetId() << ',' << model._rawCap[QOR_RESOURCE_CPU] << ','
              << model._capacity._total[QOR_RESOURCE_CPU] << ',' << host->_entitledSum[QOR_RESOURCE_CPU] << ','
              << GetHostNormEntitled(host->GetId(), QOR_RESOURCE_CPU) << ',' << model._rawCap[QOR_RESOURCE_MEM]
              << ',' << model._capacity._total[QOR_RESOURCE_MEM] << ',' << host->_entitledSum[QOR_RESOURCE_MEM]
              << ',' << GetHostNormEntitled(host->GetId(), QOR_RESOURCE_MEM) << ',' << host->_vms.size() << ','
              << QorHostStateStr(host->_state) << '\n';

      for (const auto& vmEntry : host->_vms) {
         const QorRebalVm& vm = *vmEntry.second;
         const QorVm& modelVm = *vm._snapshotVm;
         const QorResourceAllocInfo& cpu = vm._qorAlloc._resAlloc[QOR_RESOURCE_CPU];
         const QorResourceAllocInfo& mem = vm._qorAlloc._resAlloc[QOR_RESOURCE_MEM];
         const int64_t cpuConfig = static_cast<int64_t>(modelVm._numVcpus) * model._cpuMhz;
         vmCsv << CsvText(vm.GetName()) << ',' << vm.GetId() << ',' << CsvText(model.GetName()) << ','
               << host->GetId() << ',' << cpuConfig << ',' << cpu.GetReservationOr0() << ','
               << cpu.GetLimitOrUnlimited() << ',' << vm._activeMhz << ','
               << vm.GetEntitledResource(QorEntitled::CPU_MHZ) << ',' << modelVm._memMB << ','
               << mem.GetReservationOr0() << ',' << mem.GetLimitOrUnlimited() << ',' << vm._activeMB << ','
               << vm._demandMB << ',' << modelVm._fyxSwappedOverhead << ','
               << vm.GetEntitledResource(QorEntitled::MEM_MB) << '\n';
      }
   }

   const float imbalance = GetOverallImbalance();
   clusterCsv << "Overall imbalance," << imbalance << '\n';
   clusterCsv << "Star Rating," << GetStarRating(imbalance) << '\n';
   clusterCsv << "Zabrix Rate," << _config->_zabrixRate << '\n';
   clusterCsv << "Goodness Threshold," << GetGoodnessThreshold(_config->_zabrixRate - 1) << '\n';

   // A table cut short (a full disk) must not pass for a complete one.
   const std::pair<std::ofstream*, const std::string*> tables[] = {
      {&hostCsv, &hostPath}, {&vmCsv, &vmPath}, {&clusterCsv, &clusterPath}};
   for (const auto& table : tables) {
      table.first->close();
      if (table.first->fail()) {
         QOR_LOG(qorLogVar, QorLevel::error, "Error: writing csv file %1", *table.second);
      }
   }
}

// ------------------------------------------------------------ verbose logs

void QorRebalanceAlgorithm::LogVmHostConfig() const
{
   if (!VerboseOn()) {
      return;
   }
   for (const auto& entry : _resourceProviders) {
      const QorResourceProvider& host = *entry.second;
      for (const auto& vmEntry : host._vms) {
         const QorRebalVm& vm = *vmEntry.second;
         if (!vm.IsSpare()) {
            QOR_LOG(qorLogVar, QorLevel::verbose, "vm:%1 on host:%2", vm.GetName(), host.GetName());
         }
      }
   }
}

void QorRebalanceAlgorithm::LogHostDemand(DemandHistory history) const
{
   if (!VerboseOn()) {
      return;
   }
   std::string line = std::string(DemandHistoryName(history)) + " LogHostDemand: ";
   // Hosts are listed while they fit; the total only counts what is listed
   // and is left out when it does not fit either.
   int64_t totalCpu = 0;
   int64_t totalMem = 0;
   bool complete = true;
   for (const auto& entry : _resourceProviders) {
      const QorRebalHost* host = dynamic_cast<const QorRebalHost*>(entry.second.GetPtr());
      if (host == nullptr || host->_state != QOR_HOST_OK) {
         continue;
      }
      int demand[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
      host->GetHostDemand(history, demand);
      const std::string piece = "host " + host->GetName() + " cpu " + std::to_string(demand[QOR_RESOURCE_CPU]) +
                                " mem " + std::to_string(demand[QOR_RESOURCE_MEM]) + ", ";
      if (!AppendIfFits(line, piece)) {
         complete = false;
         break;
      }
      totalCpu += demand[QOR_RESOURCE_CPU];
      totalMem += demand[QOR_RESOURCE_MEM];
   }
   if (complete) {
      AppendIfFits(line, "TOTAL cpu " + std::to_string(totalCpu) + " mem " + std::to_string(totalMem));
   }
   QOR_LOG(qorLogVar, QorLevel::verbose, "%1", line);
}

void QorRebalanceAlgorithm::LogTotalDemandActiveCapacity() const
{
   LogHostDemand(DEMAND_HISTORY_ON);
   LogHostDemand(DEMAND_HISTORY_OFF);
   QOR_LOG(qorLogVar, QorLevel::verbose, "LogActiveCapacity: cpu %1 mem %2", _activeCap[QOR_RESOURCE_CPU],
           _activeCap[QOR_RESOURCE_MEM]);
}
