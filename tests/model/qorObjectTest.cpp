// Tests of the model's base classes: the object and node records, FixMin,
// parents, and the id order of the model's sets.
#include "wyx/algo/base/qorException.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/qorObject.h"
#include "wyx/algo/zynQorUtil.h"

#include "dumpTestSupport.h"
#include "logCapture.h"
#include "moRefs.h"

#include "kox/referenceTypes.h"
#include "nurvo/moRef.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using QorTest::VmRef;

namespace {

// Smallest concrete object record: the inherited constructors take id, reference and name, and the
// type is fixed. Basics expects both IsGroup and IsVm to be false for it.
class TestObject : public QorObject {
public:
   using QorObject::QorObject;
   QorObjectType GetObjectType() const override { return QOR_OBJECT_TYPE_HOST; }
};

// A node with neither reference nor parent, so its record starts from NULL_MOREF and the invalid
// parent id. Tests attach a parent later through SetParent.
class TestNode : public QorNode {
public:
   TestNode(QorId id, const std::string& name) : QorNode(id, nullptr, name, nullptr) {}
   QorObjectType GetObjectType() const override { return QOR_OBJECT_TYPE_VM; }
   int GetShareScale(QorResource) const override { return 1; }
   int GetUsedMin(QorResource) const override { return 0; }
};

// Dump is called through the base reference, so a TestNode passed here writes its whole node
// record, not just the QorObject line that ends it.
std::string ObjectText(const QorObject& object)
{
   return QorTest::WriteText([&](FILE* f) { object.Dump(f); });
}

} // namespace

TEST(QorObject, Basics)
{
   auto object = Brakvel::MakeRef<TestObject>(7, VmRef("vm-7"), "seven");
   EXPECT_EQ(object->GetId(), 7u);
   EXPECT_EQ(object->GetName(), "seven");
   EXPECT_FALSE(object->IsGroup());
   EXPECT_FALSE(object->IsVm());
   auto node = Brakvel::MakeRef<TestNode>(8, "n");
   EXPECT_TRUE(node->IsVm());

   // A copy shares the reference and has its own count.
   TestObject copy(*object);
   EXPECT_EQ(copy._moRef, object->_moRef);
   EXPECT_EQ(copy.GetId(), 7u);
   // The count must not be copied along: object is held by a Ref at this point, while the copy
   // lives on the stack and no Ref holds it.
   EXPECT_EQ(copy.GetRefCount(), 0);
}

TEST(QorObjectRecord, GoldenText)
{
   // A null reference and an empty name are written as words, so each of the four tab-separated
   // fields has text and the reader can tell an empty name from a missing one.
   EXPECT_EQ(ObjectText(TestObject(7, nullptr, "")), "QorObject\t7\tNULL_MOREF\tEMPTY_STRING\n");
   EXPECT_EQ(ObjectText(TestObject(QOR_INVALID_ID, VmRef("vm-12"), "web server 01")),
             "QorObject\t18446744073709551615\tVirtualMachine:vm-12\tweb server 01\n");
}

