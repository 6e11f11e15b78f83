// The simulated management server's base: inventory, ids, the hosts,
// resources and options files, the lookups of the pool tree, the refresh of
// the cluster configuration, and the base behaviour of the virtual hooks.
#include "wyx/algo/sim/dummyZynd.h"

#include "brakvel/exception.h"
#include "brakvel/system.h"
#include "kox/referenceTypes.h"
#include "nurvo/moRef.h"
#include "nurvo/type.h"
#include "wyx/algo/qorDatastore.h"
#include "wyx/algo/qorDisk.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/qorModule.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/zynQorUtil.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/base/qorShortcutCheck.h"
#include "wyx/algo/sim/qorSimHost.h"
#include "wyx/algo/sim/simInputReport.h"
#include "wyx/algo/sim/simInputScanner.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

namespace {
// Longest word of the resources file and of the options file.
constexpr size_t kResourceWordLen = 99;
constexpr size_t kOptionWordLen = 80;
// The words of a resources record: nine, then "[", the flag and "]".
constexpr size_t kResourceRecordWords = 12;
// Longest line of the hosts file.
constexpr size_t kHostsLineLen = 255;

const char* const kSimClusterMoId = "cluster";

Brakvel::Ref<Nurvo::MoRef> MakeRef(Nurvo::ManagedObjectType* type, const std::string& id)
{
   return Nurvo::MakeMoRef(type, id);
}

// The ten fields of a resources record. Shares, reservations and limits are
// the model's 32-bit settings, none of them negative; a limit is also
// "unlimited". -1 means nothing here (the dumps' "no limit" is written
// "unlimited" in this file).
const QorSimNumber kResourceFields[] = {
   {"type", 1, 0},
   {"name", 1, 0},
   {"parent", 1, 0},
   {"CPU shares", 0, kQorSimIntMax},
   {"CPU reservation", 0, kQorSimIntMax},
   {"CPU limit", 0, kQorSimIntMax, true},
   {"memory shares", 0, kQorSimIntMax},
   {"memory reservation", 0, kQorSimIntMax},
   {"memory limit", 0, kQorSimIntMax, true},
   {"flag [ word ]", 1, 0},
};
const QorSimFieldTable kResourceTable = {kResourceFields, sizeof kResourceFields / sizeof kResourceFields[0]};

// Why a complete resources record is refused, "" when its numbers hold: a
// share, reservation or limit outside its range, or a limit below the
// reservation of the same resource (the model's allocations never have one:
// it would be repaired silently, so the file would not say what runs).
std::string ResourceRecordRefusal(const QorZYNDummyImpl::ResourceRecord& rec, Brakvel::Optional<int64_t>& cpuMax,
                                  Brakvel::Optional<int64_t>& memMax)
{
   const int64_t numbers[] = {rec.cpuShares, rec.cpuMin, rec.memShares, rec.memMin};
   const size_t fieldOf[] = {3, 4, 6, 7};
   for (size_t i = 0; i < 4; i++) {
      if (!kResourceFields[fieldOf[i]].Holds(numbers[i])) {
         return QorSimFieldNotANumber(kResourceTable, fieldOf[i], rec.numberWords[i]);
      }
   }
   if (!QorSimReadNumberWord(rec.cpuMax, kResourceFields[5], cpuMax)) {
      return QorSimFieldNotANumber(kResourceTable, 5, rec.cpuMax);
   }
   if (!QorSimReadNumberWord(rec.memMax, kResourceFields[8], memMax)) {
      return QorSimFieldNotANumber(kResourceTable, 8, rec.memMax);
   }
   const std::string cpu = QorSimLimitBelowReservation(cpuMax, rec.cpuMin, "CPU");
   return cpu.empty() ? QorSimLimitBelowReservation(memMax, rec.memMin, "memory") : cpu;
}

} // namespace

std::string QorSimLimitBelowReservation(const Brakvel::Optional<int64_t>& limit, int64_t reservation, const char* what)
{
   if (!limit || *limit >= reservation) {
      return std::string();
   }
   return std::string(what) + " limit " + std::to_string(*limit) + " is below its reservation " +
          std::to_string(reservation) + " (a limit is unlimited or from the reservation to " +
          std::to_string(kQorSimIntMax) + ")";
}

namespace {
[[noreturn]] void StopRun(const std::string& message)
{
   throw QorSimInputError(message);
}

// Why the engine's option table refused `optname` = `optStr`.
std::string EngineOptionRefusal(const std::string& optname, const std::string& optStr)
{
   const int intId = QorIntOption::FindKey(optname);
   if (intId >= 0) {
      return "value " + optStr + " is not an integer from " + std::to_string(QorIntOption::_mins[intId]) + " to " +
             std::to_string(QorIntOption::_maxes[intId]);
   }
   if (QorBoolOption::FindKey(optname) >= 0) {
      return "value " + optStr + " is not an integer (0 for off, any other for on)";
   }
   const int enumId = QorEnumOption::FindKey(optname);
   if (enumId >= 0) {
      std::string names;
      for (int i = 0; i < QorEnumOption::_maxes[enumId]; i++) {
         names += (i == 0 ? "" : ", ") + std::string(QorEnumOption::_vals[enumId][i]);
      }
      return "value " + optStr + " is not one of " + names;
   }
   return "there is no option of that name";
}
} // namespace

void QorSimRequire(bool ok, const std::string& file, const char* unit, int number, const std::string& what)
{
   if (!ok) {
      StopRun(file + " " + unit + " " + std::to_string(number) + ": " + what);
   }
}

// ---------------------------------------------------------------- QorDirectHost

QorDirectHost::QorDirectHost(const std::string& hostname, QorId id) : QorHost(), _hostname(hostname)
{
   _name = hostname;
   _id = id;
   _moRef = MakeRef(Nurvo::GetMoType<Kox::HostSystem>(),
                    Brakvel::MessageFormatter::ASPrint("host-%1", id));
}

QorDirectHost::~QorDirectHost() = default;

void QorDirectHost::UpdateHostData(QorZYNDummyImpl*, QorTime, bool) {}
void QorDirectHost::VerifyGroupAllocations() {}
void QorDirectHost::VerifyGroupAllocations() const {}

QorDirectHostVmSet QorDirectHost::GetResidentVmData()
{
   return _vms;
}

void QorDirectHost::AppendResidentVms(std::vector<QorResidentVm>& out)
{
   for (QorVm* vm : GetResidentVmData()) {
      out.push_back(QorResidentVm{vm, nullptr});
   }
}

