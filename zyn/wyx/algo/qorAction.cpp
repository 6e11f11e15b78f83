// Actions: records, links, equality, id matching, cloning and conversion to
// managed-object references.

#include "wyx/algo/qorAction.h"

#include "wyx/algo/qorAlloc.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/zynQorUtil.h"

#include "brakvel/system.h"
#include "kox/resourceConfig.h"
#include "nurvo/moRef.h"

#include <initializer_list>
#include <memory>
#include <typeinfo>

using Brakvel::MakeRef;
using Brakvel::Ref;
using Nurvo::MoRef;

namespace {

// A reference as a token, or as the rest of its line (the last one of a
// record), by the rules of ZynQorUtil::ReadMoRefFromFile; the dump readers
// refuse the end of the file and string fields the writers cannot write.
void ReadMoRef(FILE* file, Ref<MoRef>& moRef, bool restOfLine, const char* what)
{
   // The mode must mirror the writer: a field written through MoRefToken is read with restOfLine
   // false, and the one written through MoRefText, last in its record, with restOfLine true.
   // `what` names the field in the error text.
   moRef = ZynQorUtil::MoRefFromText(restOfLine ? QorDumpReadLine(file, what) : QorDumpReadToken(file, what));
}

// The returned pointer refers to the characters of `holder`, so `holder` must outlive its use and
// stay unchanged until then. Several references printed by one call need one holder each; a shared
// one would leave the earlier pointers stale.
const char* MoRefText(const Ref<MoRef>& moRef, std::string& holder)
{
   holder = ZynQorUtil::MoRefText(moRef);
   return holder.c_str();
}

// The text of a reference that is read back as a token (every reference of
// a record but the last, which takes the rest of its line): refused when it
// holds white space.
const char* MoRefToken(const char* field, const Ref<MoRef>& moRef, std::string& holder)
{
   // As in MoRefText, the text is stored in the caller's string, which is why the Dump methods
   // declare a separate string for each reference of a record.
   holder = ZynQorUtil::MoRefText(moRef);
   return QorDumpToken(field, holder);
}

// Compares through MoRef::AreEqual rather than by the handles, and passes null references on to it
// unchanged; the operator== overrides use it for every reference they compare.
bool SameRef(const Ref<MoRef>& a, const Ref<MoRef>& b)
{
   return MoRef::AreEqual(a, b);
}

// A record of `label` whose base record named a type this class does not
// build is damage: the type decides which records follow.
void CheckLoadedType(FILE* file, const char* label, QorActionType type,
                     std::initializer_list<QorActionType> allowed)
{
   // Called at the end of each derived Load, because `_type` is known only once
   // QorActionBase::Load has read its record. For example, a QorActionPower record whose base
   // record holds type 5 passes the enumeration check there and is refused here, since power
   // accepts 4 and 13.
   for (QorActionType t : allowed) {
      if (t == type) {
         return;
      }
   }
   throw QorException::AtFile(file, label,
                              "action type " + std::to_string(static_cast<int>(type)) +
                                 " does not belong to this record");
}

} // namespace

// ------------------------------------------------------------------ names

std::string GetActionTypeStr(QorActionType type)
{
   using Kox::Cluster::Action;
   // Indexed by the enumerator's value, so the order must follow QorActionType exactly: index 4
   // gives the host power text, index 13 the host maintenance text. A type added to the
   // enumeration needs its name at the same position.
   static const char* const kNames[] = {
      "LOWEST_ACTION_UNUSED",
      Action::ACTIONTYPE_MIGRATIONV1,
      Action::ACTIONTYPE_STORAGEMIGRATIONV1,
      "CHANGE_RES_SETTINGS_ACTION",
      Action::ACTIONTYPE_HOSTPOWERV1,
      Action::ACTIONTYPE_VMPOWERV1,
      Action::ACTIONTYPE_INCREASELIMITV1,
      Action::ACTIONTYPE_INCREASESIZEV1,
      Action::ACTIONTYPE_INCREASESHARESV1,
      Action::ACTIONTYPE_INCREASERESERVATIONV1,
      Action::ACTIONTYPE_DECREASEOTHERSRESERVATIONV1,
      Action::ACTIONTYPE_INCREASECLUSTERCAPACITYV1,
      Action::ACTIONTYPE_DECREASEMIGRATIONTHRESHOLDV1,
      Action::ACTIONTYPE_HOSTMAINTENANCEV1,
      Action::ACTIONTYPE_STORAGEPLACEMENTV1,
      Action::ACTIONTYPE_PLACEMENTV1,
      Action::ACTIONTYPE_HOSTINFRAUPDATEHAV1,
      "HIGHEST_ACTION_UNUSED",
   };
   // Checks the number of names (18 for a highest value of 17), not their order; two swapped
   // entries would still compile.
   static_assert(sizeof(kNames) / sizeof(kNames[0]) == HIGHEST_ACTION_UNUSED + 1, "one name per type");
   int index = static_cast<int>(type);
   // The value may come from a cast, so it is bounded before indexing: -1 and 42 both become 17
   // and yield the last name.
   if (index < 0 || index > HIGHEST_ACTION_UNUSED) {
      index = HIGHEST_ACTION_UNUSED;
   }
   return kNames[index];
}

// ------------------------------------------------------------------ base

QorActionBase::QorActionBase(QorActionType type, bool isAuto)
   : _state(QOR_ACTION_NEW), _isAuto(isAuto), _type(type)
{
}

// Brakvel::Object is a virtual base, so each copy constructor down the hierarchy names it and
// starts it afresh instead of copying it from `other`. The two link sets are left out of the list
// and so start empty: copied links would claim prerequisites that do not know the copy as a
// dependent.
QorActionBase::QorActionBase(const QorActionBase& other)
   : Brakvel::Object(), GraphNode(other), _state(other._state), _isAuto(other._isAuto), _type(other._type)
{
}

