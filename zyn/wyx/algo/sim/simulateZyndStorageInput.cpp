// The storage server's input files: datastores ("simdatastores.txt", one per
// line) and the virtual disks of the simulated VMs ("simdisks.txt", a stream
// of 29-field records).
#include "wyx/algo/sim/simulateZyndStorage.h"

#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorStorageStats.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/sim/simInputReport.h"
#include "wyx/algo/sim/simInputScanner.h"

#include <cmath>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

namespace {
bool IsStorageComment(const std::string& line)
{
   std::istringstream words(line);
   std::string first;
   return (words >> first) && first[0] == '#';
}

// Datastore lines: name, size, slope, intercept, fudge factor, congestion
// threshold, source only, maximum file size, dedupe stream, reserved IOPS
// percent, state.
const char* const kDatastorePattern = "sdffffddsddds";
// Disk records: VM, disk, size, committed, write load, write period, I/O
// load, I/O period, four I/O modifiers, shares, reserved IOPS, backing type,
// depth low and high, sharing, bloat, datastore, one unused word.
const char* const kDiskPattern = "ssddsddsddsddsddffffddsddffss";
constexpr int kDiskFields = 29;
// The deepest redo chain a disk record may ask for: every level is a file
// of the model, so a depth without bound would build files without bound.
constexpr int kMaxRedoDepth = 10000;

constexpr int kMinCongestionMs = 5;
constexpr int kMaxCongestionMs = 100;
constexpr int kMinReservedIopsPct = 30;
constexpr int kMaxReservedIopsPct = 100;
constexpr int64_t kBytesPerGB = 1073741824;

// The fields of the two files, named and ranged in pattern order (a word or
// a real has no range). Sizes, shares and reserved IOPS are the model's
// 32-bit values, none negative. The numbers of a distribution are held to
// their series' range when the distribution is made (MakeInputDist); here
// only to the int range, and so are the redo depths, which a flat disk does
// not use and the redo checks below bound.
const QorSimNumber kDatastoreFields[] = {
   {"name", 1, 0},
   {"size MB", 0, kQorSimIntMax},
   {"slope", 1, 0},
   {"intercept", 1, 0},
   {"fudge factor", 1, 0},
   {"congestion threshold ms", 1, 0},
   {"source only", kQorSimIntMin, kQorSimIntMax},
   {"largest file GB", 0, kQorSimIntMax},
   {"dedupe type", 1, 0},
   {"dedupe first number", kQorSimIntMin, kQorSimIntMax},
   {"dedupe second number", kQorSimIntMin, kQorSimIntMax},
   {"reservable IOPS percent", kMinReservedIopsPct, kMaxReservedIopsPct},
   {"state", 1, 0},
};
const QorSimFieldTable kDatastoreTable = {kDatastoreFields, sizeof kDatastoreFields / sizeof kDatastoreFields[0]};

const QorSimNumber kDiskFieldNames[] = {
   {"vm", 1, 0},
   {"disk", 1, 0},
   {"size MB", 0, kQorSimIntMax},
   {"committed MB", 0, kQorSimIntMax},
   {"write load type", 1, 0},
   {"write load first number", kQorSimIntMin, kQorSimIntMax},
   {"write load second number", kQorSimIntMin, kQorSimIntMax},
   {"write period type", 1, 0},
   {"write period first number", kQorSimIntMin, kQorSimIntMax},
   {"write period second number", kQorSimIntMin, kQorSimIntMax},
   {"I/O load type", 1, 0},
   {"I/O load first number", kQorSimIntMin, kQorSimIntMax},
   {"I/O load second number", kQorSimIntMin, kQorSimIntMax},
   {"I/O period type", 1, 0},
   {"I/O period first number", kQorSimIntMin, kQorSimIntMax},
   {"I/O period second number", kQorSimIntMin, kQorSimIntMax},
   {"I/O modifier 60th", 1, 0},
   {"I/O modifier 70th", 1, 0},
   {"I/O modifier 80th", 1, 0},
   {"I/O modifier 90th", 1, 0},
   {"shares", 0, kQorSimIntMax},
   {"reserved IOPS", 0, kQorSimIntMax},
   {"backing", 1, 0},
   {"depth low", kQorSimIntMin, kQorSimIntMax},
   {"depth high", kQorSimIntMin, kQorSimIntMax},
   {"sharing", 1, 0},
   {"bloat", 1, 0},
   {"datastore", 1, 0},
   {"unused", 1, 0},
};
const QorSimFieldTable kDiskTable = {kDiskFieldNames, sizeof kDiskFieldNames / sizeof kDiskFieldNames[0]};
} // namespace