bool QorDirectHost::DoAllocChange(QorGroup*, const QorAlloc&, QorChangeResType)
{
   Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
}

size_t QorDirectHost::GetNumResidentVms() const
{
   return _vms.size();
}

void QorDirectHost::GetResourceUsage(QorTime, int64_t& payload, int64_t& overhead, int64_t& idle,
                                     int64_t& payloadMem, int64_t& overheadMem, int64_t& idleMem,
                                     int64_t& powerCost)
{
   payload = overhead = idle = payloadMem = overheadMem = idleMem = powerCost = 0;
}

void QorDirectHost::PrintTotalVmResourceUsage() {}
void QorDirectHost::ShowGroupAllocs() const {}

// ---------------------------------------------------------------- node functions

void QORForAllNodesDo(QorNode* start, QORNodeFunction& function)
{
   if (start == nullptr) {
      return;
   }
   // Pre-order. Each group's children are copied, in the set's order, right
   // after the function ran on the group: the function may change the child
   // set. A stack of those copies and the next child of each keeps a deep
   // tree off the call stack.
   struct Frame {
      std::vector<Brakvel::Ref<QorNode>> children;
      size_t next = 0;
   };
   std::vector<Frame> stack;
   QorNode* node = start;
   for (;;) {
      function(node);
      if (node->IsGroup()) {
         const QorIdSet<QorNode>& set = static_cast<QorGroup*>(node)->_children;
         stack.push_back(Frame{std::vector<Brakvel::Ref<QorNode>>(set.begin(), set.end()), 0});
      }
      while (!stack.empty() && stack.back().next == stack.back().children.size()) {
         stack.pop_back();
      }
      if (stack.empty()) {
         return;
      }
      Frame& frame = stack.back();
      node = frame.children[frame.next++].GetPtr();
   }
}

namespace {
// The first node in pre-order that matches, or null. A stack of the groups
// being walked and the next child of each keeps a deep tree off the call
// stack.
template <class Match>
QorNode* FindDFS(QorNode* node, const Match& match)
{
   typedef QorIdSet<QorNode>::const_iterator Iter;
   std::vector<std::pair<Iter, Iter>> stack;
   for (;;) {
      if (match(node)) {
         return node;
      }
      if (node->IsGroup()) {
         const QorIdSet<QorNode>& children = static_cast<QorGroup*>(node)->_children;
         stack.emplace_back(children.begin(), children.end());
      }
      while (!stack.empty() && stack.back().first == stack.back().second) {
         stack.pop_back();
      }
      if (stack.empty()) {
         return nullptr;
      }
      node = (stack.back().first++)->GetPtr();
   }
}
} // namespace

QorNode* QorFindObjectDFS(QorGroup* root, const std::string& name)
{
   if (root == nullptr) {
      return nullptr;
   }
   return FindDFS(root, [&name](QorNode* node) { return *node == name; });
}

QorNode* QorFindObjectDFS(QorGroup* root, QorId id)
{
   if (root == nullptr) {
      return nullptr;
   }
   return FindDFS(root, [id](QorNode* node) { return node->GetId() == id; });
}

bool operator==(const QorNode& node, const std::string& name)
{
   return node.GetName() == name;
}

void QORResetVmDynamicStatsFunc::operator()(QorNode* node)
{
   if (!node->IsVm()) {
      return;
   }
   QorVm* vm = static_cast<QorVm*>(node);
   if (vm->GetVmState() != QOR_VM_POWERED_ON && vm->GetVmState() != QOR_VM_HOT_MIGRATING) {
      vm->SetVmState(QOR_VM_POWERED_OFF);
   }
   QorAlloc zero;
   zero.InitAlloc(0, int64_t(0), 0, 0, int64_t(0), 0);
   zero._curParentId = vm->GetParentId();
   vm->_curAlloc = zero;
}

void QORObjectAdder::operator()(QorNode* node)
{
   if (!node->IsGroup()) {
      return;
   }
   QorGroup* pool = static_cast<QorGroup*>(node);
   _map[ZynQorUtil::MoRefText(pool->_moRef)] = Brakvel::RefToThis(pool);
}

// ---------------------------------------------------------------- QorZYNDummyImpl

QorZYNDummyImpl::QorZYNDummyImpl(const std::string& hostname, const std::string& resourcefile,
                                 const std::string& optfile, const std::string& rulesfile, int migrationThreshold)
   : _resFile(resourcefile),
     _hnameFile(hostname),
     _optFile(optfile),
     _rulesFile(rulesfile),
     _migrationThreshold(migrationThreshold)
{
   _domainStats = Brakvel::MakeRef<QorDomainStats>(DEFAULT_MAX_STAT_TIME_SEC, DEFAULT_MAX_NUMBER_OF_STAT_SAMPLES);
   _rootHolder = Brakvel::MakeRef<QorGroup>(MakeRef(Nurvo::GetMoType<Kox::ResourcePool>(), "resgroup"), "user",
                                            ZynQorUtil::GetNewUniqueId());
   _qorRootGroup = _rootHolder.GetPtr();
   QOR_LOG(qorLogVar, QorLevel::verbose, "new Dummy: %1", _hnameFile);
}

QorZYNDummyImpl::~QorZYNDummyImpl() = default;

QorOptions* QorZYNDummyImpl::GetModuleOptions() const
{
   return _qorModule ? _qorModule->GetOptions() : nullptr;
}

QorTime QorZYNDummyImpl::GetCurrentTime()
{
   return static_cast<QorTime>(Brakvel::System::GetMonotonicTime());
}

void QorZYNDummyImpl::SetRootCapacity()
{
   QorAlloc alloc = _qorRootGroup->_qorAlloc;
   alloc.InitAlloc(100000, int64_t(QOR_UNLIMITED), 1000, 100000, int64_t(QOR_UNLIMITED), 1000);
   _qorRootGroup->_qorAlloc = alloc;
}

Brakvel::Ref<QorDirectHost> QorZYNDummyImpl::NewHostInstance(const std::string& hostname)
{
   return Brakvel::MakeRef<QorDirectHost>(hostname, GetHostQORId(hostname, true));
}

bool QorZYNDummyImpl::RemVmEventHandler(const std::string&)
{
   return true;
}
void QorZYNDummyImpl::GetPendingActions(QorRecList&) {}