// Prerequisites keep plain pointers to their dependents, so this action must take itself out of
// their sets before it goes; a prerequisite that lives longer would otherwise keep a dangling
// pointer. The other direction needs no work, since a dependent holds a counted reference and
// keeps this action alive.
QorActionBase::~QorActionBase()
{
   GraphUnlinkFromPrerequisites(this, _prerequisite, &QorActionBase::_dependency);
}

void QorActionBase::Dump(FILE* file) const
{
   // The casts give the variadic call the exact types its format expects for two enumerations and
   // a bool. Load reads the same fields in the same order, followed by the GraphNode record.
   QorDumpWrite(file, "QorActionBase\t%d\t%d\t%u\n", static_cast<int>(_type), static_cast<int>(_state),
                static_cast<unsigned>(_isAuto));
   GraphNode::Dump(file);
}

void QorActionBase::Load(FILE* file)
{
   // The fields are read into plain ints, as the pattern requires, and reach the enumeration and
   // bool members only after the range checks have passed.
   int type = 0;
   int state = 0;
   int isAuto = 0;
   // One range entry per conversion, in the order of the pattern. The type range spans the whole
   // enumeration, including values that no class here loads; the derived Load narrows it through
   // CheckLoadedType.
   QorDumpReadFields(file,
                     {{"QorActionBase type", LOWEST_ACTION_UNUSED, HIGHEST_ACTION_UNUSED},
                      {"QorActionBase state", QOR_ACTION_NEW, QOR_ACTION_EXECUTED}, QorDumpAny("QorActionBase auto")},
                     "QorActionBase\t%d\t%d\t%d\n", &type, &state, &isAuto);
   _type = static_cast<QorActionType>(type);
   _state = static_cast<QorActionState>(state);
   _isAuto = isAuto != 0;
   GraphNode::Load(file);
}

// The overrides in the derived classes do not call this one, and none of them compares state,
// automatic flag or links: two actions that differ only in those count as equal.
bool QorActionBase::operator==(const QorActionBase&) const
{
   return true;
}

// The pointer to member lets the shared graph helper update both ends of the link: the
// prerequisite set of this action and the dependent set of `other`.
bool QorActionBase::AddPrerequisite(QorActionBase* other)
{
   return GraphAddPrerequisite(this, _prerequisite, &QorActionBase::_dependency, other);
}

// This may drop the last reference to `other`, so a caller that still needs it afterwards must
// hold a reference of its own.
void QorActionBase::DeletePrerequisite(QorActionBase* other)
{
   GraphDeletePrerequisite(this, _prerequisite, &QorActionBase::_dependency, other);
}

Ref<MoRef> QorActionBase::GetEntityMoRefFromId(const QorDomainConfig* config, QorId id)
{
   // Stays null both for a null configuration and for an unknown id, so the two cases end in the
   // same log line and null result.
   Ref<QorObject> object;
   if (config != nullptr) {
      object = config->FindQorObjectWithId(id);
   }
   if (object) {
      // The cast fails for objects that are not VMs, such as hosts, and their reference is
      // returned without a state test. A VM that is present but not powered on falls through to
      // the log line below, which therefore also reports objects that do exist.
      const QorVm* vm = dynamic_cast<const QorVm*>(object.GetPtr());
      if (vm == nullptr || vm->GetVmState() == QOR_VM_POWERED_ON) {
         return object->_moRef;
      }
   }
   QOR_LOG(qorLogVar, QorLevel::info, "[GetEntityMoRefFromId] QorObject not found for id: %1", id);
   return nullptr;
}

// ------------------------------------------------------------- migration

QorActionZabrix::QorActionZabrix(QorId vmId, QorId srcId, QorId dstId, bool isAuto)
   : QorActionZabrix(ZABRIX_ACTION, vmId, srcId, dstId, isAuto)
{
}

// Takes source before destination, while the members are declared, and so initialised, with the
// destination first. The references start null and are filled by ConvertIdsToMoRefs or Load.
QorActionZabrix::QorActionZabrix(QorActionType type, QorId vmId, QorId srcId, QorId dstId, bool isAuto)
   : QorActionBase(type, isAuto), _vmId(vmId), _dstId(dstId), _srcId(srcId)
{
}

// Copies the reference handles along with the ids, so a clone of a converted action needs no
// second conversion.
QorActionZabrix::QorActionZabrix(const QorActionZabrix& other)
   : Brakvel::Object(),
     QorActionBase(other),
     _vmMoRef(other._vmMoRef),
     _vmId(other._vmId),
     _srcHostMoRef(other._srcHostMoRef),
     _dstHostMoRef(other._dstHostMoRef),
     _dstId(other._dstId),
     _srcId(other._srcId)
{
}

void QorActionZabrix::DumpZabrixRecord(FILE* file) const
{
   // One holder per reference, as all three pointers are in use during the single write. Only the
   // destination goes through MoRefText: it ends the line, so it may contain white space, which
   // MoRefToken refuses for the other two.
   std::string vm, src, dst;
   QorDumpWrite(file, "QorActionZabrix\t%lu\t%lu\t%lu\t%s\t%s\t%s\n", _vmId, _srcId, _dstId,
                MoRefToken("QorActionZabrix VM reference", _vmMoRef, vm),
                MoRefToken("QorActionZabrix source reference", _srcHostMoRef, src), MoRefText(_dstHostMoRef, dst));
}

void QorActionZabrix::LoadZabrixRecord(FILE* file)
{
   // Reads only the ids; the pattern ends with the tab before the first reference. The three
   // references must then be read in the written order of VM, source and destination.
   QorDumpReadFields(file,
                     {QorDumpAny("QorActionZabrix::_vmId"), QorDumpAny("QorActionZabrix::_srcId"),
                      QorDumpAny("QorActionZabrix::_dstId")},
                     "QorActionZabrix\t%lu\t%lu\t%lu\t", &_vmId, &_srcId, &_dstId);
   ReadMoRef(file, _vmMoRef, false, "QorActionZabrix VM reference");
   ReadMoRef(file, _srcHostMoRef, false, "QorActionZabrix source reference");
   ReadMoRef(file, _dstHostMoRef, true, "QorActionZabrix destination reference");
}