TEST(QorObjectRecord, RoundTrips)
{
   // 255 characters is the longest name that reads back whole; CrLfAndLongNames covers longer
   // ones.
   const std::string long255(255, 'n');
   const struct {
      QorId id;
      Brakvel::Ref<Nurvo::MoRef> ref;
      std::string name;
   } cases[] = {
      {7, nullptr, ""},
      {QOR_INVALID_ID, VmRef("vm-1"), "with\ttab and  blanks"},
      {0x80000001, Nurvo::MakeMoRef(Nurvo::GetMoType<Kox::HostSystem>(), "host-9"), long255},
      {0, Nurvo::MakeMoRef(Nurvo::GetMoType<Kox::Datastore>(), "ds:a:b"), "x"},
      // Leading blanks belong to the name; a name of blanks only does not
      // make the reader take the next line for the name.
      {8, VmRef("vm-8"), "  indented"},
      {9, nullptr, "\t "},
   };
   for (const auto& c : cases) {
      TestObject object(c.id, c.ref, c.name);
      std::string text = ObjectText(object);
      // The target starts with an id, a reference and a name that differ from every case, so a
      // field that Load failed to overwrite would show.
      TestObject back(12345, VmRef("old"), "old");
      std::string rest;
      // A second record follows the first. It must be left over unchanged, which shows that Load
      // takes its own line end and nothing beyond it.
      std::string again = QorTest::ReadWrite(
         text + "QorObject\t1\tNULL_MOREF\tnext\n", [&](FILE* f) { back.Load(f); },
         [&](FILE* f) { back.Dump(f); }, &rest);
      EXPECT_EQ(again, text);
      EXPECT_EQ(rest, "QorObject\t1\tNULL_MOREF\tnext\n") << c.name.size();
      EXPECT_EQ(back.GetId(), c.id);
      EXPECT_EQ(back.GetName(), c.name);
      EXPECT_TRUE(Nurvo::MoRef::AreEqual(back._moRef, c.ref));
   }
}

TEST(QorObjectRecord, CrLfAndLongNames)
{
   TestObject back(0, nullptr, "");
   // Both loads share one input, so the second starts where the first stopped. The carriage return
   // must neither join the name nor keep EMPTY_STRING from being read as an empty name.
   QorTest::TextInput crlf("QorObject\t5\tNULL_MOREF\tname\r\nQorObject\t6\tNULL_MOREF\tEMPTY_STRING\r\n");
   back.Load(crlf.File());
   EXPECT_EQ(back.GetName(), "name");
   back.Load(crlf.File());
   EXPECT_EQ(back.GetId(), 6u);
   EXPECT_EQ(back.GetName(), "");

   // A name longer than 255 characters comes back cut, and the next record
   // still reads.
   std::string text = ObjectText(TestObject(9, nullptr, std::string(300, 'q'))) + ObjectText(TestObject(10, nullptr, "b"));
   QorTest::TextInput in(text);
   back.Load(in.File());
   // Of the 300 characters 255 are kept. The other 45 must still be consumed, or the next Load
   // would meet them where it needs the QorObject label.
   EXPECT_EQ(back.GetName(), std::string(255, 'q'));
   back.Load(in.File());
   EXPECT_EQ(back.GetId(), 10u);
   EXPECT_EQ(back.GetName(), "b");
}

TEST(QorObjectRecord, DamagedInputRaises)
{
   // The last tab is at offset 33, just before the name, so the loop tries the 34 lengths from 0
   // (empty input) to 33 (the record up to the end of its reference).
   std::string text = ObjectText(TestObject(77, VmRef("vm-77"), "name"));
   // Every cut before the name (a cut inside the name still reads).
   for (size_t len = 0; len <= text.rfind('\t'); len++) {
      TestObject back(0, nullptr, "");
      QorTest::TextInput in(text.substr(0, len));
      EXPECT_THROW(back.Load(in.File()), QorException) << len;
   }
   // In turn: a misspelt label, an id that is no number, a sign without digits, another record's
   // label, and a record without its name field. In the last one the reader must not borrow the
   // following line as the name.
   for (const char* damaged : {"QorObjekt\t1\tNULL_MOREF\tn\n", "QorObject\tx\tNULL_MOREF\tn\n",
                               "QorObject\t-\tNULL_MOREF\tn\n", "QorNode\t1\n",
                               "QorObject\t1\tNULL_MOREF\nQorObject\t2\tNULL_MOREF\tn\n"}) {
      TestObject back(0, nullptr, "");
      QorTest::TextInput in(damaged);
      EXPECT_THROW(back.Load(in.File()), QorException) << damaged;
   }
}