bool QorZYNDummyImpl::HasExecuted(QorActionBase*)
{
   return true;
}

bool QorZYNDummyImpl::DoMigrate(QorId, QorId, const Brakvel::Ref<QorActionBase>&, const QorRecList&, int)
{
   return true;
}

bool QorZYNDummyImpl::DoLaunch(QorDirectHost*, QorVm*)
{
   return true;
}

bool QorZYNDummyImpl::WaitForMoveOff(QorId, const Brakvel::Ref<QorActionBase>&, const QorRecList&)
{
   return false;
}

bool QorZYNDummyImpl::DoLaunchDisk(QorId, QorVm*, int)
{
   return false;
}

bool QorZYNDummyImpl::DoPower(QorId, bool)
{
   return true;
}

bool QorZYNDummyImpl::DoAllocChange(QorVm*, const QorAlloc&)
{
   return true;
}

void QorZYNDummyImpl::PowerOnImmediately(QorId) {}
void QorZYNDummyImpl::UpdateHostsData(QorZYNDummyImpl*) {}

void QorZYNDummyImpl::Sleep(int intervalSec)
{
   mysleep(intervalSec * 1000);
}

int QorZYNDummyImpl::GetSimulatedTime() const
{
   return 0;
}

Brakvel::Ref<QorDisk> QorZYNDummyImpl::FindDisk(const std::string&)
{
   Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
}

Brakvel::Ref<QorDatastore> QorZYNDummyImpl::FindDataStore(const std::string&)
{
   Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
}

void QorZYNDummyImpl::RegisterQORModule(const Brakvel::Ref<QorModule>& module, bool storageSimulator)
{
   _qorModule = module;
   _storageSimulation = storageSimulator;
   if (storageSimulator) {
      int growthSecs = module->GetOptions()->GetIntOption(QOR_OPT_SPACE_GROWTH_SECS);
      _domainStats = Brakvel::MakeRef<QorDomainStats>(growthSecs, growthSecs / 1800);
   }
   ReloadOptionFile();
}

void QorZYNDummyImpl::Init()
{
   ReadHostnamesFile(_hnameFile);
   SetRootCapacity();
   RefreshDomain(true, 0);
   ReloadResourceConfig();
   ReloadRulesConfig();
   ConfigFileChanged();
}

// ---------------------------------------------------------------- hosts and ids

QorId QorZYNDummyImpl::GetHostQORId(const std::string& hostname, bool insertIfMissing)
{
   auto it = _hostIdMap.find(hostname);
   if (it != _hostIdMap.end()) {
      return it->second;
   }
   if (!insertIfMissing) {
      return QOR_INVALID_ID;
   }
   QorId id = ZynQorUtil::GetNewUniqueId();
   _hostIdMap[hostname] = id;
   return id;
}

void QorZYNDummyImpl::ReadHostnamesFile(const std::string& filename)
{
   QorSimInputFile in;
   in.OpenOrStop(filename, "hosts file");
   std::string line;
   bool cut = false;
   int lineNum = 0;
   std::map<std::string, int> listed;
   while (in.ReadLine(line, kHostsLineLen, cut)) {
      lineNum++;
      std::istringstream words(line);
      std::string name;
      if (!(words >> name)) {
         continue;
      }
      // Only the first word counts; a line cut within it names a host
      // longer than a line may be.
      const bool nameCut = cut && line.find_first_of(" \t\r\v\f", line.find(name)) == std::string::npos;
      if (cut && !nameCut) {
         QOR_LOG(qorLogVar, QorLevel::warning, "%1 line %2: longer than %3 characters, only its first word is used",
                 filename, lineNum, static_cast<int>(kHostsLineLen));
      }
      if (nameCut || name.size() > kSimMaxWordLen || name.find('/') != std::string::npos) {
         StopRun(filename + " line " + std::to_string(lineNum) + ": invalid host name " + name.substr(0, 64) +
                 (nameCut ? "... (longer than " + std::to_string(kHostsLineLen) + " characters)" : std::string()));
      }
      const auto first = listed.emplace(name, lineNum);
      if (!first.second) {
         QOR_LOG(qorLogVar, QorLevel::error, "%1 line %2: host %3 is listed again (first on line %4), skipping",
                 filename, lineNum, name, first.first->second);
         QorSimInput::Dropped(filename, lineNum,
                              "host " + name + " is listed again (first on line " +
                                 std::to_string(first.first->second) + "), skipping");
         continue;
      }
      if (!AddHost(name)) {
         // The simulated hosts file either has no line for the host or
         // refused the one it has: name which.
         const std::string refusal = QorSimInput::Refusal("simhosts.txt", name);
         StopRun(filename + " line " + std::to_string(lineNum) + ": host " + name + " is not a simulated host (" +
                 (refusal.empty() ? std::string("it has no line in simhosts.txt") : refusal) + ")");
      }
   }
}

bool QorZYNDummyImpl::AddHost(const std::string& hostname)
{
   Brakvel::Ref<QorDirectHost> host = NewHostInstance(hostname);
   if (!host) {
      QOR_LOG(qorLogVar, QorLevel::error, "no host can be made for %1", hostname);
      return false;
   }
   _hostSet.insert(host);
   QOR_LOG(qorLogVar, QorLevel::verbose, "added host %1", hostname);
   return true;
}

// ---------------------------------------------------------------- resources file

int QorZYNDummyImpl::ReadResourceRecord(QorSimScanner& in, ResourceRecord& rec)
{
   rec = ResourceRecord();
   int converted = 0;
   auto word = [&](std::string& out) {
      QorSimScanner::Result r = in.ReadWord(out, kResourceWordLen);
      if (r == QorSimScanner::kTooLong) {
         rec.tooLong = true;
      }
      return r == QorSimScanner::kOk;
   };
   // A number is a whole word ("12abc" is none, and stays in the input);
   // its word is kept as written for the messages.
   size_t numbers = 0;
   auto number = [&](int64_t& out) {
      in.SkipSpace();
      rec.numberWords[numbers] = in.PeekWord();
      if (in.ReadNumberWord(out) != QorSimScanner::kOk) {
         return false;
      }
      numbers++;
      return true;
   };

   if (in.AtEnd()) {
      return -1;
   }
   if (!word(rec.type)) return converted;
   converted++;
   if (!word(rec.name)) return converted;
   converted++;
   if (!word(rec.parent)) return converted;
   converted++;
   if (!number(rec.cpuShares)) return converted;
   converted++;
   if (!number(rec.cpuMin)) return converted;
   converted++;
   if (!word(rec.cpuMax)) return converted;
   converted++;
   if (!number(rec.memShares)) return converted;
   converted++;
   if (!number(rec.memMin)) return converted;
   converted++;
   if (!word(rec.memMax)) return converted;
   converted++;
   if (in.MatchChar('[') != QorSimScanner::kOk) return converted;
   if (!word(rec.flag)) return converted;
   converted++;
   rec.closed = in.MatchChar(']') == QorSimScanner::kOk;
   return converted;
}