// The migration record is written by a helper of its own, so that reading can share it with
// storage migration, which needs a different type check at the end.
void QorActionZabrix::Dump(FILE* file) const
{
   DumpZabrixRecord(file);
   QorActionBase::Dump(file);
}

// Accepts type 1 only. A derived class with another type cannot call this method and has to
// combine LoadZabrixRecord with QorActionBase::Load itself.
void QorActionZabrix::Load(FILE* file)
{
   LoadZabrixRecord(file);
   QorActionBase::Load(file);
   CheckLoadedType(file, "QorActionZabrix", _type, {ZABRIX_ACTION});
}

// Each reference is overwritten, also with null when the lookup fails: if the VM has been powered
// off, `_vmMoRef` becomes null even though it was set before.
void QorActionZabrix::ConvertIdsToMoRefs(QorDomainConfig* config)
{
   _vmMoRef = GetEntityMoRefFromId(config, _vmId);
   _dstHostMoRef = GetEntityMoRefFromId(config, _dstId);
   _srcHostMoRef = GetEntityMoRefFromId(config, _srcId);
}

// A role that belongs to another kind of action answers false instead of failing, so a mixed list
// of actions can be searched with one role. Storage migration inherits this method, and there the
// source and destination roles test datastore ids.
bool QorActionZabrix::MatchId(QorActionIdType kind, QorId id) const
{
   switch (kind) {
   case QOR_ACTION_ZABRIX_VM_ID: return _vmId == id;
   case QOR_ACTION_ZABRIX_SRC_ID: return _srcId == id;
   case QOR_ACTION_ZABRIX_DST_ID: return _dstId == id;
   case QOR_ACTION_ANY_ID: return _vmId == id || _srcId == id || _dstId == id;
   default: return false;
   }
}

bool QorActionZabrix::operator==(const QorActionBase& other) const
{
   // Compares the exact dynamic classes, so a storage migration never equals a live migration with
   // the same ids. It also makes the static_cast below valid.
   if (typeid(other) != typeid(*this)) {
      return false;
   }
   const auto& o = static_cast<const QorActionZabrix&>(other);
   return _vmId == o._vmId && _srcId == o._srcId && _dstId == o._dstId && SameRef(_vmMoRef, o._vmMoRef) &&
          SameRef(_srcHostMoRef, o._srcHostMoRef) && SameRef(_dstHostMoRef, o._dstHostMoRef);
}

// Builds the copy through the copy constructor of this class. Each derived class must override
// Clone, or its own members would be cut off.
Ref<QorActionBase> QorActionZabrix::Clone() const
{
   return MakeRef<QorActionZabrix>(*this);
}

// ----------------------------------------------------- storage migration

QorActionStorageZabrix::QorActionStorageZabrix()
   : QorActionZabrix(STORAGE_ZABRIX_ACTION, QOR_INVALID_ID, QOR_INVALID_ID, QOR_INVALID_ID, true),
     _realVmId(QOR_INVALID_ID),
     _diskMoveOption(InvalidMoveOption),
     _isPylAction(false)
{
}

// The protected base constructor is used so that the type becomes 2. The inherited VM id holds the
// disk object's id at this point, and the owning VM is kept apart in `_realVmId` until
// ConvertIdsToMoRefs.
QorActionStorageZabrix::QorActionStorageZabrix(QorId diskObjectId, QorId realVmId, QorId srcDsId,
                                               QorId dstDsId, const std::vector<int>& diskIds,
                                               QorAutomationLevel diskAutoMode)
   : QorActionZabrix(STORAGE_ZABRIX_ACTION, diskObjectId, srcDsId, dstDsId,
                     diskAutoMode == QOR_FULLY_AUTOMATIC),
     _realVmId(realVmId),
     _diskIds(diskIds),
     _diskMoveOption(InvalidMoveOption),
     _isPylAction(false)
{
}

// The move statistics and the move option are copied although Dump does not write them, so a clone
// keeps more than a dump and reload would.
QorActionStorageZabrix::QorActionStorageZabrix(const QorActionStorageZabrix& other)
   : Brakvel::Object(),
     QorActionZabrix(other),
     _realVmId(other._realVmId),
     _sMoveStats(other._sMoveStats),
     _diskIds(other._diskIds),
     _diskMoveOption(other._diskMoveOption),
     _isPylAction(other._isPylAction),
     _collectionId(other._collectionId),
     _guxDiskIds(other._guxDiskIds)
{
}

void QorActionStorageZabrix::Dump(FILE* file) const
{
   // The count comes before the ids because Load uses it to know how many to read. With the flag
   // off, owning VM 7 and disks 2000 and 2001, the two lines are "QorActionStorageZabrix\t0\t7\t2"
   // and "2000\t2001\t"; with no disks the second line is empty.
   QorDumpWrite(file, "QorActionStorageZabrix\t%d\t%lu\t%zu\n", _isPylAction ? 1 : 0, _realVmId,
                _diskIds.size());
   for (int diskId : _diskIds) {
      QorDumpWrite(file, "%d\t", diskId);
   }
   QorDumpWrite(file, "\n");
   QorDumpWrite(file, "QorActionStorageZabrix::_collectionId\t%s\n", QorDumpStr(_collectionId));
   // The replication ids are blank-separated tokens on one line: an id with
   // white space, or an empty one, would not read back.
   for (const std::string& id : _guxDiskIds) {
      // The ids are all checked in a pass of their own, so a refused id throws before any part of
      // their line is written.
      if (id.empty()) {
         throw QorException("dump field \"QorActionStorageZabrix::_guxDiskIds\" cannot be written: an empty id "
                            "would not read back");
      }
      QorDumpToken("QorActionStorageZabrix::_guxDiskIds", id);
   }
   QorDumpWrite(file, "QorActionStorageZabrix::_guxDiskIds\t");
   if (_guxDiskIds.empty()) {
      // The marker stands for an empty list, so the line always holds at least one token.
      QorDumpWrite(file, "%s ", QOR_DUMP_EMPTY_STRING);
   }
   for (const std::string& id : _guxDiskIds) {
      // Each id is followed by a blank, the last one too: the ids "a" and "b" are written as "a b
      // " before the newline.
      QorDumpWrite(file, "%s ", id.c_str());
   }
   QorDumpWrite(file, "\n");
   QorActionZabrix::Dump(file);
}

