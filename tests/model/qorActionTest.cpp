// Actions: the record of every kind (golden text and write -> read -> write),
// damaged records, equality, id matching, prerequisite hosts, cloning, links
// and their removal when actions are destroyed, and the conversion of ids to
// managed-object references through a configuration.

#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorAlloc.h"
#include "wyx/algo/qorDatastore.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/base/qorDumpIO.h"
#include "wyx/algo/base/qorException.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorVm.h"

#include "kox/referenceTypes.h"
#include "nurvo/moRef.h"

#include "dumpTestSupport.h"
#include "logCapture.h"
#include "moRefs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using Brakvel::MakeRef;
using Brakvel::Ref;

using QorTest::HostRef;
using QorTest::VmRef;

namespace {

// Makes a ResourcePool reference whose text form is "ResourcePool:" followed by the id, so
// PoolRef("pool-30") gives "ResourcePool:pool-30". The golden records and the pool map key in
// ConfigFixture rely on that exact spelling.
Ref<Nurvo::MoRef> PoolRef(const std::string& id)
{
   return Nurvo::MakeMoRef(Nurvo::GetMoType<Kox::ResourcePool>(), id);
}

// Dump writes to a FILE*, so WriteText lends it one and returns what was written. The result
// serves both for comparing with golden text and as input for Load.
std::string ActionText(const QorActionBase& action)
{
   return QorTest::WriteText([&](FILE* f) { action.Dump(f); });
}

// Tail of the record of an action that has no place in a graph: position -1, zero prerequisites,
// then a list line with nothing after its tab. Cases that set positions spell out their own tail
// instead.
const char* const kNewNode = "GraphNode\t-1\t0\nGraphNode::_prereqPos\t\n";

// One action with the exact text it must produce.
struct RecordCase {
   const char* name;
   // A factory instead of a finished object, because the tests change what they get. The clone
   // test calls it twice to obtain two independent actions of the same kind.
   std::function<Ref<QorActionBase>()> make;
   // Compared byte for byte with the Dump output, so tabs, trailing blanks and line ends count.
   // The same text is then fed to Load.
   std::string golden;
};

// Shared by the round-trip test and the clone test, so a case added here extends both. In each
// golden text the class's own lines come first, then the QorActionBase line with type, state and
// automatic flag, then the graph node.
std::vector<RecordCase> RecordCases()
{
   std::vector<RecordCase> cases;
   // The ids are VM, source and destination, and the three references follow in the same order.
   // The source reference is left unset, which must be written as NULL_MOREF so that the fields
   // after it keep their places.
   cases.push_back({"migration",
                    [] {
                       auto a = MakeRef<QorActionZabrix>(7, 1, 2, true);
                       a->_vmMoRef = VmRef("vm-7");
                       a->_dstHostMoRef = HostRef("host-2");
                       return Ref<QorActionBase>(a);
                    },
                    std::string("QorActionZabrix\t7\t1\t2\tVirtualMachine:vm-7\tNULL_MOREF\tHostSystem:host-2\n"
                                "QorActionBase\t1\t0\t1\n") +
                       kNewNode});
   // The last number on the first line is the count of disk ids on the next line, here 2 for 2000
   // and 2001. Inside the storage record the QorActionZabrix lines follow with 100, the disk
   // object's id, while the real VM id 7 stands in the storage line.
   cases.push_back({"storage migration with disks and replication ids",
                    [] {
                       auto a = MakeRef<QorActionStorageZabrix>(100, 7, 20, 21, std::vector<int>{2000, 2001},
                                                                QOR_FULLY_AUTOMATIC);
                       a->_isPylAction = true;
                       a->_collectionId = "coll-1";
                       a->_guxDiskIds = {"g1", "g2"};
                       return Ref<QorActionBase>(a);
                    },
                    std::string("QorActionStorageZabrix\t1\t7\t2\n2000\t2001\t\n"
                                "QorActionStorageZabrix::_collectionId\tcoll-1\n"
                                "QorActionStorageZabrix::_guxDiskIds\tg1 g2 \n"
                                "QorActionZabrix\t100\t20\t21\tNULL_MOREF\tNULL_MOREF\tNULL_MOREF\n"
                                "QorActionBase\t2\t0\t1\n") +
                       kNewNode});
   // With a count of 0 the disk line is still written, as an empty line. An empty string and an
   // empty id list both become EMPTY_STRING, which gives the reader a token to find.
   // QOR_PARTIALLY_AUTOMATIC shows up as 0 in the automatic flag of the base line.
   cases.push_back({"storage migration without disks or replication ids",
                    [] {
                       return Ref<QorActionBase>(MakeRef<QorActionStorageZabrix>(
                          100, 7, 20, 21, std::vector<int>{}, QOR_PARTIALLY_AUTOMATIC));
                    },
                    std::string("QorActionStorageZabrix\t0\t7\t0\n\n"
                                "QorActionStorageZabrix::_collectionId\tEMPTY_STRING\n"
                                "QorActionStorageZabrix::_guxDiskIds\tEMPTY_STRING \n"
                                "QorActionZabrix\t100\t20\t21\tNULL_MOREF\tNULL_MOREF\tNULL_MOREF\n"
                                "QorActionBase\t2\t0\t0\n") +
                       kNewNode});
   // The ids are written as target, host, parent, which is not the constructor's order of target,
   // parent, host: 30, invalid, 31. QOR_INVALID_ID prints as 18446744073709551615, the largest
   // unsigned 64-bit value. The 2 after the ids is the change type. The target name has a line of
   // its own and contains a blank here, so reading it must not stop at the first blank.
   cases.push_back({"resource settings",
                    [] {
                       auto a = MakeRef<QorActionChangeResourceSettings>(30, "pool A", 31, QOR_INVALID_ID,
                                                                         QOR_RESOURCE_CHANGE_ABSOLUTE, QorAlloc(),
                                                                         false, false);
                       a->_entityMoRef = PoolRef("pool-30");
                       a->_parentMoRef = PoolRef("pool-31");
                       return Ref<QorActionBase>(a);
                    },
                    std::string("QorActionChangeResourceSettings\t0\t30\t18446744073709551615\t31\t2\t"
                                "ResourcePool:pool-30\tNULL_MOREF\tResourcePool:pool-31\n"
                                "QorActionChangeResourceSettings::_targetName\tpool A\n"
                                "ResourceConfigSpec\n"
                                "ResourceAllocationInfo\t1\t0\t1\t1\t1\t-1\t0\t0\n"
                                "SharesInfo\t4000\t1\n"
                                "ResourceAllocationInfo\t1\t0\t1\t1\t1\t-1\t0\t0\n"
                                "SharesInfo\t163840\t1\n"
                                "QorActionBase\t3\t0\t1\n") +
                       kNewNode});
   // The one case with a position and prerequisites: position 3, count 2. The positions are
   // assigned as 2, 0 but must come out ascending as 0, 2, so the text does not depend on the
   // order of assignment.
   cases.push_back({"host power on, pending, with positions",
                    [] {
                       auto a = MakeRef<QorActionPower>(5, true, false);
                       a->_hostMoRef = HostRef("host-5");
                       a->_state = QOR_ACTION_PENDING;
                       a->_pos = 3;
                       a->_prereqPos = {2, 0};
                       return Ref<QorActionBase>(a);
                    },
                    "QorActionPower\t1\t5\tHostSystem:host-5\n"
                    "QorActionBase\t4\t2\t0\n"
                    "GraphNode\t3\t2\nGraphNode::_prereqPos\t0\t2\t\n"});
   // Host maintenance uses the same class and the same record label as a power action. Only the
   // type 13 in the base line tells the two apart.
   cases.push_back({"host maintenance (power class, type 13)",
                    [] { return Ref<QorActionBase>(MakeRef<QorActionPower>(5, false, true, HOST_MAINT_ACTION)); },
                    std::string("QorActionPower\t0\t5\tNULL_MOREF\n"
                                "QorActionBase\t13\t0\t1\n") +
                       kNewNode});
   // Target, host, pool and real host appear first as four ids and then as four references in the
   // same order. All four are set here with different values, so a swapped pair would change the
   // text.
   cases.push_back({"placement",
                    [] {
                       auto a = MakeRef<QorActionInitPlace>(7, 2, 30, 3, true);
                       a->_targetMoRef = VmRef("vm-7");
                       a->_hostMoRef = HostRef("host-2");
                       a->_poolMoRef = PoolRef("pool-30");
                       a->_realHostMoRef = HostRef("host-3");
                       return Ref<QorActionBase>(a);
                    },
                    std::string("QorActionInitPlace\t7\t2\t30\t3\tVirtualMachine:vm-7\tHostSystem:host-2\t"
                                "ResourcePool:pool-30\tHostSystem:host-3\n"
                                "QorActionBase\t5\t0\t1\n") +
                       kNewNode});
   // Same class and layout as an ordinary placement, with type 14 in the base line. The pool and
   // real host ids are invalid, and the four references are still written, as NULL_MOREF.
   cases.push_back({"storage placement",
                    [] {
                       return Ref<QorActionBase>(MakeRef<QorActionInitPlace>(
                          100, 20, QOR_INVALID_ID, QOR_INVALID_ID, false, STORAGE_PLACEMENT));
                    },
                    std::string("QorActionInitPlace\t100\t20\t18446744073709551615\t18446744073709551615\t"
                                "NULL_MOREF\tNULL_MOREF\tNULL_MOREF\tNULL_MOREF\n"
                                "QorActionBase\t14\t0\t0\n") +
                       kNewNode});
   cases.push_back({"cross-cluster placement (type 15)",
                    [] {
                       return Ref<QorActionBase>(MakeRef<QorActionInitPlace>(
                          100, 20, QOR_INVALID_ID, QOR_INVALID_ID, true, XZABRIX_PLACEMENT));
                    },
                    std::string("QorActionInitPlace\t100\t20\t18446744073709551615\t18446744073709551615\t"
                                "NULL_MOREF\tNULL_MOREF\tNULL_MOREF\tNULL_MOREF\n"
                                "QorActionBase\t15\t0\t1\n") +
                       kNewNode});
   // The first number is the operation, 2 for enterMaintenance, which is the highest that Load
   // accepts: the damaged-record test expects 3 to be refused. The executed state is written as 4.
   cases.push_back({"host enters maintenance",
                    [] {
                       auto a = MakeRef<QorActionInfraUpdateHa>(
                          9, Kox::Cluster::HostInfraUpdateHaModeAction::enterMaintenance, true);
                       a->_hostMoRef = HostRef("host-9");
                       a->_state = QOR_ACTION_EXECUTED;
                       return Ref<QorActionBase>(a);
                    },
                    std::string("QorActionInfraUpdateHa\t2\t9\tHostSystem:host-9\n"
                                "QorActionBase\t16\t4\t1\n") +
                       kNewNode});
   return cases;
}

// For each kind the action is dumped and compared with its golden text, then that text is loaded
// into a new object, which must dump to the same text and compare equal to the first.
TEST(QorActionRecord, GoldenTextAndRoundTripOfEveryKind)
{
   for (const RecordCase& c : RecordCases()) {
      SCOPED_TRACE(c.name);
      Ref<QorActionBase> action = c.make();
      // Fatal on a mismatch, because the steps below load the golden text and compare it with this
      // action. An ASSERT leaves the whole test, so the remaining cases are not run either.
      ASSERT_EQ(ActionText(*action), c.golden);

      // The type number stands behind the class's own lines in the record, so an object of the
      // right class has to exist before Load can begin. Here the type comes from the action that
      // was made.
      Ref<QorActionBase> loaded = CreateQorAction(action->_type);
      ASSERT_TRUE(loaded);
      // The extra word checks where Load stops. Reading too much would swallow part of NEXT, and
      // reading too little would leave rest of the record in front of it; either would upset
      // whatever follows in the same stream.
      QorTest::TextInput in(c.golden + "NEXT");
      loaded->Load(in.File());
      EXPECT_EQ(in.Rest(), "NEXT");
      // typeid applied to a reference of a polymorphic class gives the type of the actual object.
      // Plain references keep the dereferencing call out of the typeid operand.
      const QorActionBase& loadedAction = *loaded;
      const QorActionBase& madeAction = *action;
      EXPECT_EQ(typeid(loadedAction), typeid(madeAction));
      EXPECT_EQ(ActionText(*loaded), c.golden);
      // Needs its own check because equality does not look at the position: the clone test finds a
      // copy at -1 equal to an action at 3.
      EXPECT_EQ(loaded->_pos, action->_pos);
      EXPECT_TRUE(*loaded == *action);
   }
}

// Checks the loaded members directly, which the text comparison of the round trip cannot do: a
// list that is read and written wrongly in a matching way would still give the same text.
TEST(QorActionRecord, StorageMigrationListsReadBack)
{
   auto a = MakeRef<QorActionStorageZabrix>(100, 7, 20, 21, std::vector<int>{5, 6, 7}, QOR_FULLY_AUTOMATIC);
   a->_guxDiskIds = {"id-1", "id-2"};
   auto loaded = MakeRef<QorActionStorageZabrix>();
   QorTest::TextInput in(ActionText(*a));
   loaded->Load(in.File());
   EXPECT_EQ(loaded->_diskIds, (std::vector<int>{5, 6, 7}));
   EXPECT_EQ(loaded->_guxDiskIds, (std::vector<std::string>{"id-1", "id-2"}));
   // The two ids are easily confused: _realVmId is the constructor's second argument, 7, and _vmId
   // is the first, 100.
   EXPECT_EQ(loaded->_realVmId, 7u);
   EXPECT_EQ(loaded->_vmId, 100u);

   // Loaded into the object that already holds three disk ids and two string ids. Load therefore
   // has to replace the lists instead of appending to them, and EMPTY_STRING has to come back as
   // no entry, not as one entry with that text.
   auto empty = MakeRef<QorActionStorageZabrix>(100, 7, 20, 21, std::vector<int>{}, QOR_MANUAL);
   QorTest::TextInput emptyIn(ActionText(*empty));
   loaded->Load(emptyIn.File());
   EXPECT_TRUE(loaded->_diskIds.empty());
   EXPECT_TRUE(loaded->_guxDiskIds.empty());
   EXPECT_EQ(loaded->_collectionId, "");
   EXPECT_FALSE(loaded->_isAuto);
}

// The factory gives an object for types 1 to 5 and 13 to 16 and a null reference for the other
// numbers tried, so a caller has to test the result before using it.
TEST(QorActionRecord, CreateQorActionBuildsTheClassOfEachDumpedType)
{
   struct Case {
      int type;
      bool built;
   };
   // Covers both edges of each built range: 0 and 6 around the first, 12 and 17 around the second,
   // and also a negative and a far larger number.
   const Case cases[] = {{0, false}, {1, true},  {2, true},  {3, true},  {4, true},   {5, true},
                         {6, false}, {12, false}, {13, true}, {14, true}, {15, true},  {16, true},
                         {17, false}, {-1, false}, {99, false}};
   for (const Case& c : cases) {
      SCOPED_TRACE(c.type);
      Ref<QorActionBase> action = CreateQorAction(c.type);
      ASSERT_EQ(static_cast<bool>(action), c.built);
      // The defaults hold for objects made for loading: new, automatic and without a position.
      // Load then overwrites them from the record.
      if (action) {
         EXPECT_EQ(action->_type, c.type);
         EXPECT_EQ(action->_state, QOR_ACTION_NEW);
         EXPECT_TRUE(action->_isAuto);
         EXPECT_EQ(action->_pos, -1);
      }
   }
   // Types that share a class with another type: maintenance is built as a power action and
   // cross-cluster placement as an ordinary placement, each keeping its own type number.
   EXPECT_TRUE(dynamic_cast<QorActionPower*>(CreateQorAction(HOST_MAINT_ACTION).GetPtr()) != nullptr);
   EXPECT_TRUE(dynamic_cast<QorActionInitPlace*>(CreateQorAction(XZABRIX_PLACEMENT).GetPtr()) != nullptr);
   // An unset id is QOR_INVALID_ID and not 0, so a default object cannot be mistaken for one that
   // refers to the object with id 0.
   auto place = Brakvel::Narrow<QorActionInitPlace>(CreateQorAction(STORAGE_PLACEMENT));
   EXPECT_EQ(place->_diskMoveOption, InvalidMoveOption);
   EXPECT_EQ(place->_targetId, QOR_INVALID_ID);
   auto res = Brakvel::Narrow<QorActionChangeResourceSettings>(CreateQorAction(CHANGE_RES_SETTINGS_ACTION));
   EXPECT_EQ(res->_resSettingsType, QOR_RESOURCE_CHANGE_ABSOLUTE);
   EXPECT_EQ(res->_target, QOR_INVALID_ID);
}

// Each text breaks the record in one way, and Load must answer with QorException. The object is
// created first and asserted, so a failure can only come from the reading.
TEST(QorActionRecord, DamagedRecordsRaiseTheModelException)
{
   const std::string node = kNewNode;
   struct Case {
      const char* name;
      int type;
      std::string text;
   };
   // Some values are well formed and wrong only in context. Type 5 is a real type but not one a
   // power record may carry. State 5 is one past the executed state, 4. A disk count of 2 with a
   // single id makes the reader meet the next label where it needs a number, and a prerequisite
   // count of 3 is followed by just one position.
   const Case cases[] = {
      {"wrong label", 4, "QorActionPowr\t1\t5\tNULL_MOREF\nQorActionBase\t4\t0\t1\n" + node},
      {"power record of a placement type", 4, "QorActionPower\t1\t5\tNULL_MOREF\nQorActionBase\t5\t0\t1\n" + node},
      {"type outside the enumeration", 4, "QorActionPower\t1\t5\tNULL_MOREF\nQorActionBase\t44\t0\t1\n" + node},
      {"state outside the five", 4, "QorActionPower\t1\t5\tNULL_MOREF\nQorActionBase\t4\t5\t1\n" + node},
      {"truncated before the base", 1, "QorActionZabrix\t7\t1\t2\tNULL_MOREF\tNULL_MOREF\tNULL_MOREF\n"},
      {"truncated inside a reference list", 5, "QorActionInitPlace\t1\t2\t3\t4\tNULL_MOREF\t"},
      {"id not a number", 16, "QorActionInfraUpdateHa\t0\thost\tNULL_MOREF\nQorActionBase\t16\t0\t1\n" + node},
      {"operation outside the three", 16,
       "QorActionInfraUpdateHa\t3\t9\tNULL_MOREF\nQorActionBase\t16\t0\t1\n" + node},
      {"negative disk count", 2, "QorActionStorageZabrix\t0\t7\t-3\n"},
      {"disk count larger than the ids", 2,
       "QorActionStorageZabrix\t0\t7\t2\n5\t\nQorActionStorageZabrix::_collectionId\tEMPTY_STRING\n"},
      {"change type outside the three", 3,
       "QorActionChangeResourceSettings\t0\t30\t1\t31\t7\tNULL_MOREF\tNULL_MOREF\tNULL_MOREF\n"},
      {"prerequisite count beyond the positions", 4,
       "QorActionPower\t1\t5\tNULL_MOREF\nQorActionBase\t4\t0\t1\nGraphNode\t0\t3\nGraphNode::_prereqPos\t1\t\n"},
      {"empty input", 1, ""},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<QorActionBase> action = CreateQorAction(c.type);
      ASSERT_TRUE(action);
      QorTest::TextInput in(c.text);
      EXPECT_THROW(action->Load(in.File()), QorException);
   }
}

// The names come from two sources: some types return the server's own action type constants,
// others the spelling of their enumerator. Code that compares these strings has to expect both.
TEST(QorActionRecord, TypeNamesForLogLines)
{
   EXPECT_EQ(GetActionTypeStr(LOWEST_ACTION_UNUSED), "LOWEST_ACTION_UNUSED");
   EXPECT_EQ(GetActionTypeStr(ZABRIX_ACTION), Kox::Cluster::Action::ACTIONTYPE_MIGRATIONV1);
   EXPECT_EQ(GetActionTypeStr(CHANGE_RES_SETTINGS_ACTION), "CHANGE_RES_SETTINGS_ACTION");
   EXPECT_EQ(GetActionTypeStr(XZABRIX_PLACEMENT), Kox::Cluster::Action::ACTIONTYPE_PLACEMENTV1);
   EXPECT_EQ(GetActionTypeStr(INFRA_UPDATE_HA_MODE_ACTION), Kox::Cluster::Action::ACTIONTYPE_HOSTINFRAUPDATEHAV1);
   EXPECT_EQ(GetActionTypeStr(HIGHEST_ACTION_UNUSED), "HIGHEST_ACTION_UNUSED");
}

// The constructor turns a QorAlloc into the server's settings object. The model's unlimited value
// 100000000 becomes -1, while an ordinary limit such as 2048 passes through unchanged.
TEST(QorActionResourceSettings, TakesTheAllocationInTheServersForm)
{
   QorAlloc alloc;
   alloc._resAlloc[QOR_RESOURCE_CPU]._limit = 100000000; // unlimited
   alloc._resAlloc[QOR_RESOURCE_MEM]._limit = 2048;
   alloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit = 100000000;
   QorActionChangeResourceSettings a(8, "vm8", 30, 2, QOR_RESOURCE_CHANGE_ADD, alloc, true, true);
   // The constructor takes no automation argument. The golden record, made with both closing flags
   // false, also shows the automatic flag as 1, so the flag does not come from them.
   EXPECT_TRUE(a._isAuto);
   EXPECT_TRUE(a._isVm);
   EXPECT_TRUE(a._empty);
   // Fatal, because the lines below dereference the settings.
   ASSERT_TRUE(a._resSettings);
   EXPECT_EQ(a._resSettings->cpuAllocation.limit, -1);
   EXPECT_EQ(a._resSettings->memoryAllocation.limit, 2048);
   EXPECT_EQ(a._resSettings->memoryAllocation.overheadLimit, -1);
}

// ----------------------------------------------------------- equality

TEST(QorActionEquality, ComparesTheMembersOfEachExactClass)
{
   auto zabrix = [](QorId vm, QorId src, QorId dst) { return MakeRef<QorActionZabrix>(vm, src, dst, true); };
   // The VM id is used both as the disk object's id and as the real VM id, so storage(7, ...) and
   // storage(8, ...) differ in both. The destination is a parameter because equality of storage
   // migrations must ignore it.
   auto storage = [](QorId vm, std::vector<int> disks, QorId dst = 21) {
      return MakeRef<QorActionStorageZabrix>(vm, vm, 20, dst, disks, QOR_FULLY_AUTOMATIC);
   };
   // Has the same ids as zabrix(7, 1, 2) and differs by one reference. An action whose references
   // have been filled in is thus unequal to the same action before that step.
   auto refd = zabrix(7, 1, 2);
   refd->_dstHostMoRef = HostRef("host-2");
   auto power = MakeRef<QorActionPower>(5, true, true);
   auto powerRef = MakeRef<QorActionPower>(5, true, true);
   powerRef->_hostMoRef = HostRef("host-5");
   auto place = MakeRef<QorActionInitPlace>(7, 2, 30, 3, true);
   auto placeOtherPool = MakeRef<QorActionInitPlace>(7, 2, 31, 3, true);
   auto quarantine =
      MakeRef<QorActionInfraUpdateHa>(9, Kox::Cluster::HostInfraUpdateHaModeAction::enterQuarantine, true);
   auto exitQuarantine =
      MakeRef<QorActionInfraUpdateHa>(9, Kox::Cluster::HostInfraUpdateHaModeAction::exitQuarantine, true);
   // Every call builds its own settings from a fresh QorAlloc, so two equal results show that the
   // settings are compared by content and not by pointer.
   auto res = [](const std::string& name, int memLimit) {
      QorAlloc alloc;
      alloc._resAlloc[QOR_RESOURCE_MEM]._limit = memLimit;
      return MakeRef<QorActionChangeResourceSettings>(8, name, 30, 2, QOR_RESOURCE_CHANGE_ADD, alloc, true, false);
   };

   // Both sides are held as base references, so the comparison has to find the actual class of
   // each by itself.
   struct Case {
      const char* name;
      Ref<QorActionBase> a;
      Ref<QorActionBase> b;
      bool equal;
   };
   // The migration and the storage migration carry the same ids 7, 20 and 21 and are compared in
   // both directions, since the outcome must not depend on which side stands left. The power and
   // host mode pairs marked equal differ in their automatic flag, which shows that equality
   // ignores it. Disk ids count as a sequence: 1, 2 is unequal to 2, 1.
   const Case cases[] = {
      {"same migration", zabrix(7, 1, 2), zabrix(7, 1, 2), true},
      {"other destination", zabrix(7, 1, 2), zabrix(7, 1, 3), false},
      {"one reference set", zabrix(7, 1, 2), refd, false},
      {"migration against storage migration", zabrix(7, 20, 21), storage(7, {}), false},
      {"storage migration against migration", storage(7, {}), zabrix(7, 20, 21), false},
      // Device ids repeat from VM to VM: the same ids of another VM are
      // other disks, while the same disks compare equal wherever they go.
      {"storage migrations of other VMs with the same disk ids", storage(7, {1, 2}), storage(8, {1, 2}), false},
      {"storage migrations of the same disks elsewhere", storage(7, {1, 2}), storage(7, {1, 2}, 22), true},
      {"storage migrations with disk ids in another order", storage(7, {1, 2}), storage(7, {2, 1}), false},
      {"same power action", power, MakeRef<QorActionPower>(5, true, false), true},
      {"power on against off", power, MakeRef<QorActionPower>(5, false, true), false},
      {"power reference differs", power, powerRef, false},
      {"power against host mode", power, quarantine, false},
      {"same placement", place, MakeRef<QorActionInitPlace>(7, 2, 30, 3, true), true},
      {"placement in another pool", place, placeOtherPool, false},
      {"same host mode", quarantine,
       MakeRef<QorActionInfraUpdateHa>(9, Kox::Cluster::HostInfraUpdateHaModeAction::enterQuarantine, false), true},
      {"other operation", quarantine, exitQuarantine, false},
      {"same settings", res("vm8", 100), res("vm8", 100), true},
      {"other target name", res("vm8", 100), res("vm9", 100), false},
      {"other settings", res("vm8", 100), res("vm8", 200), false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Both operators are checked for each pair so that they stay exact opposites.
      EXPECT_EQ(*c.a == *c.b, c.equal);
      EXPECT_EQ(*c.a != *c.b, !c.equal);
   }
}

// ----------------------------------------------------------- matching

TEST(QorActionMatchId, MatchesEachRoleOfEachKind)
{
   // Within each action the ids of different roles differ, so a match shows which role was
   // consulted. In the migration, for example, 1 can only be the source and 2 only the
   // destination.
   auto zabrix = MakeRef<QorActionZabrix>(7, 1, 2, true);
   auto storage = MakeRef<QorActionStorageZabrix>(100, 7, 20, 21, std::vector<int>{}, QOR_FULLY_AUTOMATIC);
   auto res = MakeRef<QorActionChangeResourceSettings>(8, "vm8", 30, 2, QOR_RESOURCE_CHANGE_ADD, QorAlloc(), true,
                                                       false);
   auto on = MakeRef<QorActionPower>(5, true, true);
   auto off = MakeRef<QorActionPower>(5, false, true);
   auto maint = MakeRef<QorActionPower>(5, false, true, HOST_MAINT_ACTION);
   auto place = MakeRef<QorActionInitPlace>(7, 2, 30, 3, true);
   auto mode = MakeRef<QorActionInfraUpdateHa>(9, Kox::Cluster::HostInfraUpdateHaModeAction::exitQuarantine, true);

   // Asks whether the action has the given id in the role named by kind.
   struct Case {
      const char* name;
      Ref<QorActionBase> action;
      QorActionIdType kind;
      QorId id;
      bool match;
   };
   // QOR_ACTION_ANY_ID tries the roles of the action's own kind. The parent of a settings change
   // is not one of them, so 30 does not match even there. A right id under another kind's role
   // fails too: 2 is the migration's destination but not a placement host. The general power role
   // accepts a power action, the on and off roles look at its direction as well, and maintenance
   // answers only to its own role and to the any role.
   const Case cases[] = {
      {"migration VM", zabrix, QOR_ACTION_ZABRIX_VM_ID, 7, true},
      {"migration source", zabrix, QOR_ACTION_ZABRIX_SRC_ID, 1, true},
      {"migration source is not the destination", zabrix, QOR_ACTION_ZABRIX_SRC_ID, 2, false},
      {"migration destination", zabrix, QOR_ACTION_ZABRIX_DST_ID, 2, true},
      {"migration any", zabrix, QOR_ACTION_ANY_ID, 1, true},
      {"migration other kind", zabrix, QOR_ACTION_INIT_HOST_ID, 2, false},
      {"storage migration disk object", storage, QOR_ACTION_ZABRIX_VM_ID, 100, true},
      {"storage migration source datastore", storage, QOR_ACTION_ZABRIX_SRC_ID, 20, true},
      {"settings target", res, QOR_ACTION_ALLOC_TARGET_ID, 8, true},
      {"settings host", res, QOR_ACTION_ALLOC_HOST_ID, 2, true},
      {"settings any", res, QOR_ACTION_ANY_ID, 2, true},
      {"settings parent is no role", res, QOR_ACTION_ANY_ID, 30, false},
      {"power host", on, QOR_ACTION_POWER_HOST_ID, 5, true},
      {"power-on host", on, QOR_ACTION_POWERON_HOST_ID, 5, true},
      {"power-on is not power-off", on, QOR_ACTION_POWEROFF_HOST_ID, 5, false},
      {"power-off host", off, QOR_ACTION_POWEROFF_HOST_ID, 5, true},
      {"maintenance matches kind 14", maint, QOR_ACTION_MAINT_HOST_ID, 5, true},
      {"maintenance does not match kind 5", maint, QOR_ACTION_POWER_HOST_ID, 5, false},
      {"power does not match kind 14", off, QOR_ACTION_MAINT_HOST_ID, 5, false},
      {"maintenance any", maint, QOR_ACTION_ANY_ID, 5, true},
      {"placement target", place, QOR_ACTION_INIT_TARGET_ID, 7, true},
      {"placement host", place, QOR_ACTION_INIT_HOST_ID, 2, true},
      {"placement pool", place, QOR_ACTION_INIT_POOL_ID, 30, true},
      {"placement real host", place, QOR_ACTION_INIT_REAL_HOST_ID, 3, true},
      {"placement any", place, QOR_ACTION_ANY_ID, 30, true},
      {"placement other id", place, QOR_ACTION_ANY_ID, 4, false},
      {"host mode", mode, QOR_ACTION_INFRA_UPDATE_HA_MODE_HOST_ID, 9, true},
      {"host mode any", mode, QOR_ACTION_ANY_ID, 9, true},
      {"host mode is no power", mode, QOR_ACTION_POWER_HOST_ID, 9, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.action->MatchId(c.kind, c.id), c.match);
   }
}

// A migration and a placement name the host they go to, 2 in both cases. A power-off names its own
// host, 5, but a power-on names none. QOR_INVALID_ID means there is no such host, so callers must
// check for it before a lookup.
TEST(QorActionMatchId, PrerequisiteHosts)
{
   EXPECT_EQ(QorActionZabrix(7, 1, 2, true).GetPrerequisiteHostId(), 2u);
   EXPECT_EQ(QorActionInitPlace(7, 2, 30, 3, true).GetPrerequisiteHostId(), 2u);
   EXPECT_EQ(QorActionPower(5, true, true).GetPrerequisiteHostId(), QOR_INVALID_ID);
   EXPECT_EQ(QorActionPower(5, false, true).GetPrerequisiteHostId(), 5u);
   EXPECT_EQ(QorActionInfraUpdateHa(9, Kox::Cluster::HostInfraUpdateHaModeAction::enterQuarantine, true)
                .GetPrerequisiteHostId(),
             QOR_INVALID_ID);
   EXPECT_EQ(QorActionChangeResourceSettings().GetPrerequisiteHostId(), QOR_INVALID_ID);
}

// ------------------------------------------------------------ cloning

TEST(QorActionClone, CopiesEachKindByItsOwnClass)
{
   for (const RecordCase& c : RecordCases()) {
      SCOPED_TRACE(c.name);
      Ref<QorActionBase> action = c.make();
      // Set to something other than the default, so that a copy which merely starts out as new
      // would be noticed.
      action->_state = QOR_ACTION_EXECUTING;
      Ref<QorActionBase> other = c.make();
      // Linked before cloning, so the copy has a link it could wrongly take over.
      action->AddPrerequisite(other.GetPtr());

      Ref<QorActionBase> copy = CloneQorAction(*action);
      ASSERT_TRUE(copy);
      EXPECT_NE(copy.GetPtr(), action.GetPtr());
      const QorActionBase& copiedAction = *copy;
      const QorActionBase& originalAction = *action;
      EXPECT_EQ(typeid(copiedAction), typeid(originalAction));
      if (auto* place = dynamic_cast<QorActionInitPlace*>(action.GetPtr())) {
         // A placement's copy leaves the real-host reference null; it is
         // equal apart from that.
         EXPECT_FALSE(static_cast<QorActionInitPlace&>(*copy)._realHostMoRef);
         // Cleared in the original as well, so that the comparison below covers the remaining
         // members. Without this the placement that has a real host reference would compare
         // unequal.
         place->_realHostMoRef = nullptr;
      }
      EXPECT_TRUE(*copy == *action);
      EXPECT_EQ(copy->_type, action->_type);
      EXPECT_EQ(copy->_state, QOR_ACTION_EXECUTING);
      EXPECT_EQ(copy->_isAuto, action->_isAuto);
      // A copy belongs to no graph yet, so position, prerequisite positions and links start empty.
      // The power case puts this to the test with position 3 and prerequisites 0 and 2.
      EXPECT_EQ(copy->_pos, -1);
      EXPECT_TRUE(copy->_prereqPos.empty());
      EXPECT_TRUE(copy->GetPrerequisites().empty());
      EXPECT_TRUE(copy->GetDependents().empty());
      // The single dependent is the original. A copy that had registered itself with the
      // prerequisite would make this 2.
      EXPECT_EQ(other->GetDependents().size(), 1u);
   }
}

// Covers members that the equality check above does not vouch for, and those that a copy
// deliberately shares or drops.
TEST(QorActionClone, MembersThatTheCopiesKeep)
{
   // The originals in this test live on the stack. CloneQorAction takes a plain reference and
   // returns a separate counted object, so the source need not be counted itself.
   QorActionStorageZabrix storage(100, 7, 20, 21, std::vector<int>{4}, QOR_FULLY_AUTOMATIC);
   storage._sMoveStats._dstIoLatBefore = 2.5f;
   storage._diskMoveOption = MoveChildMostDiskBacking;
   storage._collectionId = "c";
   auto storageCopy = Brakvel::Narrow<QorActionStorageZabrix>(CloneQorAction(storage));
   EXPECT_EQ(storageCopy->_sMoveStats._dstIoLatBefore, 2.5f);
   EXPECT_EQ(storageCopy->_diskMoveOption, MoveChildMostDiskBacking);
   EXPECT_EQ(storageCopy->_realVmId, 7u);
   EXPECT_EQ(storageCopy->_collectionId, "c");

   // Since the copy shares the settings object, a change made through either action is seen by
   // both. Code that wants to alter the settings of one action must give it a new object first.
   QorActionChangeResourceSettings res(8, "vm8", 30, 2, QOR_RESOURCE_CHANGE_SUBTRACT, QorAlloc(), true, true);
   auto resCopy = Brakvel::Narrow<QorActionChangeResourceSettings>(CloneQorAction(res));
   EXPECT_EQ(resCopy->_resSettings.GetPtr(), res._resSettings.GetPtr()); // shared, not copied
   EXPECT_EQ(resCopy->_resSettingsType, QOR_RESOURCE_CHANGE_SUBTRACT);
   EXPECT_TRUE(resCopy->_empty);

   // The copy keeps the ids, the disk ids and the entitlement figure, but comes back with the
   // reset flag false and no real host reference.
   QorActionInitPlace place(7, 2, 30, 3, true, STORAGE_PLACEMENT);
   place._placementResetNeeded = true;
   place._realHostMoRef = HostRef("host-3");
   place._diskIds = {1, 2};
   place._maxRscNormEntitled = 0.75f;
   auto placeCopy = Brakvel::Narrow<QorActionInitPlace>(CloneQorAction(place));
   EXPECT_FALSE(placeCopy->_placementResetNeeded);
   EXPECT_FALSE(placeCopy->_realHostMoRef); // filled again by ConvertIdsToMoRefs
   EXPECT_EQ(placeCopy->_realHostId, 3u);
   // Unequal although all ids agree: the original has the reference to host-3 and the copy has
   // null. Comparing a placement with its fresh copy is therefore no test of whether they mean the
   // same placement.
   EXPECT_FALSE(*placeCopy == place);
   EXPECT_EQ(placeCopy->_diskIds, place._diskIds);
   EXPECT_EQ(placeCopy->_maxRscNormEntitled, 0.75f);

   QorActionInfraUpdateHa mode(9, Kox::Cluster::HostInfraUpdateHaModeAction::enterMaintenance, true);
   // These options do not appear in the golden text of this kind, so the clone test is where their
   // survival is checked.
   mode.SetMaintenanceModeOptions(30, true, Kox::Quab::Host::DecommissionMode::evacuateAllData);
   auto modeCopy = Brakvel::Narrow<QorActionInfraUpdateHa>(CloneQorAction(mode));
   EXPECT_EQ(modeCopy->_operationType, Kox::Cluster::HostInfraUpdateHaModeAction::enterMaintenance);
   EXPECT_EQ(modeCopy->_maintenanceModeOptions._timeout, 30);
   EXPECT_EQ(modeCopy->_maintenanceModeOptions._decommissionMode,
             Kox::Quab::Host::DecommissionMode::evacuateAllData);

   // The copy must keep type 13 and not fall back to the ordinary power type, or it would no
   // longer match the maintenance role.
   QorActionPower maint(5, false, true, HOST_MAINT_ACTION);
   Ref<QorActionBase> maintCopy = CloneQorAction(maint);
   EXPECT_TRUE(dynamic_cast<QorActionPower*>(maintCopy.GetPtr()) != nullptr);
   EXPECT_TRUE(maintCopy->MatchId(QOR_ACTION_MAINT_HOST_ID, 5));
}

// -------------------------------------------------------------- links

TEST(QorActionLinks, AddAndDeletePrerequisites)
{
   // The migration moves to host 5, which the power action switches on, so `b` depends on `a`.
   // AddPrerequisite records both directions: `a` among the prerequisites of `b`, and `b` among
   // the dependents of `a`.
   auto a = MakeRef<QorActionPower>(5, true, true);
   auto b = MakeRef<QorActionZabrix>(7, 1, 5, true);
   b->AddPrerequisite(a.GetPtr());
   b->AddPrerequisite(a.GetPtr());
   b->AddPrerequisite(b.GetPtr()); // never its own prerequisite
   EXPECT_EQ(b->GetPrerequisites().size(), 1u);
   EXPECT_EQ(a->GetDependents().size(), 1u);
   EXPECT_EQ(*a->GetDependents().begin(), b.GetPtr());
   // One count is the local variable and one is the hold that `b` has on its prerequisite. If the
   // repeated call had taken another hold, the count would be 3.
   EXPECT_EQ(a->GetRefCount(), 2);

   // Undoes both directions and gives back the hold, which brings the count to 1 again.
   b->DeletePrerequisite(a.GetPtr());
   EXPECT_TRUE(b->GetPrerequisites().empty());
   EXPECT_TRUE(a->GetDependents().empty());
   EXPECT_EQ(a->GetRefCount(), 1);
}

// The links are uneven: an action keeps its prerequisites alive, but it does not keep its
// dependents alive. A dependent can thus be destroyed first, and it then has to remove itself from
// the prerequisites it leaves behind.
TEST(QorActionLinks, ADestroyedDependentLeavesNoPointerBehind)
{
   auto a = MakeRef<QorActionPower>(5, true, true);
   {
      auto b = MakeRef<QorActionZabrix>(7, 1, 5, true);
      auto c = MakeRef<QorActionZabrix>(8, 1, 5, true);
      b->AddPrerequisite(a.GetPtr());
      c->AddPrerequisite(a.GetPtr());
      EXPECT_EQ(a->GetDependents().size(), 2u);
   }
   // Both migrations ended with the block while `a` lived on. A leftover entry here would be a
   // dangling pointer.
   EXPECT_TRUE(a->GetDependents().empty());
   // A chain dropped from its end releases every node in turn.
   Ref<QorActionBase> first = MakeRef<QorActionPower>(6, true, true);
   // A plain pointer that adds no count, so it is valid only as long as something else holds the
   // action.
   QorActionBase* firstPtr = first.GetPtr();
   {
      Ref<QorActionBase> second = MakeRef<QorActionZabrix>(7, 1, 6, true);
      second->AddPrerequisite(firstPtr);
      Ref<QorActionBase> third = MakeRef<QorActionZabrix>(8, 1, 6, true);
      third->AddPrerequisite(second.GetPtr());
      // Dropping the local reference leaves the prerequisite link as the sole owner, and the check
      // below shows that the action is still there.
      first = nullptr; // held by `second` now
      // Leaving the block destroys `third` before `second`, as locals go in reverse order. `third`
      // gives up its hold on `second`, and `second` then releases the first action. From there on
      // firstPtr dangles and must not be used.
      EXPECT_EQ(firstPtr->GetDependents().size(), 1u);
   }
}

} // namespace

// ------------------------------------------------------ references

namespace {

// Hosts 1 and 2, VM 7 powered on, VM 8 powering on, pool 30, datastores 20
// and 21, and one disk object (VM 7, device 2000).
struct ConfigFixture {
   // Hosts, VMs and pools go into the constructor of the configuration, while the datastores are
   // added to it afterwards. The disk id can be asked for only once the configuration exists.
   ConfigFixture()
   {
      QorIdSet<QorHost> hosts{MakeRef<QorHost>(1, HostRef("host-1"), "h1"),
                              MakeRef<QorHost>(2, HostRef("host-2"), "h2")};
      auto on = MakeRef<QorVm>(7, VmRef("vm-7"), "vm7", nullptr);
      on->SetVmState(QOR_VM_POWERED_ON);
      // Differs from VM 7 in its power state, which decides whether the conversion to a reference
      // finds it.
      auto poweringOn = MakeRef<QorVm>(8, VmRef("vm-8"), "vm8", nullptr);
      poweringOn->SetVmState(QOR_VM_POWERING_ON);
      QorIdSet<QorVm> vms{on, poweringOn};
      // The map key is the text form of the pool's own reference, so the two have to be changed
      // together. The numeric id 30 is what the actions use.
      QorResGroupMap pools{{"ResourcePool:pool-30", MakeRef<QorGroup>(PoolRef("pool-30"), "pool30", 30)}};
      config = MakeRef<QorDomainConfig>(0, hosts, vms, pools, 3, 3, nullptr);
      for (QorId ds : {20, 21}) {
         config->AddNewObject(MakeRef<QorDatastore>(
            ds, Nurvo::MakeMoRef(Nurvo::GetMoType<Kox::Datastore>(), "ds-" + std::to_string(ds)),
            "ds" + std::to_string(ds)));
      }
      // The configuration chooses the id for the pair of VM 7 and device 2000. The tests take it
      // from here and do not assume a number.
      diskObject = config->GetQorIdForDisk(7, 2000);
   }
   Ref<QorDomainConfig> config;
   QorId diskObject;
};

// Turns a missing reference into the word "null", so it can be compared like the others and a
// failed check prints readable text.
std::string RefText(const Ref<Nurvo::MoRef>& ref)
{
   return ref ? ref->ToString() : "null";
}

// Each kind looks up its ids in the configuration and stores the references found. An id without a
// match leaves a null reference and does not raise an exception.
TEST(QorActionReferences, ConvertIdsToMoRefsOfEachKind)
{
   ConfigFixture f;
   // Set up before the first conversion so that the messages counted below are captured. The
   // counts add up over the whole test, which is why each one looks for a specific id.
   QorTest::LogCapture log;

   QorActionZabrix move(7, 1, 2, true);
   move.ConvertIdsToMoRefs(f.config.GetPtr());
   EXPECT_EQ(RefText(move._vmMoRef), "VirtualMachine:vm-7");
   EXPECT_EQ(RefText(move._srcHostMoRef), "HostSystem:host-1");
   EXPECT_EQ(RefText(move._dstHostMoRef), "HostSystem:host-2");

   QorActionZabrix movePoweringOn(8, 1, 2, true);
   movePoweringOn.ConvertIdsToMoRefs(f.config.GetPtr());
   EXPECT_EQ(RefText(movePoweringOn._vmMoRef), "null"); // only powered-on VMs have one
   EXPECT_EQ(log.Count("[GetEntityMoRefFromId] QorObject not found for id: 8"), 1);

   // The action starts with the disk object's id in _vmId, and the conversion replaces it by the
   // VM that owns the disk, 7. Code that still needs the disk object's id has to save it first.
   // Source and destination are resolved as datastores here, not as hosts.
   QorActionStorageZabrix storage(f.diskObject, 7, 20, 21, std::vector<int>{2000}, QOR_FULLY_AUTOMATIC);
   storage.ConvertIdsToMoRefs(f.config.GetPtr());
   EXPECT_EQ(storage._vmId, 7u);
   EXPECT_EQ(RefText(storage._vmMoRef), "VirtualMachine:vm-7");
   EXPECT_EQ(RefText(storage._srcHostMoRef), "Datastore:ds-20");
   EXPECT_EQ(RefText(storage._dstHostMoRef), "Datastore:ds-21");

   // Host and parent are both invalid and both end as null, but only one message is expected for
   // them.
   QorActionChangeResourceSettings res(30, "pool30", QOR_INVALID_ID, QOR_INVALID_ID, QOR_RESOURCE_CHANGE_ABSOLUTE,
                                       QorAlloc(), false, false);
   res.ConvertIdsToMoRefs(f.config.GetPtr());
   EXPECT_EQ(RefText(res._entityMoRef), "ResourcePool:pool-30");
   EXPECT_EQ(RefText(res._hostMoRef), "null");
   EXPECT_EQ(RefText(res._parentMoRef), "null");
   EXPECT_EQ(log.Count("[GetEntityMoRefFromId] QorObject not found for id: 18446744073709551615"), 1);

   QorActionPower power(1, false, true);
   power.ConvertIdsToMoRefs(f.config.GetPtr());
   EXPECT_EQ(RefText(power._hostMoRef), "HostSystem:host-1");

   QorActionInfraUpdateHa mode(2, Kox::Cluster::HostInfraUpdateHaModeAction::exitQuarantine, true);
   mode.ConvertIdsToMoRefs(f.config.GetPtr());
   EXPECT_EQ(RefText(mode._hostMoRef), "HostSystem:host-2");

   // With an invalid real host the other three references are still filled in. An ordinary
   // placement gets no disk ids, unlike the storage placements in the next test.
   QorActionInitPlace place(7, 2, 30, QOR_INVALID_ID, true);
   place.ConvertIdsToMoRefs(f.config.GetPtr());
   EXPECT_EQ(RefText(place._targetMoRef), "VirtualMachine:vm-7");
   EXPECT_EQ(RefText(place._hostMoRef), "HostSystem:host-2");
   EXPECT_EQ(RefText(place._poolMoRef), "ResourcePool:pool-30");
   EXPECT_EQ(RefText(place._realHostMoRef), "null");
   EXPECT_TRUE(place._diskIds.empty());

   // A pool reference that is already present wins over the one that id 30 would give, while the
   // real host is looked up as usual.
   QorActionInitPlace keepsPool(7, 2, 30, 1, true);
   keepsPool._poolMoRef = PoolRef("given");
   keepsPool.ConvertIdsToMoRefs(f.config.GetPtr());
   EXPECT_EQ(RefText(keepsPool._poolMoRef), "ResourcePool:given");
   EXPECT_EQ(RefText(keepsPool._realHostMoRef), "HostSystem:host-1");
}

// The target id of a storage placement begins as a disk object. The conversion splits it into the
// VM, which becomes the new target 7, and the device, which goes to _diskIds as 2000. The host id
// 20 is resolved as a datastore.
TEST(QorActionReferences, StoragePlacementTargetsTheVmOfTheDisk)
{
   ConfigFixture f;
   QorActionInitPlace place(f.diskObject, 20, QOR_INVALID_ID, QOR_INVALID_ID, true, STORAGE_PLACEMENT);
   place.ConvertIdsToMoRefs(f.config.GetPtr());
   EXPECT_EQ(place._targetId, 7u);
   EXPECT_EQ(place._diskIds, std::vector<int>{2000});
   EXPECT_EQ(RefText(place._targetMoRef), "VirtualMachine:vm-7");
   EXPECT_EQ(RefText(place._hostMoRef), "Datastore:ds-20");

   // An id that belongs to no disk object turns the target invalid and leaves one disk id of 0,
   // not an empty list. Checking _diskIds for emptiness therefore does not reveal the failure; the
   // target id does. The cross-cluster type goes through the same steps.
   QorActionInitPlace unknown(999, 20, QOR_INVALID_ID, QOR_INVALID_ID, true, XZABRIX_PLACEMENT);
   unknown.ConvertIdsToMoRefs(f.config.GetPtr());
   EXPECT_EQ(unknown._targetId, QOR_INVALID_ID);
   EXPECT_EQ(unknown._diskIds, std::vector<int>{0});
   EXPECT_EQ(RefText(unknown._targetMoRef), "null");
}

// A name lookup returns a fixed text for an unknown or invalid id, so a log line can be built
// without checking the id beforehand.
TEST(QorActionReferences, ObjectNamesForLogLines)
{
   ConfigFixture f;
   EXPECT_EQ(f.config->GetObjectNameWithId(1), "h1");
   // VM 8 is found by name although it is still powering on, while the conversion to a reference
   // does not find it.
   EXPECT_EQ(f.config->GetObjectNameWithId(8), "vm8");
   EXPECT_EQ(f.config->GetObjectNameWithId(77), "NotFoundObject");
   EXPECT_EQ(f.config->GetObjectNameWithId(QOR_INVALID_ID), "NotFoundObject");
}

} // namespace