void QorZYNDummyImpl::ReloadResourceConfig()
{
   _resFileChanged = ZynQorUtil::FileChangeTime(_resFile);
   QorSimInputFile file;
   std::string why;
   if (!file.Open(_resFile, why)) {
      std::fprintf(stderr, "can't open resource file: %s\n", why.c_str());
      QorSimInputFile::CannotOpen(_resFile, "resource file", why);
   }
   const std::string text = file.ReadAll();
   QorSimScanner in(text);
   NameIndexScope names(*this);
   // Each new node's admission check asks its parent's available minimum:
   // kept sums make that cost the same in a deep chain or a wide pool.
   QorPoolSumsScope sums(_qorRootGroup);
   // The line of each name this read declared, for the duplicates.
   std::map<std::string, int> declared;
   for (int record = 1;; record++) {
      ResourceRecord rec;
      in.SkipSpace();
      const size_t start = in.Position();
      const int line = in.LineAt(start);
      // There are no comments: a record whose first word starts with '#'
      // is skipped as a whole record, unconverted, when its words are a
      // whole record; else it is told and left out with the rest of its
      // line, whose words do not start the next record.
      if (in.PeekWord()[0] == '#') {
         if (in.WholeRecord(start, kResourceRecordWords)) {
            in.SkipWholeRecord(start, kResourceRecordWords);
         } else {
            QorSimTellHashRecord(in, start, _resFile, line, "record " + std::to_string(record));
         }
         continue;
      }
      int converted = ReadResourceRecord(in, rec);
      if (converted < 0) {
         break;
      }
      const std::string recordText = "record " + std::to_string(record);
      // A refused record ends where it costs the fewest records (its line,
      // when it ran on into the next one), told with its line.
      auto refuse = [&](const std::string& why) {
         QorSimInput::Dropped(_resFile, line, why + in.SkipRecord(start, kResourceRecordWords));
      };
      if (rec.tooLong) {
         QOR_LOG(qorLogVar, QorLevel::error, "%1: record %2 has a word longer than %3 characters, skipping",
                 _resFile, record, static_cast<int>(kResourceWordLen));
         refuse(recordText + " has a word longer than " + std::to_string(kResourceWordLen) + " characters, skipping");
         continue;
      }
      if (converted < 10) {
         QOR_LOG(qorLogVar, QorLevel::verbose, "invalid line %1, converted %2 fields, type=(%3)", record, converted,
                 rec.type);
         QorSimScanStop stop;
         stop.field = converted;
         if (!in.AfterLineEnd()) {
            stop.found = in.PeekWord();
         }
         // Word i is field i up to the flag, which '[' starts.
         QorSimRecordStop(in, start, kResourceRecordWords, 9, stop);
         converted = stop.field;
         // Named by the words of its own: a name read from the next line
         // is the next record's.
         const std::string label = converted >= 2 ? rec.type + " " + rec.name : rec.type;
         refuse(recordText + " (" + label + ") converted only " + std::to_string(converted) +
                " of its 10 fields (" + QorSimStopRefusal(kResourceTable, stop) + "), skipping");
         continue;
      }
      if (const int into = in.EndsInsideLaterLine(start)) {
         refuse(recordText + " (" + rec.type + " " + rec.name + ")" + QorSimShortRecord(into));
         continue;
      }
      bool isVm = rec.type == "vm";
      if (!isVm && rec.type != "group") {
         refuse(recordText + ": type " + rec.type + " of " + rec.name + " is neither vm nor group, skipping");
         continue;
      }
      // "[allExp]" reads the word "allExp]", which names no flag: the
      // record is kept as written, without an expandable reservation.
      if (!rec.closed) {
         const std::string meant = rec.flag.substr(0, rec.flag.find(']'));
         QorSimInput::Dropped(_resFile, line,
                              recordText + ": the flag word '" + rec.flag + "' of " + rec.name +
                                 " is not followed by a ']' of its own (write '[ " + meant +
                                 " ]'), so it names no flag" +
                                 (isVm ? "" : ": no reservation of the pool is expandable"));
      }
      if (rec.name.find('/') != std::string::npos) {
         QOR_LOG(qorLogVar, QorLevel::error, "%1: record %2: name %3 contains '/', skipping", _resFile, record,
                 rec.name);
         refuse(recordText + ": name " + rec.name + " contains '/', skipping");
         continue;
      }
      Brakvel::Optional<int64_t> cpuMax;
      Brakvel::Optional<int64_t> memMax;
      const std::string refusal = ResourceRecordRefusal(rec, cpuMax, memMax);
      if (!refusal.empty()) {
         const std::string why = recordText + " (" + rec.type + " " + rec.name + "): " + refusal + ", skipping";
         QOR_LOG(qorLogVar, QorLevel::error, "%1 line %2: %3", _resFile, line, why);
         refuse(why);
         continue;
      }
      QorAlloc alloc;
      // In range: the conversions keep every value.
      alloc.InitAlloc(static_cast<int32_t>(rec.cpuMin), cpuMax, static_cast<int32_t>(rec.cpuShares),
                      static_cast<int32_t>(rec.memMin), memMax, static_cast<int32_t>(rec.memShares));
      alloc._resAlloc[QOR_RESOURCE_CPU]._expandableReservation = false;
      alloc._resAlloc[QOR_RESOURCE_MEM]._expandableReservation = false;
      alloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit = QOR_UNLIMITED;
      alloc._resAlloc[QOR_RESOURCE_CPU]._overheadLimit.reset();
      if (!isVm) {
         if (rec.flag == "allExp" || rec.flag == "cpuExp") {
            alloc._resAlloc[QOR_RESOURCE_CPU]._expandableReservation = true;
         }
         if (rec.flag == "allExp" || rec.flag == "memExp") {
            alloc._resAlloc[QOR_RESOURCE_MEM]._expandableReservation = true;
         }
      }
      QorNode* parent = GetNodeByName(rec.parent);
      // The root's settings follow the cluster's capacity at every refresh,
      // whatever parent a record of it names.
      if (rec.name == _qorRootGroup->GetName()) {
         QOR_LOG(qorLogVar, QorLevel::error, "cannot change root min");
         refuse(recordText + ": cannot change root min (user is the root pool)");
         continue;
      }
      if (parent == nullptr || !parent->IsGroup()) {
         QOR_LOG(qorLogVar, QorLevel::verbose, "WARNING: failed to find parent group: (%1), not adding node (%2)",
                 rec.parent, rec.name);
         refuse(recordText + ": parent " + rec.parent + " of " + rec.type + " " + rec.name +
                (parent == nullptr ? " is not a pool declared before it" : " is a vm, not a pool") + ", not adding " +
                rec.name);
         continue;
      }
      // A name declared twice in one file: the second record only changes
      // the settings of the first node (as a re-read of the file does).
      const auto first = declared.emplace(rec.name, line);
      if (!first.second) {
         QorSimInput::Dropped(_resFile, line,
                              recordText + ": " + rec.name + " is declared again (first on line " +
                                 std::to_string(first.first->second) + "); only its settings are taken");
      }
      QorSimInput::NoteDeclared(_resFile, rec.name, line);
      AddNewNode(rec.name, static_cast<QorGroup*>(parent), alloc, isVm);
   }
}