void QorActionStorageZabrix::Load(FILE* file)
{
   int isPyl = 0;
   int count = 0;
   // The count is bounded before the loop below relies on it, so a damaged record cannot ask for a
   // negative or huge number of ids.
   QorDumpReadFields(file,
                     {{"QorActionStorageZabrix::_isPylAction", 0, 1}, QorDumpAny("QorActionStorageZabrix::_realVmId"),
                      {"QorActionStorageZabrix disk id count", 0, static_cast<long long>(QOR_DUMP_MAX_COUNT)}},
                     "QorActionStorageZabrix\t%d\t%lu\t%d\n", &isPyl, &_realVmId, &count);
   _isPylAction = isPyl == 1;
   // The ids are collected in a local vector and swapped in at the end, so an exception in the
   // middle of the line leaves the previous `_diskIds` whole.
   std::vector<int> diskIds;
   for (int i = 0; i < count; i++) {
      int diskId = 0;
      QorDumpReadFields(file, {QorDumpAny("QorActionStorageZabrix::_diskIds")}, "%d\t", &diskId);
      diskIds.push_back(diskId);
   }
   // Consumes the end of the device id line, which is written even when the count is 0; the
   // labelled collection id line starts right after it.
   QorDumpRead(file, "\n");
   _diskIds.swap(diskIds);

   _collectionId = QorDumpReadLabeledLine(file, "QorActionStorageZabrix::_collectionId");

   // The writer ends every replication disk id with a blank and writes the
   // token "EMPTY_STRING" (and a blank) for none. The line is read whole,
   // however many ids it holds; each id keeps at most 255 characters.
   const char* const idsLabel = "QorActionStorageZabrix::_guxDiskIds";
   QorDumpReadLiteral(file, idsLabel);
   QorDumpReadTab(file, idsLabel);
   std::vector<std::string> ids;
   std::string id;
   // `c` is an int so that EOF stays distinct from every byte value. The loop ends normally only
   // at a newline; a file that stops earlier is reported as damage.
   for (int c = getc(file);; c = getc(file)) {
      if (c == EOF) {
         throw QorException::AtFile(file, idsLabel, "expected a line, found end of file");
      }
      if (c == '\0') {
         // The byte is pushed back so that the file still stands at it when the exception is built
         // from the file.
         ungetc(c, file);
         throw QorException::AtFile(file, idsLabel, "a NUL byte in a string field");
      }
      if (c == ' ' || c == '\n') {
         // An id is stored only when characters were collected, so repeated blanks add nothing.
         // For "a b \n" the two blanks store "a" and "b", and the newline finds an empty string;
         // without the last blank, the newline itself would store "b".
         if (!id.empty()) {
            // Tested before the push, so the list never grows beyond QOR_DUMP_MAX_COUNT.
            if (ids.size() >= QOR_DUMP_MAX_COUNT) {
               throw QorException::AtFile(file, idsLabel, "too many ids");
            }
            ids.push_back(std::move(id));
            // A moved-from string is valid but its content is unspecified, so it is cleared
            // explicitly before the next id is collected.
            id.clear();
         }
         if (c == '\n') {
            break;
         }
      } else if (c != '\r' && id.size() < 255) {
         // Carriage returns are dropped, so a line ending in "\r\n" gives the same ids as one
         // ending in "\n". Of an id with 300 characters the last 45 are read and dropped, and the
         // next blank still ends it.
         id += static_cast<char>(c);
      }
   }
   // The marker means an empty list only when it is the sole token on the line.
   if (ids.size() == 1 && ids[0] == QOR_DUMP_EMPTY_STRING) {
      ids.clear();
   }
   _guxDiskIds.swap(ids);

   // The two parts are called directly because QorActionZabrix::Load would end by refusing every
   // type but 1, while this record carries type 2.
   LoadZabrixRecord(file);
   QorActionBase::Load(file);
   CheckLoadedType(file, "QorActionStorageZabrix", _type, {STORAGE_ZABRIX_ACTION});
}

void QorActionStorageZabrix::ConvertIdsToMoRefs(QorDomainConfig* config)
{
   // This replaces the disk object's id, so MatchId answers differently afterwards. With disk
   // object 50 owned by VM 7, the VM role matches 50 before the conversion and 7 after it.
   // Repeating the call changes nothing, as `_realVmId` stays the same.
   _vmId = _realVmId;
   QorActionZabrix::ConvertIdsToMoRefs(config);
}

bool QorActionStorageZabrix::operator==(const QorActionBase& other) const
{
   if (typeid(other) != typeid(*this)) {
      return false;
   }
   // Device ids are numbered within a VM (every VM's first disk has the
   // same one), so the owning VM is part of what identifies the disks.
   const auto& move = static_cast<const QorActionStorageZabrix&>(other);
   // The vectors are compared element by element, so {2000, 2001} and {2001, 2000} are different
   // moves.
   return _realVmId == move._realVmId && _diskIds == move._diskIds;
}

Ref<QorActionBase> QorActionStorageZabrix::Clone() const
{
   return MakeRef<QorActionStorageZabrix>(*this);
}

// ------------------------------------------------------ resource settings

QorActionChangeResourceSettings::QorActionChangeResourceSettings()
   : QorActionBase(CHANGE_RES_SETTINGS_ACTION, true),
     _resSettings(MakeRef<Kox::ResourceConfigSpec>()),
     _target(QOR_INVALID_ID),
     _host(QOR_INVALID_ID),
     _isVm(false),
     _empty(false),
     _parentId(QOR_INVALID_ID),
     _resSettingsType(QOR_RESOURCE_CHANGE_ABSOLUTE)
{
}