void QorStorageZYNDummyImpl::ParseDSFile(const std::string& filename)
{
   const std::vector<std::string> lines = QorSimReadLines(filename);
   std::set<QorId> ids;
   int lineNum = 0;
   for (const std::string& line : lines) {
      lineNum++;
      if (IsStorageComment(line)) {
         continue;
      }
      QorSimScanner scan(line);
      std::vector<QorSimField> f;
      QorSimScanStop stop;
      const int converted = QorSimScanFields(scan, kDatastorePattern, f, &stop);
      if (converted <= 11 && stop.found.empty()) {
         QOR_LOG(qorLogVar, QorLevel::error, "invalid line %1, only %2 fields converted, stopping", lineNum,
                 std::max(converted, 0));
         // A line that ends before its twelfth field ends the reading (a
         // blank line too).
         QorSimInput::Dropped(filename, lineNum,
                              "only " + std::to_string(std::max(converted, 0)) + " fields converted (12 or 13 needed, " +
                                 QorSimStopRefusal(kDatastoreTable, stop) + "), reading stops here");
         break;
      }
      if (converted <= 11 || stop.tooLong) {
         // A field that does not convert refuses its own line only.
         const std::string why =
            (converted <= 11 ? "only " + std::to_string(converted) + " fields converted (12 or 13 needed): "
                             : std::string()) +
            QorSimStopRefusal(kDatastoreTable, stop) + ", skipping";
         QorSimInput::LoggedAndDropped(QorLevel::error, filename, lineNum, why);
         continue;
      }
      const std::string& name = f[0].word;
      if (name.find('/') != std::string::npos) {
         QOR_LOG(qorLogVar, QorLevel::error, "%1 line %2: datastore name %3 contains '/', skipping", filename,
                 lineNum, name);
         QorSimInput::Dropped(filename, lineNum, "datastore name " + name + " contains '/', skipping");
         continue;
      }
      if (GetHostQORId(name, false) != QOR_INVALID_ID) {
         QOR_LOG(qorLogVar, QorLevel::error, "%1 line %2: datastore %3 is already defined, skipping", filename,
                 lineNum, name);
         QorSimInput::Dropped(filename, lineNum, "datastore " + name + " is already defined, skipping");
         continue;
      }
      // A line has 13 fields at most: a word after the last is a mistake,
      // not ignored.
      if (converted == 13 && !scan.AtEnd()) {
         QorSimInput::LoggedAndDropped(QorLevel::error, filename, lineNum,
                                       "datastore " + name + ": words after field 13, from '" + scan.PeekWord() +
                                          "', skipping");
         continue;
      }
      // The latency model's reals: NaN or infinity would pass or fail every
      // comparison of the storage engine alike.
      QorSimRequire(std::isfinite(f[2].real) && std::isfinite(f[3].real) && std::isfinite(f[4].real) &&
                       std::isfinite(f[5].real),
                    filename, "line", lineNum, "datastore " + name + " has a latency model that is not a finite number");
      int state = QOR_HOST_OK;
      if (converted >= 13) {
         char* end = nullptr;
         const long value = std::strtol(f[12].word.c_str(), &end, 10);
         if (*end != '\0' || !QorIsValidHostState(value)) {
            QOR_LOG(qorLogVar, QorLevel::error, "%1 line %2: invalid datastore state %3, skipping", filename, lineNum,
                    f[12].word);
            QorSimInput::Dropped(filename, lineNum, "invalid datastore state " + f[12].word + " (1 to 6), skipping");
            continue;
         }
         state = static_cast<int>(value);
      }
      // The share of a datastore's IOPS that reservations may take.
      const int percent = f[11].number;
      if (percent < kMinReservedIopsPct || percent > kMaxReservedIopsPct) {
         const std::string text = "datastore " + name + ": reservable IOPS percent (field 12) " +
                                  std::to_string(percent) + " is outside " + std::to_string(kMinReservedIopsPct) +
                                  " to " + std::to_string(kMaxReservedIopsPct) + ", skipping";
         QorSimInput::LoggedAndDropped(QorLevel::error, filename, lineNum, text);
         continue;
      }
      const std::string outOfRange = QorSimFieldsRefusal(kDatastoreTable, f);
      if (!outOfRange.empty()) {
         const std::string why = "datastore " + name + ": " + outOfRange + ", skipping";
         QorSimInput::LoggedAndDropped(QorLevel::error, filename, lineNum, why);
         continue;
      }
      std::string refusal;
      QorSimDistPtr dedupe = MakeInputDist(f, 8, true, Brakvel::Optional<int>(),
                                           std::string(precomputedStatsRoot) + name + "_dedupe.txt",
                                           "dedupe distribution", lineNum, refusal);
      if (!dedupe) {
         QorSimInput::Dropped(filename, lineNum,
                              !refusal.empty() ? "datastore " + name + ": " + refusal
                                               : "invalid dedupe distribution type " + f[8].word + ", skipping");
         continue;
      }

      const QorId id = GetHostQORId(name, true);
      Brakvel::Ref<QorSimDataStore> ds = Brakvel::MakeRef<QorSimDataStore>(name, id, f[1].number);
      ds->SetServer(this);
      ds->SetHostState(static_cast<ZynQorHostState>(state));
      ds->_disksRead = false;
      ds->_dedupeModel = std::move(dedupe);
      ds->_slope = f[2].real;
      ds->_intercept = f[3].real;
      ds->_fudgeFactor = f[4].real;
      double congestion = f[5].real;
      if (congestion < kMinCongestionMs) {
         congestion = kMinCongestionMs;
      }
      if (congestion > kMaxCongestionMs) {
         congestion = kMaxCongestionMs;
      }
      ds->_huzoCongestionThreshold = congestion;
      ds->_useOnlyasSource = f[6].number;
      ds->_maxFileSize = static_cast<int64_t>(f[7].number) * kBytesPerGB;
      ds->_userReservedIops = 0;
      ds->_reservedIopsPercent = percent;
      _simDataStores[name] = ds;
      _dataStoreSet.insert(ds);
      ids.insert(id);
      QOR_LOG(qorLogVar, QorLevel::verbose, "add DataStore %1 in state: %2", name, state);
   }
   AddHostset("allDS", ids);
}