void QorZYNDummyImpl::AddNewNode(const std::string& name, QorGroup* parentGroup, const QorAlloc& newAlloc, bool isVm)
{
   if (QorNode* existing = GetNodeByName(name)) {
      Brakvel::Ref<QorNode> node = Brakvel::RefToThis(existing);
      if (!_domainConfig || _domainConfig->AllowAllocChange(node, newAlloc)) {
         QorPoolSumsScope::SetAlloc(*existing, newAlloc);
      } else {
         QOR_LOG(qorLogVar, QorLevel::error, "failed to change alloc for node %1", name);
      }
      return;
   }
   QorId id = ZynQorUtil::GetNewUniqueId();
   Brakvel::Ref<QorNode> node;
   Brakvel::Ref<QorVm> vm;
   if (isVm) {
      vm = Brakvel::MakeRef<QorVm>(id, MakeRef(Nurvo::GetMoType<Kox::VirtualMachine>(),
                                               Brakvel::MessageFormatter::ASPrint("vm-%1", id)),
                                   name, parentGroup);
      node = vm;
   } else {
      Brakvel::Ref<QorGroup> pool = Brakvel::MakeRef<QorGroup>(
         MakeRef(Nurvo::GetMoType<Kox::ResourcePool>(), Brakvel::MessageFormatter::ASPrint("resgroup-%1", id)), name,
         id);
      for (const Brakvel::Ref<QorDirectHost>& host : _hostSet) {
         QorAlloc onHost;
         onHost.InitAlloc(0, int64_t(0), 1000, 0, int64_t(0), 1000);
         onHost._resAlloc[QOR_RESOURCE_CPU]._expandableReservation = true;
         onHost._resAlloc[QOR_RESOURCE_MEM]._expandableReservation = true;
         onHost._curParentId = pool->GetParentId();
         pool->SetCurAllocOnHost(host->GetId(), onHost);
      }
      node = pool;
   }
   node->_qorAlloc = newAlloc;
   Brakvel::Ref<QorGroup> parentRef = Brakvel::RefToThis(parentGroup);
   if (_domainConfig && !_domainConfig->AllowNewNode(parentRef, node)) {
      QOR_LOG(qorLogVar, QorLevel::warning, "Admission violation with new node %1", name);
   }
   node->SetParent(parentGroup);
   if (vm) {
      vm->_numVcpus = 1;
      vm->AddNetworkPort(QOR_DISTRIBUTED_SWITCH, "dvswitch1", "vNic3");
      Brakvel::Ref<QorVmStats> stats;
      _domainStats->AddNewVm(id, stats);
      bool primary = name.find("FTVM") != std::string::npos;
      bool secondary = name.find("FTSVM") != std::string::npos;
      if (primary || secondary) {
         Brakvel::Ref<QorVmFtInfo> ft = Brakvel::MakeRef<QorVmFtInfo>();
         ft->_currentHost = vm->_runningOn;
         ft->_isPrimary = primary;
         ft->_forceDisabled = false;
         ft->_isRr = true;
         ft->_automationLevelForEvac = QOR_DISABLED;
         vm->_ftInfo = ft;
      }
      if (_storageSimulation && _affineAllDisksDefault) {
         vm->_disksAffined = true;
      }
   }
   parentGroup->AddChild(node);
   if (_nodesByName != nullptr) {
      _nodesByName->emplace(name, node.GetPtr());
   }
   if (_domainConfig) {
      _domainConfig->AddNewObject(node);
   }
   QOR_LOG(qorLogVar, QorLevel::verbose, "added node: %1, parent=%2, newSize: %3, alloc: (%4) type: (%5)", name,
           parentGroup->GetName(), static_cast<uint64_t>(parentGroup->_children.size()), newAlloc.ToString(),
           isVm ? "vm" : "group");
}

// ---------------------------------------------------------------- options file

void QorZYNDummyImpl::ReloadOptionFile()
{
   int64_t changed = ZynQorUtil::FileChangeTime(_optFile);
   if (changed == _optFileChanged) {
      return;
   }
   _optFileChanged = changed;
   // Like every input file it must exist (it may be empty): a missing one,
   // or a link to itself, would otherwise run with no options at all.
   QorSimScanner in(QorSimScanner::ReadFile(_optFile));
   QOR_LOG(qorLogVar, QorLevel::verbose, "reloading option file %1", _optFile);
   // The line that set each name first in this reading of the file.
   std::map<std::string, int> setOn;
   for (int entry = 1;; entry++) {
      std::string name;
      in.SkipSpace();
      const int line = in.LineAt(in.Position());
      QorSimScanner::Result r = in.ReadWord(name, kOptionWordLen);
      if (r == QorSimScanner::kEnd) {
         break;
      }
      std::string value;
      if (r == QorSimScanner::kOk) {
         in.SkipSpace();
         in.TakeChar('=');
         r = in.ReadWord(value, kOptionWordLen);
      }
      if (r != QorSimScanner::kOk) {
         std::string message = Brakvel::MessageFormatter::ASPrint("couldn't parse option file line %1", entry);
         QOR_LOG(qorLogVar, QorLevel::error, "%1", message);
         StopRun(_optFile + " line " + std::to_string(line) + ": option " + name +
                 (r == QorSimScanner::kTooLong ? " has a value longer than 80 characters" : " has no value"));
      }
      std::string reason;
      if (!SetAdvancedOption(name, value, reason)) {
         StopRun(_optFile + " line " + std::to_string(line) + ": couldn't set option " + name + " = " + value + ": " +
                 reason);
      }
      // An option written twice: the later value holds (as it would when
      // the file is read again), and the earlier one is left out.
      const auto first = setOn.emplace(name, line);
      if (!first.second) {
         QorSimInput::Dropped(_optFile, line,
                              "option " + name + " is set again (first on line " +
                                 std::to_string(first.first->second) + "); the value " + value +
                                 " of this line is taken");
      }
   }
   FollowNetworkAwareOption();
}