// `_resSettings` is missing from the initialiser list and starts null; the body fills it from
// `alloc`. The entity, host and parent references stay null until the ids are converted.
QorActionChangeResourceSettings::QorActionChangeResourceSettings(QorId target, const std::string& targetName,
                                                                 QorId parentId, QorId host,
                                                                 QorChangeResType changeType,
                                                                 const QorAlloc& alloc, bool isVm, bool empty)
   : QorActionBase(CHANGE_RES_SETTINGS_ACTION, true),
     _target(target),
     _host(host),
     _isVm(isVm),
     _empty(empty),
     _parentId(parentId),
     _targetName(targetName),
     _resSettingsType(changeType)
{
   alloc.GetResourceSettings(_resSettings);
   // Keeps the rule that the spec is never null: the conversion on the next step and Dump both
   // dereference it without a test.
   if (!_resSettings) {
      _resSettings = MakeRef<Kox::ResourceConfigSpec>();
   }
   // Works on the spec in place, after it has been obtained, so what is stored is the converted
   // form and not the values as `alloc` delivered them.
   ZynQor_ConvertToZynResCfgSpec(*_resSettings);
}

// Only the handle of the spec is copied, so an edit made through one action shows in its clones
// too. Code that wants to change the settings of one action alone must give it a new spec, as Load
// does.
QorActionChangeResourceSettings::QorActionChangeResourceSettings(const QorActionChangeResourceSettings& other)
   : Brakvel::Object(),
     QorActionBase(other),
     _entityMoRef(other._entityMoRef),
     _hostMoRef(other._hostMoRef),
     _resSettings(other._resSettings),
     _target(other._target),
     _host(other._host),
     _isVm(other._isVm),
     _empty(other._empty),
     _parentId(other._parentId),
     _parentMoRef(other._parentMoRef),
     _targetName(other._targetName),
     _resSettingsType(other._resSettingsType)
{
}

void QorActionChangeResourceSettings::Dump(FILE* file) const
{
   std::string entity, host, parent;
   // This write and the next build a single line: flag, ids and change type first, then the
   // references. The parent reference ends the line and may therefore hold white space.
   QorDumpWrite(file, "QorActionChangeResourceSettings\t%u\t%lu\t%lu\t%lu\t%d\t", static_cast<unsigned>(_isVm),
                _target, _host, _parentId, static_cast<int>(_resSettingsType));
   QorDumpWrite(file, "%s\t%s\t%s\n",
                MoRefToken("QorActionChangeResourceSettings entity reference", _entityMoRef, entity),
                MoRefToken("QorActionChangeResourceSettings host reference", _hostMoRef, host),
                MoRefText(_parentMoRef, parent));
   // The name gets a labelled line of its own, so it can contain the tabs and blanks that a token
   // in the first line could not.
   QorDumpWrite(file, "QorActionChangeResourceSettings::_targetName\t%s\n", QorDumpStr(_targetName));
   ZynQorUtil::DumpResourceConfigSpec(*_resSettings, file);
   QorActionBase::Dump(file);
}

void QorActionChangeResourceSettings::Load(FILE* file)
{
   int isVm = 0;
   int changeType = 0;
   // The order is flag, target, host, parent and change type, with one range entry for each. The
   // change type is limited to 0 to 2 here, which keeps the later cast within the enumeration.
   QorDumpReadFields(file,
                     {{"QorActionChangeResourceSettings::_isVm", 0, 1},
                      QorDumpAny("QorActionChangeResourceSettings::_target"),
                      QorDumpAny("QorActionChangeResourceSettings::_host"),
                      QorDumpAny("QorActionChangeResourceSettings::_parentId"),
                      {"QorActionChangeResourceSettings change type", QOR_RESOURCE_CHANGE_ADD,
                       QOR_RESOURCE_CHANGE_ABSOLUTE}},
                     "QorActionChangeResourceSettings\t%d\t%lu\t%lu\t%lu\t%d\t", &isVm, &_target, &_host,
                     &_parentId, &changeType);
   _isVm = isVm != 0;
   _resSettingsType = static_cast<QorChangeResType>(changeType);
   ReadMoRef(file, _entityMoRef, false, "QorActionChangeResourceSettings entity reference");
   ReadMoRef(file, _hostMoRef, false, "QorActionChangeResourceSettings host reference");
   ReadMoRef(file, _parentMoRef, true, "QorActionChangeResourceSettings parent reference");
   _targetName = QorDumpReadLabeledLine(file, "QorActionChangeResourceSettings::_targetName");
   // The settings are read into a new spec that replaces the old one only on success. Loading into
   // the existing object would also alter every clone that shares it, and a failure would leave it
   // half read.
   Ref<Kox::ResourceConfigSpec> spec = MakeRef<Kox::ResourceConfigSpec>();
   ZynQorUtil::LoadResourceConfigSpec(*spec, file);
   _resSettings = spec;
   QorActionBase::Load(file);
   CheckLoadedType(file, "QorActionChangeResourceSettings", _type, {CHANGE_RES_SETTINGS_ACTION});
}

void QorActionChangeResourceSettings::ConvertIdsToMoRefs(QorDomainConfig* config)
{
   _entityMoRef = GetEntityMoRefFromId(config, _target);
   _hostMoRef = GetEntityMoRefFromId(config, _host);
   // Without a parent the lookup is skipped, which avoids a pointless "not found" log line and
   // leaves any parent reference read from a dump as it was.
   if (_parentId != QOR_INVALID_ID) {
      _parentMoRef = GetEntityMoRefFromId(config, _parentId);
   }
}

// The parent id has no role and is not tested by QOR_ACTION_ANY_ID either. Ids are compared as
// plain values, so QOR_INVALID_ID matches an action that has no host.
bool QorActionChangeResourceSettings::MatchId(QorActionIdType kind, QorId id) const
{
   switch (kind) {
   case QOR_ACTION_ALLOC_TARGET_ID: return _target == id;
   case QOR_ACTION_ALLOC_HOST_ID: return _host == id;
   case QOR_ACTION_ANY_ID: return _target == id || _host == id;
   default: return false;
   }
}