TEST(QorNode, ParentsAndCopies)
{
   auto node = Brakvel::MakeRef<TestNode>(3, "vm");
   EXPECT_EQ(node->GetParent(), nullptr);
   EXPECT_EQ(node->GetParentId(), QOR_INVALID_ID);
   EXPECT_EQ(node->_qorAlloc, QorAlloc());
   node->SetParent(nullptr);
   EXPECT_EQ(node->_parentId, QOR_INVALID_ID);

   node->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation = 10;
   // Set directly, without a parent pointer, so the copy can be seen to take the stored id as it
   // stands.
   node->_parentId = 99;
   TestNode copy(*node);
   EXPECT_EQ(copy._qorAlloc, node->_qorAlloc);
   EXPECT_EQ(copy._parentId, 99u);
   EXPECT_EQ(copy.GetName(), "vm");

   // A node that is not a pool and has no parent has no root.
   Brakvel::Ref<QorGroup> root;
   node->GetRoot(root);
   EXPECT_FALSE(root);
}

TEST(QorNode, GetRoot)
{
   // The tree is root (1) holding pool (2) and vmInRoot (4), with vm (3) inside pool. QorGroup
   // takes its id last, whereas TestNode takes it first.
   auto root = Brakvel::MakeRef<QorGroup>(nullptr, "root", 1);
   auto pool = Brakvel::MakeRef<QorGroup>(nullptr, "pool", 2);
   auto vm = Brakvel::MakeRef<TestNode>(3, "vm");
   auto vmInRoot = Brakvel::MakeRef<TestNode>(4, "vm in root");
   pool->SetParent(root.GetPtr());
   vm->SetParent(pool.GetPtr());
   vmInRoot->SetParent(root.GetPtr());
   EXPECT_EQ(vm->GetParentId(), 2u);

   Brakvel::Ref<QorGroup> found;
   root->GetRoot(found); // a pool without parent is its own root
   EXPECT_EQ(found, root);
   pool->GetRoot(found);
   EXPECT_EQ(found, root);
   vm->GetRoot(found); // a VM in a pool under the root
   EXPECT_EQ(found, root);
   vmInRoot->GetRoot(found);
   EXPECT_EQ(found, root);
   vm->SetParent(nullptr);
   EXPECT_EQ(vm->GetParentId(), QOR_INVALID_ID);
   // found still holds root from the call before, so the empty result shows that GetRoot clears
   // its output when there is no root to report.
   vm->GetRoot(found);
   EXPECT_FALSE(found);
}

TEST(QorNode, FixMin)
{
   // Each row gives the allocation before FixMin and the reservation after it. Row two has a
   // reservation of 200000000 above a limit of 100000000 and stays unchanged, so that limit counts
   // as unlimited. In row five the unset reservation counts as 0, which is not above limit 0, and
   // it stays unset instead of becoming 0.
   const struct {
      const char* name;
      Brakvel::Optional<int32_t> reservation;
      Brakvel::Optional<int32_t> limit;
      Brakvel::Optional<int32_t> reservationAfter;
      bool warns;
   } cases[] = {
      {"limit below reservation lowers it", 100, 50, 50, true},
      {"unlimited limit never lowers", 200000000, 100000000, 200000000, false},
      {"unset limit never lowers", 100, std::nullopt, 100, false},
      {"limit above reservation", 40, 50, 40, false},
      {"unset reservation counts 0", std::nullopt, 0, std::nullopt, false},
      {"limit 0 below reservation", 1, 0, 0, true},
   };
   for (const auto& c : cases) {
      // Every host resource gets a fresh node and a fresh log capture, so no message counted here
      // can come from an earlier round.
      for (int r = 0; r < QOR_RESOURCE_HOST_NUM; r++) {
         TestNode node(5, "node-5");
         node._qorAlloc._resAlloc[r]._reservation = c.reservation;
         node._qorAlloc._resAlloc[r]._limit = c.limit;
         QorTest::LogCapture logs;
         node.FixMin();
         EXPECT_EQ(node._qorAlloc._resAlloc[r]._reservation, c.reservationAfter) << c.name;
         // The message reports the values before the change: row one gives "max 50, min 100". For
         // rows with unset values the 0 merely completes a text that is expected zero times.
         std::string expected = std::string("FixMin: set min of node node-5 rsc ") +
                                QorResourceStr(r) + " to its max, max " +
                                std::to_string(c.limit.value_or(0)) + ", min " +
                                std::to_string(c.reservation.value_or(0));
         EXPECT_EQ(logs.Count(expected), c.warns ? 1 : 0) << c.name;
         // The broader count catches a warning with different wording or for another resource,
         // which the exact text would miss.
         EXPECT_EQ(logs.Count("FixMin"), c.warns ? 1 : 0) << c.name;
      }
   }
}