void QorZYNDummyImpl::FollowNetworkAwareOption()
{
   // The module takes the flag from its option table when a configuration
   // is installed; the simulator sets options in the table the module
   // holds, so it installs that table again. The storage module balances no
   // network: its flag stays off.
   if (!_qorModule || _storageSimulation) {
      return;
   }
   const Brakvel::Ref<ClusterConfigInternal> config = _qorModule->_clusterCfg;
   _qorModule->SetClusterConfig(config);
}

bool QorZYNDummyImpl::SetAdvancedOption(const std::string& optname, const std::string& optStr)
{
   std::string reason;
   return SetAdvancedOption(optname, optStr, reason);
}

bool QorZYNDummyImpl::SetAdvancedOption(const std::string& optname, const std::string& optStr, std::string& reason)
{
   // The simulator's numeric keys and the values that the simulation can
   // work with: the two star thresholds are ratings of 1 to 5, a percentage
   // lies within 0 to 100, counts are not negative, and -1 turns off the
   // migration-time cap and the storage poll interval.
   struct NumericKey {
      const char* name;
      long min;
      long max;
   };
   static const NumericKey kNumericKeys[] = {
      {"OverheadGrowth", 0, 1048576},
      {"CapZabrixTimeInPasses", -1, INT_MAX},
      {"MemActiveWritePct", 0, 100},
      {"MigrationThreshold", 1, 5},
      {"PowerStarThreshold", 1, 5},
      {"NumAtomicGroups", 0, INT_MAX},
      {"FtAtomicGroups", 0, INT_MAX},
      {"AvailPortsPerSwitch", 0, INT_MAX},
      {"PollIntervalWyx", -1, INT_MAX},
   };
   // The simulator's switches read as the engine's boolean options do: on
   // when not 0. "Power" is the engine's option of that name.
   static const char* const kBoolKeys[] = {"Power", "PendingActions", "AffineAllDisksDefault",
                                           "RequireMinCapOnStrictHaAdmit"};
   int number = 0;
   bool on = false;
   // Their values are read as the engine's integer options read theirs
   // (decimal, 0x hexadecimal or 0 octal): PowerStarThreshold is both, and
   // every number of this file is written one way.
   for (const NumericKey& key : kNumericKeys) {
      if (optname == key.name &&
          !(QorIntOption::Parse(optStr, number) && number >= key.min && number <= key.max)) {
         reason = "value " + optStr + " is not an integer from " + std::to_string(key.min) + " to " +
                  std::to_string(key.max);
         QOR_LOG(qorLogVar, QorLevel::error, "couldn't set option %1 = %2: %3", optname, optStr, reason);
         return false;
      }
   }
   for (const char* key : kBoolKeys) {
      if (optname == key && !QorBoolOption::Parse(optStr, on)) {
         reason = "value " + optStr + " is not an integer (0 for off, any other for on)";
         QOR_LOG(qorLogVar, QorLevel::error, "couldn't set option %1 = %2: %3", optname, optStr, reason);
         return false;
      }
   }
   if (optname == "Power") {
      if (QorOptions* options = GetModuleOptions()) {
         options->_boolOpts[QOR_OPT_POWER]._value = on;
      }
   } else if (optname == "PendingActions") {
      _pendingActions = on;
   } else if (optname == "OverheadGrowth") {
      _overheadGrowth = number;
   } else if (optname == "CapZabrixTimeInPasses") {
      _capZabrixTime = number;
   } else if (optname == "MemActiveWritePct") {
      _memWritePct = number;
   } else if (optname == "MigrationThreshold") {
      _migrationThreshold = number;
   } else if (optname == "PowerStarThreshold") {
      _hostPowerActionRate = number;
   } else if (optname == "NumAtomicGroups") {
      _numAtomicGroups = number;
   } else if (optname == "FtAtomicGroups") {
      _ftAtomicGroups = number;
   } else if (optname == "AvailPortsPerSwitch") {
      _availPortsPerSwitch = number;
   } else if (optname == "PollIntervalWyx") {
      _pollIntervalWyx = number;
   } else if (optname == "AffineAllDisksDefault") {
      _affineAllDisksDefault = on;
   } else if (optname == "RequireMinCapOnStrictHaAdmit") {
      _requireMinCapOnStrictHA = on;
   } else {
      QorOptions* options = GetModuleOptions();
      QorStatus status = options != nullptr ? options->SetOption(optname, optStr) : QOR_FAILURE_INVALID_OPTION_KEY;
      if (status != QOR_OK) {
         QOR_LOG(qorLogVar, QorLevel::error, "couldn't set option %1 = %2, error %3", optname, optStr,
                 static_cast<int>(status));
         reason = EngineOptionRefusal(optname, optStr);
         return false;
      }
      QOR_LOG(qorLogVar, QorLevel::verbose, "set option %1 = %2", optname, optStr);
   }
   return true;
}

bool QorZYNDummyImpl::ConfigFileChanged()
{
   int64_t res = ZynQorUtil::FileChangeTime(_resFile);
   int64_t rules = ZynQorUtil::FileChangeTime(_rulesFile);
   if (res == _resFileChanged && rules == _rulesFileChanged) {
      return false;
   }
   _resFileChanged = res;
   _rulesFileChanged = rules;
   return true;
}

// ---------------------------------------------------------------- host sets

void QorZYNDummyImpl::AddHostset(const std::string& hostsetName, const std::set<QorId>& hostset)
{
   _hostsetMap[hostsetName] = hostset;
}