bool QorActionChangeResourceSettings::operator==(const QorActionBase& other) const
{
   if (typeid(other) != typeid(*this)) {
      return false;
   }
   const auto& o = static_cast<const QorActionChangeResourceSettings&>(other);
   // Flags, ids, references and names are compared first; the settings are compared last, and only
   // for actions that agree in everything tested here.
   if (_isVm != o._isVm || _target != o._target || _host != o._host || !SameRef(_entityMoRef, o._entityMoRef) ||
       !SameRef(_hostMoRef, o._hostMoRef) || !SameRef(_parentMoRef, o._parentMoRef) ||
       _targetName != o._targetName || _parentId != o._parentId) {
      return false;
   }
   // Two missing specs count as equal and one missing spec as different; past this point both can
   // be dereferenced.
   if (!_resSettings || !o._resSettings) {
      return !_resSettings && !o._resSettings;
   }
   return ZynQorUtil::IsEqual(*_resSettings, *o._resSettings);
}

Ref<QorActionBase> QorActionChangeResourceSettings::Clone() const
{
   return MakeRef<QorActionChangeResourceSettings>(*this);
}

// ------------------------------------------------------------ host power

QorActionPower::QorActionPower() : QorActionPower(QOR_INVALID_ID, false, true)
{
}

// Serves both types: the default argument makes a power action, and passing HOST_MAINT_ACTION
// makes a maintenance action with the same fields.
QorActionPower::QorActionPower(QorId hostId, bool on, bool isAuto, QorActionType type)
   : QorActionBase(type, isAuto), _hostId(hostId), _on(on)
{
}

QorActionPower::QorActionPower(const QorActionPower& other)
   : Brakvel::Object(), QorActionBase(other), _hostMoRef(other._hostMoRef), _hostId(other._hostId), _on(other._on)
{
}

void QorActionPower::Dump(FILE* file) const
{
   std::string host;
   // The host is the only reference and ends the line, so it is written without the white space
   // check and Load reads it as the rest of the line.
   QorDumpWrite(file, "QorActionPower\t%u\t%lu\t%s\n", static_cast<unsigned>(_on), _hostId,
                MoRefText(_hostMoRef, host));
   QorActionBase::Dump(file);
}

void QorActionPower::Load(FILE* file)
{
   int on = 0;
   QorDumpReadFields(file, {{"QorActionPower::_on", 0, 1}, QorDumpAny("QorActionPower::_hostId")},
                     "QorActionPower\t%d\t%lu\t", &on, &_hostId);
   _on = on == 1;
   ReadMoRef(file, _hostMoRef, true, "QorActionPower host reference");
   QorActionBase::Load(file);
   // Type 4 and type 13 share this record layout; which of the two was loaded is decided by the
   // base record alone.
   CheckLoadedType(file, "QorActionPower", _type, {POWER_ACTION_QOR, HOST_MAINT_ACTION});
}

void QorActionPower::ConvertIdsToMoRefs(QorDomainConfig* config)
{
   _hostMoRef = GetEntityMoRefFromId(config, _hostId);
}

bool QorActionPower::MatchId(QorActionIdType kind, QorId id) const
{
   // The power roles need type 4 and the maintenance role type 13, so the roles keep apart two
   // actions with equal fields. A maintenance action for host 12 with `_on` false matches 12 as
   // QOR_ACTION_MAINT_HOST_ID but not as QOR_ACTION_POWEROFF_HOST_ID; QOR_ACTION_ANY_ID ignores
   // the type.
   switch (kind) {
   case QOR_ACTION_POWER_HOST_ID: return _type == POWER_ACTION_QOR && _hostId == id;
   case QOR_ACTION_POWERON_HOST_ID: return _type == POWER_ACTION_QOR && _on && _hostId == id;
   case QOR_ACTION_POWEROFF_HOST_ID: return _type == POWER_ACTION_QOR && !_on && _hostId == id;
   case QOR_ACTION_MAINT_HOST_ID: return _type == HOST_MAINT_ACTION && _hostId == id;
   case QOR_ACTION_ANY_ID: return _hostId == id;
   default: return false;
   }
}

bool QorActionPower::operator==(const QorActionBase& other) const
{
   if (typeid(other) != typeid(*this)) {
      return false;
   }
   const auto& o = static_cast<const QorActionPower&>(other);
   return _on == o._on && _hostId == o._hostId && SameRef(_hostMoRef, o._hostMoRef);
}

Ref<QorActionBase> QorActionPower::Clone() const
{
   return MakeRef<QorActionPower>(*this);
}

// ------------------------------------------------------------- placement

QorActionInitPlace::QorActionInitPlace()
   : QorActionInitPlace(QOR_INVALID_ID, QOR_INVALID_ID, QOR_INVALID_ID, QOR_INVALID_ID, true)
{
}

// References, statistics and device ids start empty. For the two disk placement types `targetId`
// is a disk object's id, which ConvertIdsToMoRefs later exchanges for the owning VM's id.
QorActionInitPlace::QorActionInitPlace(QorId targetId, QorId hostId, QorId poolId, QorId realHostId, bool isAuto,
                                       QorActionType type)
   : QorActionBase(type, isAuto),
     _placementResetNeeded(false),
     _targetId(targetId),
     _hostId(hostId),
     _poolId(poolId),
     _realHostId(realHostId),
     _diskMoveOption(InvalidMoveOption),
     _maxRscNormEntitled(0)
{
}

QorActionInitPlace::QorActionInitPlace(const QorActionInitPlace& other)
   : Brakvel::Object(),
     QorActionBase(other),
     _placementResetNeeded(false),
     _targetMoRef(other._targetMoRef),
     _targetId(other._targetId),
     _hostMoRef(other._hostMoRef),
     _hostId(other._hostId),
     _poolMoRef(other._poolMoRef),
     _poolId(other._poolId),
     _realHostId(other._realHostId),
     _sInitplaceStats(other._sInitplaceStats),
     _diskIds(other._diskIds),
     _diskMoveOption(other._diskMoveOption),
     _maxRscNormEntitled(other._maxRscNormEntitled)
{
}