void QorStorageZYNDummyImpl::ParseDisksFile(const std::string& filename)
{
   QorDomainConfig* config = _domainConfig.GetPtr();
   QorSimScanner scan(QorSimScanner::ReadFile(filename));
   NameIndexScope names(*this);
   for (int record = 1;; record++) {
      std::vector<QorSimField> f;
      if (scan.AtEnd()) {
         break;
      }
      const size_t start = scan.Position();
      const int line = scan.LineAt(start);
      const std::string recordText = "record " + std::to_string(record);
      // A refused record ends where it costs the fewest records (its line,
      // when it ran on into the next one), told with its line.
      auto refuse = [&](const std::string& why) {
         QorSimInput::Dropped(filename, line, recordText + ": " + why + scan.SkipRecord(start, kDiskFields));
      };
      if (scan.PeekWord()[0] == '#') {
         QorSimTellHashRecord(scan, start, filename, line, recordText);
         continue;
      }
      QorSimScanStop stop;
      int converted = QorSimScanFields(scan, kDiskPattern, f, &stop);
      if (converted != kDiskFields) {
         QorSimRecordStop(scan, start, kDiskFields, kDiskFields - 1, stop);
         converted = stop.field;
         QOR_LOG(qorLogVar, QorLevel::error, "invalid line %1, only %2 fields converted, skipping", record, converted);
         refuse("only " + std::to_string(converted) + " of its 29 fields converted (" +
                QorSimStopRefusal(kDiskTable, stop) + "), skipping");
         continue;
      }

      if (const int into = scan.EndsInsideLaterLine(start)) {
         refuse("disk " + f[1].word + QorSimShortRecord(into));
         continue;
      }
      // Names first: a record that names what does not exist draws nothing.
      const std::string& vmName = f[0].word;
      const std::string& diskName = f[1].word;
      const std::string& dsName = f[27].word;
      QorSimVm* simVm = FindSimVm(vmName);
      QorVm* vm = QorVm::FromNode(GetNodeByName(vmName));
      if (simVm == nullptr || vm == nullptr) {
         QOR_LOG(qorLogVar, QorLevel::error, "%1 record %2: vm %3 is not a simulated vm, skipping", filename, record,
                 vmName);
         refuse("vm " + vmName + " is not a simulated vm, skipping");
         continue;
      }
      if (FindSimDisk(diskName) != nullptr) {
         QOR_LOG(qorLogVar, QorLevel::error, "%1 record %2: disk %3 is already defined, skipping", filename, record,
                 diskName);
         refuse("disk " + diskName + " is already defined, skipping");
         continue;
      }
      const bool delayPlace = dsName == "delayplace";
      QorSimDataStore* ds = nullptr;
      if (!delayPlace) {
         auto it = _simDataStores.find(dsName);
         if (it == _simDataStores.end()) {
            QOR_LOG(qorLogVar, QorLevel::error, "%1 record %2: datastore %3 of disk %4 not found, skipping", filename,
                    record, dsName, diskName);
            refuse("datastore " + dsName + " of disk " + diskName + " not found, skipping");
            continue;
         }
         ds = it->second.GetPtr();
         // Like a host, a datastore in standby or not connected holds
         // nothing: the disk would be out of reach of every storage call.
         const ZynQorHostState dsState = ds->GetHostState();
         if (dsState == QOR_HOST_STANDBY || dsState == QOR_HOST_NOT_CONNECTED) {
            const std::string why = "datastore " + dsName + " of disk " + diskName +
                                    (dsState == QOR_HOST_STANDBY ? " is in standby" : " is not connected") +
                                    " and holds no disk, skipping";
            QOR_LOG(qorLogVar, QorLevel::error, "%1 %2: %3", filename, recordText, why);
            refuse(why);
            continue;
         }
      }
      const std::string outOfRange = QorSimFieldsRefusal(kDiskTable, f);
      if (!outOfRange.empty()) {
         const std::string why = "disk " + diskName + ": " + outOfRange + ", skipping";
         QOR_LOG(qorLogVar, QorLevel::error, "%1 %2: %3", filename, recordText, why);
         refuse(why);
         continue;
      }
      const int sizeMB = f[2].number;
      const int committedMB = f[3].number;
      // Both are at least 0 (their fields' ranges): only their order is left.
      if (committedMB > sizeMB) {
         QOR_LOG(qorLogVar, QorLevel::error,
                 "%1 record %2: disk %3 has size %4 and committed %5; need 0 <= committed <= size, skipping", filename,
                 record, diskName, sizeMB, committedMB);
         refuse("disk " + diskName + " needs 0 <= committed <= size, skipping");
         continue;
      }
      bool finite = std::isfinite(f[25].real) && std::isfinite(f[26].real);
      for (int m = 16; m <= 19; m++) {
         finite = finite && std::isfinite(f[m].real);
      }
      QorSimRequire(finite, filename, "record", record,
                    "disk " + diskName + " has an I/O modifier, sharing or bloat that is not a finite number");
      const bool redo = f[22].word == "redo";
      const int depthLow = f[23].number;
      const int depthHigh = f[24].number;
      const float sharing = f[25].real;
      const float bloat = f[26].real;
      if (redo && (depthLow < 0 || depthHigh < depthLow || !(sharing >= 0.0f && sharing <= 1.0f) || !(bloat >= 0.0f))) {
         QOR_LOG(qorLogVar, QorLevel::error,
                 "%1 record %2: disk %3 has redo depth %4-%5, sharing %6, bloat %7; need 0 <= low <= high, "
                 "0 <= sharing <= 1, bloat >= 0, skipping",
                 filename, record, diskName, depthLow, depthHigh, sharing, bloat);
         refuse("disk " + diskName + " needs redo depths 0 <= low <= high, 0 <= sharing <= 1, bloat >= 0, skipping");
         continue;
      }
      // A chain the model can hold: at most kMaxRedoDepth files, and its
      // size, added to what the disk has committed, within an int of MB.
      if (redo) {
         const float chainMB = RedoChainMB(bloat, sizeMB);
         const bool chainFits =
            chainMB < 2147483648.0f &&
            static_cast<int64_t>(committedMB) + static_cast<int64_t>(chainMB) <= std::numeric_limits<int32_t>::max();
         if (depthHigh > kMaxRedoDepth || !chainFits) {
            QOR_LOG(qorLogVar, QorLevel::error,
                    "%1 record %2: disk %3 has redo depth up to %4 and a chain of %5 MB over %6 MB committed; need "
                    "depth <= %7 and committed + chain < 2^31 MB, skipping",
                    filename, record, diskName, depthHigh, chainMB, committedMB, kMaxRedoDepth);
            refuse("disk " + diskName + " needs a redo depth of at most " + std::to_string(kMaxRedoDepth) +
                   " and committed + chain below 2^31 MB, skipping");
            continue;
         }
      }

      const std::string series = std::string(precomputedStatsRoot) + vmName;
      std::string refusal;
      // The distribution of the fields from `first`; null, with the line
      // left out and told, for an unknown type word or a number out of range.
      auto dist = [&](size_t first, bool period, const char* suffix, const char* what) {
         QorSimDistPtr made =
            MakeInputDist(f, first, period, Brakvel::Optional<int>(), series + suffix, what, record, refusal);
         if (!made) {
            refuse(!refusal.empty() ? "disk " + diskName + ": " + refusal
                                    : "invalid distribution type of disk " + diskName + ", skipping");
         }
         return made;
      };
      QorSimDistPtr writeLoad = dist(4, false, "_wload.txt", "load");
      if (!writeLoad) {
         continue;
      }
      QorSimDistPtr writePeriod = dist(7, true, "_wperiod.txt", "period");
      if (!writePeriod) {
         continue;
      }
      QorSimDistPtr ioLoad = dist(10, false, "_ioload.txt", "load");
      if (!ioLoad) {
         continue;
      }
      QorSimDistPtr ioPeriod = dist(13, true, "_ioperiod.txt", "period");
      if (!ioPeriod) {
         continue;
      }

      if (delayPlace) {
         QOR_LOG(qorLogVar, QorLevel::verbose, "not placing disk %1 yet", vmName);
      }
      QorSimVmDisk* disk = simVm->AddDisk(diskName, sizeMB, committedMB, std::move(writeLoad), std::move(writePeriod),
                                          std::move(ioLoad), std::move(ioPeriod), ds);
      disk->_id = config->GetQorIdForDisk(vm->GetId(), disk->_diskId);
      disk->_vmId = vm->GetId();
      for (int m = 1; m <= 4; m++) {
         disk->_modifier[m] = f[15 + m].real;
      }
      disk->_shares = f[20].number;
      disk->_reservedIops = f[21].number;
      disk->_qorVm = vm;
      _allTulks[diskName] = Brakvel::RefToThis(disk);

      if (redo) {
         QOR_LOG(qorLogVar, QorLevel::verbose, "disk %1 redo depth:%2-%3 sharing:%4 bloat:%5", vmName, depthLow,
                 depthHigh, sharing, bloat);
         disk->_backingSharing = sharing;
         disk->_backingType = BACKING_REDO;
         disk->_backingBloat = bloat;
         disk->_backingDepth = QorSimDistUniform(depthLow, depthHigh).GetNextVal();
         if (ds != nullptr) {
            GenerateRedoBacking(ds, disk);
         }
      }
      _domainStats->AddTulkStats(disk->_id, Brakvel::MakeRef<QorTulkStats>());

      if (delayPlace) {
         disk->_loadChangeTime = -1;
         disk->_ioLoadChangeTime = -1;
         disk->_diskState = QOR_VM_POWERED_OFF;
         continue;
      }
      vm->SetVmState(QOR_VM_POWERED_ON);
      simVm->SetLoadChangeTime(0);
      vm->_disks.push_back(Brakvel::Ref<QorDisk>(disk));
      ds->AddSimVm(simVm);
      ds->_hostTulks[diskName] = Brakvel::RefToThis(disk);
      ds->_vmIds.insert(vm->GetId());
      QOR_LOG(qorLogVar, QorLevel::verbose, "add vm %1 disk %2 on datastore %3", vmName, disk->_id, dsName);
   }
   _vmDisk2QorIdMap = config->_vmDisk2QorIdMap;
   _qor2VmDiskIdMap = config->_qor2VmDiskIdMap;
   for (const Brakvel::Ref<QorSimDataStore>& ds : _dataStoreSet) {
      ds->_disksRead = true;
   }
}