void QorZYNDummyImpl::GetHostset(const std::string& hostsetName, QorHostSet& hostset)
{
   hostset.Clear();
   // A name that is not defined gives the empty set and stays undefined, so
   // that every later use of it is told as well.
   const auto it = _hostsetMap.find(hostsetName);
   if (it == _hostsetMap.end()) {
      return;
   }
   for (const QorId id : it->second) {
      hostset.AddHostId(id);
   }
}

// ---------------------------------------------------------------- lookups

namespace {

// A node as the checking build names it: its name and where it lives, so
// that two nodes of one name differ.
std::string CheckedNodeText(const QorNode* node)
{
   if (node == nullptr) {
      return "none";
   }
   return node->GetName() + "@" + std::to_string(reinterpret_cast<uintptr_t>(node));
}

} // namespace

QorNode* QorZYNDummyImpl::GetNodeByName(const std::string& name) const
{
   if (_nodesByName != nullptr) {
      const auto it = _nodesByName->find(name);
      QorNode* node = it == _nodesByName->end() ? nullptr : it->second;
      if constexpr (QOR_CHECKING_BUILD) {
         // The long way searches the whole tree: a sample of the lookups of
         // a large one.
         if (_nameLookupsChecked.Next(_nodesByName->size())) {
            QorCheckShortcut("name index: node of a name", CheckedNodeText(node),
                             CheckedNodeText(QorFindObjectDFS(_qorRootGroup, name)));
         }
      }
      return node;
   }
   return QorFindObjectDFS(_qorRootGroup, name);
}

QorZYNDummyImpl::NameIndexScope::NameIndexScope(QorZYNDummyImpl& server) : _server(server)
{
   if (server._nodesByName != nullptr || server._qorRootGroup == nullptr) {
      return;
   }
   _index.reset(new std::unordered_map<std::string, QorNode*>());
   // Pre-order, the first node of a name kept: QorFindObjectDFS's answer.
   std::vector<QorNode*> stack{server._qorRootGroup};
   while (!stack.empty()) {
      QorNode* node = stack.back();
      stack.pop_back();
      _index->emplace(node->GetName(), node);
      if (node->IsGroup()) {
         const QorIdSet<QorNode>& children = static_cast<QorGroup*>(node)->_children;
         for (auto it = children.rbegin(); it != children.rend(); ++it) {
            stack.push_back(it->GetPtr());
         }
      }
   }
   server._nodesByName = _index.get();
}

QorZYNDummyImpl::NameIndexScope::~NameIndexScope()
{
   if (_index) {
      _server._nodesByName = nullptr;
   }
}

Brakvel::Ref<QorObject> QorZYNDummyImpl::GetObject(QorId id) const
{
   if (QorNode* node = FindNodeById(id)) {
      return Brakvel::RefToThis(static_cast<QorObject*>(node));
   }
   return FindHost(_hostSet, id);
}

QorNode* QorZYNDummyImpl::FindNodeById(QorId id) const
{
   QorNode* node = FindNodeByIdIndexed(id);
   if constexpr (QOR_CHECKING_BUILD) {
      // The long way searches the whole tree: a sample of the lookups of a
      // large one.
      if (_idLookupsChecked.Next(_nodesById.size())) {
         QorCheckShortcut("id index: node of an id", CheckedNodeText(node),
                          CheckedNodeText(QorFindObjectDFS(_qorRootGroup, id)));
      }
   }
   return node;
}

QorNode* QorZYNDummyImpl::FindNodeByIdIndexed(QorId id) const
{
   if (_qorRootGroup == nullptr) {
      return nullptr;
   }
   // Whether the index still holds the tree as it is: the same root, and no
   // node added or removed anywhere since.
   const bool current =
      _nodesIndexed && _nodesIndexedRoot == _qorRootGroup && _nodesIndexedAt == QorGroup::TreeChangeCount();
   auto it = _nodesById.find(id);
   if (it != _nodesById.end()) {
      if (current) {
         return it->second;
      }
      // After a change, a node found is checked by a walk up to the root;
      // once the walks since the last indexing have cost as much as the
      // indexing, the tree is indexed afresh, after which lookups cost the
      // same however deep the node sits, until the tree changes again.
      if (_stepsSinceIndexed < _nodesById.size() && InPoolTree(it->second)) {
         return it->second;
      }
   } else if (current) {
      // The tree held no such node when it was indexed and has not changed.
      return nullptr;
   }
   // Unknown after the tree changed, no longer in the tree, or walked to
   // too often: index the tree afresh, the first node of an id in pre-order
   // kept, as QorFindObjectDFS finds it.
   _nodesById.clear();
   _nodesIndexed = true;
   _nodesIndexedRoot = _qorRootGroup;
   _nodesIndexedAt = QorGroup::TreeChangeCount();
   _stepsSinceIndexed = 0;
   std::vector<QorNode*> stack{_qorRootGroup};
   while (!stack.empty()) {
      QorNode* node = stack.back();
      stack.pop_back();
      _nodesById.emplace(node->GetId(), node);
      _nodesSeen.emplace(node, Brakvel::RefToThis(node));
      if (node->IsGroup()) {
         const QorIdSet<QorNode>& children = static_cast<QorGroup*>(node)->_children;
         for (auto child = children.rbegin(); child != children.rend(); ++child) {
            stack.push_back(child->GetPtr());
         }
      }
   }
   it = _nodesById.find(id);
   return it != _nodesById.end() ? it->second : nullptr;
}

bool QorZYNDummyImpl::InPoolTree(QorNode* node) const
{
   // Every node on the way is held by the index, so reading it is safe even
   // when it has left the tree.
   while (node != _qorRootGroup) {
      _stepsSinceIndexed++;
      QorGroup* parent = node->GetParent();
      if (parent == nullptr || _nodesSeen.find(parent) == _nodesSeen.end()) {
         return false;
      }
      const auto child = parent->_children.find(Brakvel::RefToThis(node));
      if (child == parent->_children.end() || child->GetPtr() != node) {
         return false;
      }
      node = parent;
   }
   return true;
}

void QorZYNDummyImpl::ClearNodeIdIndex()
{
   _nodesById.clear();
   _nodesSeen.clear();
   _nodesIndexed = false;
}

Brakvel::Ref<QorDirectHost> QorZYNDummyImpl::FindHost(const QorDirectHostSet& hset, QorId hostId)
{
   for (const Brakvel::Ref<QorDirectHost>& host : hset) {
      if (host->GetId() == hostId) {
         return host;
      }
   }
   return nullptr;
}