void QorActionInitPlace::Dump(FILE* file) const
{
   // Four references in one write need four holders. The real-host reference closes the line, so
   // it alone skips the white space check.
   std::string target, host, pool, realHost;
   QorDumpWrite(file, "QorActionInitPlace\t%lu\t%lu\t%lu\t%lu\t%s\t%s\t%s\t%s\n", _targetId, _hostId, _poolId,
                _realHostId, MoRefToken("QorActionInitPlace target reference", _targetMoRef, target),
                MoRefToken("QorActionInitPlace host reference", _hostMoRef, host),
                MoRefToken("QorActionInitPlace pool reference", _poolMoRef, pool), MoRefText(_realHostMoRef, realHost));
   QorActionBase::Dump(file);
}

void QorActionInitPlace::Load(FILE* file)
{
   QorDumpReadFields(file,
                     {QorDumpAny("QorActionInitPlace::_targetId"), QorDumpAny("QorActionInitPlace::_hostId"),
                      QorDumpAny("QorActionInitPlace::_poolId"), QorDumpAny("QorActionInitPlace::_realHostId")},
                     "QorActionInitPlace\t%lu\t%lu\t%lu\t%lu\t", &_targetId, &_hostId, &_poolId, &_realHostId);
   // The order must match Dump: target, host and pool as tokens, then the real host as the rest of
   // the line. Reading an earlier one as the rest of the line would swallow those after it.
   ReadMoRef(file, _targetMoRef, false, "QorActionInitPlace target reference");
   ReadMoRef(file, _hostMoRef, false, "QorActionInitPlace host reference");
   ReadMoRef(file, _poolMoRef, false, "QorActionInitPlace pool reference");
   ReadMoRef(file, _realHostMoRef, true, "QorActionInitPlace real-host reference");
   QorActionBase::Load(file);
   CheckLoadedType(file, "QorActionInitPlace", _type, {INIT_PLACE_ACTION, STORAGE_PLACEMENT, XZABRIX_PLACEMENT});
}

void QorActionInitPlace::ConvertIdsToMoRefs(QorDomainConfig* config)
{
   // A VM placement (type 5) already targets a VM and skips this step. So does a null
   // configuration, because the disk map belongs to it.
   if ((_type == STORAGE_PLACEMENT || _type == XZABRIX_PLACEMENT) && config != nullptr) {
      // The target is a disk object: the VM that owns the disk takes its
      // place, and the disk's device id is noted.
      QorId vmId = QOR_INVALID_ID;
      int diskId = 0;
      {
         // The inner block limits the lock to the map lookup: both values are copied out, and the
         // lock is released before the reference lookups below. A configuration without a mutex is
         // read without locking.
         std::unique_ptr<Brakvel::System::Synchronized> lock;
         if (config->_diskMapMutex) {
            lock.reset(new Brakvel::System::Synchronized(config->_diskMapMutex));
         }
         auto it = config->_qor2VmDiskIdMap.find(_targetId);
         if (it != config->_qor2VmDiskIdMap.end()) {
            // The map leads from a disk object's id to the pair of owning VM id and device id. If
            // target 50 maps to (7, 2000), the target becomes 7 and 2000 is added to `_diskIds`.
            vmId = it->second.first;
            diskId = it->second.second;
         }
      }
      // Must come before the target reference is looked up, since that lookup uses `_targetId` and
      // has to find the VM, not the disk object.
      _targetId = vmId;
      _diskIds.push_back(diskId);
   }
   _hostMoRef = GetEntityMoRefFromId(config, _hostId);
   _targetMoRef = GetEntityMoRefFromId(config, _targetId);
   // The real host is optional; an unset id keeps the present reference and logs nothing.
   if (_realHostId != QOR_INVALID_ID) {
      _realHostMoRef = GetEntityMoRefFromId(config, _realHostId);
   }
   // A pool reference that is already set is kept, unlike the host and target references above,
   // which are looked up anew on each call.
   if (_poolId != QOR_INVALID_ID && !_poolMoRef) {
      _poolMoRef = GetEntityMoRefFromId(config, _poolId);
   }
}

bool QorActionInitPlace::MatchId(QorActionIdType kind, QorId id) const
{
   // For a disk placement the target role matches the disk object's id before ConvertIdsToMoRefs
   // and the owning VM's id after it. QOR_ACTION_ANY_ID covers all four ids.
   switch (kind) {
   case QOR_ACTION_INIT_TARGET_ID: return _targetId == id;
   case QOR_ACTION_INIT_HOST_ID: return _hostId == id;
   case QOR_ACTION_INIT_POOL_ID: return _poolId == id;
   case QOR_ACTION_INIT_REAL_HOST_ID: return _realHostId == id;
   case QOR_ACTION_ANY_ID: return _targetId == id || _hostId == id || _poolId == id || _realHostId == id;
   default: return false;
   }
}

bool QorActionInitPlace::operator==(const QorActionBase& other) const
{
   if (typeid(other) != typeid(*this)) {
      return false;
   }
   const auto& o = static_cast<const QorActionInitPlace&>(other);
   // The ids are compared before the references, so the reference comparisons run only for
   // placements with equal target, host, pool and real host.
   return _targetId == o._targetId && _hostId == o._hostId && _poolId == o._poolId &&
          _realHostId == o._realHostId && SameRef(_targetMoRef, o._targetMoRef) &&
          SameRef(_hostMoRef, o._hostMoRef) && SameRef(_poolMoRef, o._poolMoRef) &&
          SameRef(_realHostMoRef, o._realHostMoRef);
}

Ref<QorActionBase> QorActionInitPlace::Clone() const
{
   return MakeRef<QorActionInitPlace>(*this);
}

// ------------------------------------------------------------- host mode