TEST(QorNodeRecord, GoldenTextAndRoundTrip)
{
   TestNode node(7, "");
   // A node record is the parent id line, then the allocation section, then the object line; Load
   // relies on the same order.
   const std::string expected = std::string("QorNode\t18446744073709551615\n") + QorTest::kDefaultAllocText +
                                "QorObject\t7\tNULL_MOREF\tEMPTY_STRING\n";
   EXPECT_EQ(ObjectText(node), expected);

   // A loaded node keeps its parent id; the pointer stays null until the
   // configuration reattaches the node by that id. A node that is never
   // reattached (a fork parent) writes the id it holds.
   std::string withParent = expected;
   // Skips the 8 characters of the label and its tab, then swaps the 20 digits of the invalid id
   // for 42.
   withParent.replace(strlen("QorNode\t"), strlen("18446744073709551615"), "42");
   TestNode back(0, "x");
   QorTest::TextInput in(withParent);
   back.Load(in.File());
   EXPECT_EQ(in.Rest(), "");
   EXPECT_EQ(back._parentId, 42u);
   EXPECT_EQ(back.GetParent(), nullptr);
   EXPECT_EQ(back.GetId(), 7u);
   EXPECT_EQ(back.GetName(), "");

   EXPECT_EQ(ObjectText(back), withParent);
   // Attached and detached again, it has no parent.
   back.SetParent(nullptr);
   EXPECT_EQ(ObjectText(back), expected);
}

TEST(QorNodeRecord, DamagedInputRaises)
{
   std::string text = ObjectText(TestNode(7, "name"));
   for (size_t len = 0; len <= text.rfind('\t'); len++) {
      TestNode back(0, "");
      QorTest::TextInput in(text.substr(0, len));
      EXPECT_THROW(back.Load(in.File()), QorException) << len;
   }
   std::string badLevel = text;
   // 9 is a well-formed number, so the exception has to come from checking the shares level, not
   // from parsing it.
   badLevel.replace(badLevel.find("SharesInfo\t4000\t1"), strlen("SharesInfo\t4000\t1"), "SharesInfo\t4000\t9");
   TestNode back(0, "");
   QorTest::TextInput in(badLevel);
   EXPECT_THROW(back.Load(in.File()), QorException);
}

TEST(QorObjectSmaller, OrdersByIdNeverByAddress)
{
   EXPECT_TRUE(QorObjectSmaller()(Brakvel::MakeRef<TestObject>(5, nullptr, ""),
                                  Brakvel::MakeRef<TestObject>(0x80000001, nullptr, "")));
   // The ids include values with the top bit of 32 or 64 bits set. A comparison that cut them to
   // signed 32-bit numbers would put 0x80000001 before 0.
   QorIdSet<QorObject> set;
   // Allocated in an order unrelated to their ids.
   for (QorId id : {QOR_INVALID_ID, QorId(0x80000001), QorId(5), QorId(0), QorId(17)}) {
      set.insert(Brakvel::MakeRef<TestObject>(id, nullptr, ""));
   }
   // Objects with equal ids are equivalent to the comparator, whatever their names or addresses,
   // so the list below has 5 once.
   set.insert(Brakvel::MakeRef<TestObject>(5, nullptr, "duplicate id"));
   std::vector<QorId> ids;
   for (const auto& object : set) {
      ids.push_back(object->GetId());
   }
   EXPECT_EQ(ids, (std::vector<QorId>{0, 5, 17, 0x80000001, QOR_INVALID_ID}));
}