Brakvel::Ref<QorDirectHost> QorZYNDummyImpl::FindHost(const QorDirectHostSet& hset, const std::string& name)
{
   for (const Brakvel::Ref<QorDirectHost>& host : hset) {
      if (host->_hostname == name) {
         return host;
      }
   }
   return nullptr;
}

// ---------------------------------------------------------------- refresh

void QorZYNDummyImpl::RefreshDomain(bool processEvents, QorTime now)
{
   QORResetVmDynamicStatsFunc reset;
   QORForAllNodesDo(_qorRootGroup, reset);
   if (processEvents) {
      UpdateHostsData(this);
      now = GetCurrentTime();
   }

   QorIdSet<QorHost> hosts;
   QorIdSet<QorVm> vms;
   int64_t cpuSum = 0;
   int64_t memSum = 0;
   // Updating the hosts adds, removes and moves no pool-tree node: one tree
   // index serves every host (the storage simulation's hosts look up by
   // their own means).
   std::optional<QorSimTreeIndex> names;
   if (!_storageSimulation) {
      names.emplace(this);
   }
   // The VMs the configuration takes, host after host, each host's in id
   // order; the sets are filled from them in id order at the end, where
   // each insertion goes at the end of the tree instead of searching it.
   std::vector<QorResidentVm> picked;
   std::vector<QorResidentVm> resident;
   for (const Brakvel::Ref<QorDirectHost>& host : _hostSet) {
      if (now / 1000000 > 0) {
         host->VerifyGroupAllocations();
      }
      host->UpdateHostData(this, now, true);
      if (host->GetHostState() == QOR_HOST_NOT_CONNECTED) {
         continue;
      }
      resident.clear();
      host->AppendResidentVms(resident);
      QOR_LOG(qorLogVar, QorLevel::verbose, "found %1 vms on %2", static_cast<uint64_t>(resident.size()),
              host->_hostname);
      for (const QorResidentVm& entry : resident) {
         const QorVm* vm = entry.vm;
         ZynQorVmState state = vm->GetVmState();
         if (_storageSimulation || state == QOR_VM_POWERED_ON || state == QOR_VM_HOT_MIGRATING ||
             state == QOR_VM_POWERING_ON || state == QOR_VM_SPARE || vm->_isAgentVm) {
            picked.push_back(entry);
         }
      }
      hosts.insert(host);
      cpuSum += host->_capacity._total[QOR_RESOURCE_CPU];
      memSum += host->_capacity._total[QOR_RESOURCE_MEM];
   }
   // Stable, so that of VMs sharing an id the one met first is kept, as one
   // insertion after the other keeps it.
   std::stable_sort(picked.begin(), picked.end(), [](const QorResidentVm& a, const QorResidentVm& b) {
      return a.vm->GetId() < b.vm->GetId();
   });
   for (const QorResidentVm& entry : picked) {
      vms.insert(vms.end(), Brakvel::RefToThis(entry.vm));
   }

   QorAlloc rootAlloc = _qorRootGroup->_qorAlloc;
   QorResourceAllocInfo& cpu = rootAlloc._resAlloc[QOR_RESOURCE_CPU];
   QorResourceAllocInfo& mem = rootAlloc._resAlloc[QOR_RESOURCE_MEM];
   cpu._reservation = QorSaturate<int32_t>(cpuSum);
   cpu._limit = QorSaturate<int32_t>(cpuSum);
   mem._reservation = QorSaturate<int32_t>(memSum);
   mem._limit = QorSaturate<int32_t>(memSum);
   _qorRootGroup->_qorAlloc = rootAlloc;

   QorResGroupMap groups;
   QORObjectAdder adder(groups);
   QORForAllNodesDo(_qorRootGroup, adder);

   Brakvel::Ref<Nurvo::MoRef> clusterRef = MakeRef(Nurvo::GetMoType<Kox::ComputeResource>(), kSimClusterMoId);
   Brakvel::Ref<QorDomainConfig> config =
      Brakvel::MakeRef<QorDomainConfig>(GetCurrentTime(), std::move(hosts), std::move(vms), groups,
                                        _migrationThreshold, _hostPowerActionRate, clusterRef);
   config->_resourceRoot = _rootHolder;
   // The configuration holds exactly the hosts and VMs taken above, and each
   // has statistics.
   config->TakeEveryEntityWithStats();
   // Each taken VM's id is now among the VMs with statistics: its simulated
   // VM notes so, and its next update need not look.
   for (const QorResidentVm& entry : picked) {
      if (entry.simVm != nullptr) {
         entry.simVm->NoteWithStats(entry.vm, *config);
      }
   }
   _domainConfig = config;
   RefreshAllocTree();
   if (processEvents) {
      SnapshotResourceUsage();
   }
}

void QorZYNDummyImpl::SnapshotResourceUsage()
{
   QorTime now = GetCurrentTime();
   int64_t sums[7] = {0, 0, 0, 0, 0, 0, 0};
   for (const Brakvel::Ref<QorDirectHost>& host : _hostSet) {
      int64_t v[7] = {0, 0, 0, 0, 0, 0, 0};
      host->GetResourceUsage(now, v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
      // Saturated: a host's energy may already be at the 64-bit bound.
      for (int i = 0; i < 7; i++) {
         sums[i] = QorSaturatingAdd(sums[i], v[i]);
      }
   }
   _totalPayload = QorSaturatingAdd(_totalPayload, sums[0]);
   _totalOverhead = QorSaturatingAdd(_totalOverhead, sums[1]);
   _totalIdle = QorSaturatingAdd(_totalIdle, sums[2]);
   _totalPayloadMem = QorSaturatingAdd(_totalPayloadMem, sums[3]);
   _totalOverheadMem = QorSaturatingAdd(_totalOverheadMem, sums[4]);
   _totalIdleMem = QorSaturatingAdd(_totalIdleMem, sums[5]);
   _totalPowerCost = QorSaturatingAdd(_totalPowerCost, sums[6]);
   QOR_LOG(qorLogVar, QorLevel::verbose,
           "PassRscAlloc: pass %1, payload: %2, overhead: %3, idle: %4 payloadMem: %5, overheadMem: %6, idleMem: %7 "
           "powerCost: %8",
           _passNum, sums[0], sums[1], sums[2], sums[3], sums[4], sums[5], sums[6]);
}