QorActionInfraUpdateHa::QorActionInfraUpdateHa()
   : QorActionInfraUpdateHa(QOR_INVALID_ID, Kox::Cluster::HostInfraUpdateHaModeAction::enterQuarantine, true)
{
}

QorActionInfraUpdateHa::QorActionInfraUpdateHa(QorId hostId, OperationType operation, bool isAuto)
   : QorActionBase(INFRA_UPDATE_HA_MODE_ACTION, isAuto), _hostId(hostId), _operationType(operation)
{
}

// The maintenance options are copied by value, so changing them on a clone does not affect the
// original.
QorActionInfraUpdateHa::QorActionInfraUpdateHa(const QorActionInfraUpdateHa& other)
   : Brakvel::Object(),
     QorActionBase(other),
     _hostMoRef(other._hostMoRef),
     _hostId(other._hostId),
     _operationType(other._operationType),
     _maintenanceModeOptions(other._maintenanceModeOptions)
{
}

// The options live only in memory. An action read from a dump has the defaults of
// MaintenanceModeOptions until this is called.
void QorActionInfraUpdateHa::SetMaintenanceModeOptions(int timeout, bool reregisterPoweredOffVms,
                                                       Kox::Quab::Host::DecommissionMode::ObjectAction mode)
{
   _maintenanceModeOptions._timeout = timeout;
   _maintenanceModeOptions._reregisterPoweredOffVms = reregisterPoweredOffVms;
   _maintenanceModeOptions._decommissionMode = mode;
}

void QorActionInfraUpdateHa::Dump(FILE* file) const
{
   std::string host;
   QorDumpWrite(file, "QorActionInfraUpdateHa\t%u\t%lu\t%s\n", static_cast<unsigned>(_operationType), _hostId,
                MoRefText(_hostMoRef, host));
   QorActionBase::Dump(file);
}

void QorActionInfraUpdateHa::Load(FILE* file)
{
   int operation = 0;
   // The check takes the operations as one continuous range from enterQuarantine to
   // enterMaintenance, so it depends on the numeric order of those enumerators. It runs before the
   // cast to OperationType.
   QorDumpReadFields(file,
                     {{"QorActionInfraUpdateHa operation", Kox::Cluster::HostInfraUpdateHaModeAction::enterQuarantine,
                       Kox::Cluster::HostInfraUpdateHaModeAction::enterMaintenance},
                      QorDumpAny("QorActionInfraUpdateHa::_hostId")},
                     "QorActionInfraUpdateHa\t%d\t%lu\t", &operation, &_hostId);
   _operationType = static_cast<OperationType>(operation);
   ReadMoRef(file, _hostMoRef, true, "QorActionInfraUpdateHa host reference");
   QorActionBase::Load(file);
   CheckLoadedType(file, "QorActionInfraUpdateHa", _type, {INFRA_UPDATE_HA_MODE_ACTION});
}

void QorActionInfraUpdateHa::ConvertIdsToMoRefs(QorDomainConfig* config)
{
   _hostMoRef = GetEntityMoRefFromId(config, _hostId);
}

bool QorActionInfraUpdateHa::MatchId(QorActionIdType kind, QorId id) const
{
   switch (kind) {
   // The type is tested as well as the id, because SetType can change it after construction;
   // QOR_ACTION_ANY_ID looks at the host id alone.
   case QOR_ACTION_INFRA_UPDATE_HA_MODE_HOST_ID: return _type == INFRA_UPDATE_HA_MODE_ACTION && _hostId == id;
   case QOR_ACTION_ANY_ID: return _hostId == id;
   default: return false;
   }
}

bool QorActionInfraUpdateHa::operator==(const QorActionBase& other) const
{
   if (typeid(other) != typeid(*this)) {
      return false;
   }
   const auto& o = static_cast<const QorActionInfraUpdateHa&>(other);
   return _operationType == o._operationType && _hostId == o._hostId && SameRef(_hostMoRef, o._hostMoRef);
}

Ref<QorActionBase> QorActionInfraUpdateHa::Clone() const
{
   return MakeRef<QorActionInfraUpdateHa>(*this);
}

// ------------------------------------------------------- create and clone

Ref<QorActionBase> CreateQorAction(int type)
{
   // Takes an int so that a number straight from a dump can be passed before it is known to be a
   // valid enumerator; anything unlisted ends in the default branch.
   switch (type) {
   case ZABRIX_ACTION:
      // Placeholder ids and flag: Load overwrites all of them.
      return MakeRef<QorActionZabrix>(QOR_INVALID_ID, QOR_INVALID_ID, QOR_INVALID_ID, true);
   case STORAGE_ZABRIX_ACTION: return MakeRef<QorActionStorageZabrix>();
   case CHANGE_RES_SETTINGS_ACTION: return MakeRef<QorActionChangeResourceSettings>();
   case POWER_ACTION_QOR:
   case HOST_MAINT_ACTION: {
      Ref<QorActionBase> action = MakeRef<QorActionPower>();
      // The default constructor sets type 4, so the requested type is written over it; the action
      // then reports type 13 correctly even before Load runs.
      action->_type = static_cast<QorActionType>(type);
      return action;
   }
   case INIT_PLACE_ACTION:
   case STORAGE_PLACEMENT:
   case XZABRIX_PLACEMENT: {
      Ref<QorActionBase> action = MakeRef<QorActionInitPlace>();
      // The same step as for power: the constructor gives type 5, and the assignment turns it into
      // 14 or 15 where that was asked for.
      action->_type = static_cast<QorActionType>(type);
      return action;
   }
   case INFRA_UPDATE_HA_MODE_ACTION: return MakeRef<QorActionInfraUpdateHa>();
   // Reached by 0, 17, the diagnosis types 6 to 12 and numbers outside the enumeration. The caller
   // must test for null before it calls Load.
   default: return nullptr;
   }
}

Ref<QorActionBase> CloneQorAction(const QorActionBase& action)
{
   // The virtual call picks the class of the object itself, so a storage migration passed as
   // QorActionBase is copied with its disk ids and other own members.
   return action.Clone();
}
