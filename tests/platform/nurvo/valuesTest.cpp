// Boxed values, arrays and array fields of the object model.

#include "miniModule.h"
#include "nurvo/keyAnyValue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Brakvel::MakeRef;
using Brakvel::Ref;
using Nurvo::Any;
using Nurvo::Array;
using Nurvo::DataArray;
using Nurvo::Primitive;

// Checks how boxes, arrays and array fields hold, copy, compare and release their values, largely
// by comparing raw pointers and reading reference counts. The fixture initializes the static types
// first, since the bodies ask values for their type descriptors. The tests build their own arrays
// and objects, but the two boolean boxes are shared, so their count is compared with an earlier
// reading and not with a fixed number. Copy tests clone a value, change one side and then check
// that the other did not follow.
class ValuesTest : public ::testing::Test {
protected:
   // googletest calls this before each test, so in a run of several tests the initialization has
   // to tolerate being repeated.
   void SetUp() override { Nurvo::InitializeStaticTypes(); }
};

TEST_F(ValuesTest, BooleansAreTheTwoSharedBoxes)
{
   Primitive<bool>* sTrue = Primitive<bool>::Factory::sTrue;
   Primitive<bool>* sFalse = Primitive<bool>::Factory::sFalse;
   ASSERT_NE(sTrue, nullptr);
   EXPECT_TRUE(sTrue->GetValue());
   EXPECT_FALSE(sFalse->GetValue());
   // The comparison is by address: Create must hand out the shared box itself, and a new box
   // holding an equal value would fail here.
   EXPECT_EQ(Primitive<bool>::Factory::Create(true).GetPtr(), sTrue);
   EXPECT_EQ(Primitive<bool>::Factory::Create(false).GetPtr(), sFalse);

   // An optional false is the shared false, not null; unset is null.
   EXPECT_EQ(Nurvo::NewPrimitive<bool>(Brakvel::Optional<bool>(false)).GetPtr(), sFalse);
   EXPECT_EQ(Nurvo::NewPrimitive<bool>(Brakvel::Optional<bool>(true)).GetPtr(), sTrue);
   EXPECT_EQ(Nurvo::NewPrimitive<bool>(Brakvel::Optional<bool>()), nullptr);
   EXPECT_EQ(Nurvo::NewPrimitive<int32_t>(Brakvel::Optional<int32_t>()), nullptr);
   EXPECT_EQ(Nurvo::NewPrimitive<int32_t>(Brakvel::Optional<int32_t>(5))->GetValue(), 5);

   // References come and go; the shared boxes are never freed.
   int before = sTrue->GetRefCount();
   {
      Ref<Any> held(sTrue);
      EXPECT_EQ(sTrue->GetRefCount(), before + 1);
   }
   EXPECT_EQ(sTrue->GetRefCount(), before);
   // With no reference from this test left, a count of at least 1 remains, so balanced use
   // elsewhere cannot bring the box to zero.
   EXPECT_GE(before, 1);
}

TEST_F(ValuesTest, CreateCopiesAndCreateExTakesTheContents)
{
   std::string text = "a long enough string to live outside the small buffer";
   auto copied = Primitive<std::string>::Factory::Create(text);
   EXPECT_EQ(copied->GetValue(), text);
   // CreateEx empties its argument although the call has no std::move to warn the reader. The
   // contents are therefore compared with the earlier copy, as text no longer has them.
   auto taken = Primitive<std::string>::Factory::CreateEx(text);
   EXPECT_TRUE(text.empty()) << "CreateEx takes the contents";
   EXPECT_EQ(taken->GetValue(), copied->GetValue());
   EXPECT_EQ(copied->GetRefCount(), 1);
}

TEST_F(ValuesTest, BoxesNameTheirTypesAndCompareByValue)
{
   struct Case {
      const char* what;
      Ref<Any> value;
      const char* typeName;
      const char* text;
   };
   // The expected texts fix the less obvious forms: a string is quoted and escaped, a date prints
   // 1000 without its bias of 60, and an enumeration prints its number, not its name. The long is
   // 2 to the power 40, which a 32-bit value could not hold.
   const std::vector<Case> cases = {
      {"bool", Primitive<bool>::Factory::Create(true), "boolean", "true"},
      {"short", Primitive<int16_t>::Factory::Create(-3), "short", "-3"},
      {"int", Primitive<int32_t>::Factory::Create(7), "int", "7"},
      {"long", Primitive<int64_t>::Factory::Create(int64_t{1} << 40), "long", "1099511627776"},
      {"double", Primitive<double>::Factory::Create(0.25), "double", "0.25"},
      {"string", Primitive<std::string>::Factory::Create("a\"b"), "string", "\"a\\\"b\""},
      {"type name", Primitive<Nurvo::TypeName>::Factory::Create(Nurvo::TypeName("mini.Spec")), "TypeName",
       "\"mini.Spec\""},
      {"date", Primitive<Nurvo::DateTime>::Factory::Create(Nurvo::DateTime(1000, 60)), "dateTime", "1000"},
      {"enumeration", Primitive<Mini::Spec::Color>::Factory::Create(Mini::Spec::blue), "mini.Spec.Color", "2"},
   };
   for (const Case& c : cases) {
      ASSERT_NE(c.value->_GetType(), nullptr) << c.what;
      EXPECT_STREQ(c.value->_GetType()->GetName(), c.typeName) << c.what;
      EXPECT_EQ(c.value->ToString(), c.text) << c.what;
      Ref<Any> copy(c.value->_Clone());
      EXPECT_TRUE(Nurvo::AreEqualAnys(c.value, copy)) << c.what;
   }
   // The same instant with another bias is the same date.
   EXPECT_TRUE(Nurvo::AreEqualAnys(Primitive<Nurvo::DateTime>::Factory::Create(Nurvo::DateTime(5, 0)),
                                   Primitive<Nurvo::DateTime>::Factory::Create(Nurvo::DateTime(5, -300))));
   // Same value, other class.
   EXPECT_FALSE(Nurvo::AreEqualAnys(Primitive<int32_t>::Factory::Create(1), Primitive<int64_t>::Factory::Create(1)));
}

TEST_F(ValuesTest, PropertyPathsOrderSegmentBySegment)
{
   struct Case {
      const char* a;
      const char* b;
      int sign;
   };
   // "spec.a.b" against "spec.a-b" tells this order from a plain string comparison. In ASCII '-'
   // (45) sorts before '.' (46), so comparing characters would give 1; by segments "a" is a prefix
   // of "a-b" and comes first, giving -1.
   const std::vector<Case> cases = {
      {"spec", "spec", 0},           {"spec.a", "spec.a", 0},   {"spec", "spec.a", -1},
      {"spec.a.b", "spec.a-b", -1},  {"spec.b", "spec.a.z", 1}, {"", "a", -1},
      {"a.b", "a.bc", -1},           {"config.disk", "config.disk.key", -1},
   };
   for (const Case& c : cases) {
      int got = Nurvo::PropertyPath::Compare(c.a, c.b);
      // Only the sign of the result counts, so it is reduced to -1, 0 or 1: a result of -7 becomes
      // 0 - 1 = -1.
      EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
      // Swapping the arguments must flip the sign, or a sorted container keyed by paths would have
      // no consistent order.
      int back = Nurvo::PropertyPath::Compare(c.b, c.a);
      EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
   }
}

TEST_F(ValuesTest, ArraysCheckPositionsAndCompareElements)
{
   Array<int32_t> numbers(2);
   numbers.SetAt(1, 9);
   numbers.Append(4);
   EXPECT_EQ(numbers.GetLength(), 3u);
   EXPECT_EQ(numbers.GetAt(0), 0) << "a new array's elements are 0";
   EXPECT_EQ(numbers.ToString(), "[0, 9, 4]");
   // The length is 3, so 3 is the first position out of range; SetAt must refuse such a position
   // too, and not grow the array.
   EXPECT_THROW(numbers.GetAt(3), Nurvo::Fault::InvalidArgument::Exception);
   EXPECT_THROW(numbers.SetAt(7, 1), Nurvo::Fault::InvalidArgument::Exception);
   ASSERT_NE(numbers._GetType(), nullptr);
   EXPECT_EQ(numbers._GetType()->GetKind(), Nurvo::Type::ARRAY);
   EXPECT_STREQ(numbers._GetType()->GetName(), "int[]");
   // Types are compared by address, so the array type must refer to the one builtin int type
   // object.
   EXPECT_EQ(numbers._GetType()->GetElementType(), Nurvo::GetBuiltinType(Nurvo::Type::INT));

   auto a = MakeRef<Array<std::string>>();
   a->Append("x");
   // The clone is taken while a holds only "x"; the later append to a must not reach it.
   Ref<Any> b(a->_Clone());
   EXPECT_TRUE(Nurvo::AreEqualAnys(a, b));
   a->Append("y");
   EXPECT_FALSE(Nurvo::AreEqualAnys(a, b)) << "lengths differ";
   auto c = MakeRef<Array<std::string>>();
   c->Append("y");
   c->Append("x");
   EXPECT_FALSE(Nurvo::AreEqualAnys(a, c)) << "order counts";
}

// A copy of a data array copies its elements too: nothing of the copy is
// shared with the source.
TEST_F(ValuesTest, DataArrayCloneIsDeep)
{
   // The three elements cover the cases a copy can get wrong: an object with a nested object, a
   // null, and an object of a derived class.
   auto source = MakeRef<DataArray<Mini::Spec>>();
   auto first = MakeRef<Mini::Spec>();
   first->_name = "first";
   first->_next = MakeRef<Mini::Spec>();
   first->_next->_name = "nested";
   source->Append(first);
   source->Append(nullptr);
   auto note = MakeRef<Mini::Extra::Note>();
   note->_text = "derived";
   source->Append(note);

   Ref<DataArray<Mini::Spec>> copy(source->_Clone());
   ASSERT_EQ(copy->GetLength(), 3u);
   // The Ref made here is the sole holder; a higher count would mean that the clone came with a
   // reference nobody releases.
   EXPECT_EQ(copy->GetRefCount(), 1);
   EXPECT_TRUE(Nurvo::AreEqualAnys(source, copy));
   EXPECT_NE(copy->GetAt(0), first.GetPtr());
   EXPECT_NE(copy->GetAt(0)->_next.GetPtr(), first->_next.GetPtr());
   EXPECT_EQ(copy->GetAt(1), nullptr) << "null stays null";
   EXPECT_NE(dynamic_cast<Mini::Extra::Note*>(copy->GetAt(2)), nullptr) << "elements keep their class";

   // The change is made two levels down, so a copy that duplicated the elements but shared their
   // _next would fail here.
   copy->GetAt(0)->_next->_name = "changed";
   EXPECT_EQ(first->_next->_name, "nested");
   EXPECT_FALSE(Nurvo::AreEqualAnys(source, copy));

   // Elements are narrowed when set without their class.
   EXPECT_THROW(source->AppendAny(Primitive<int32_t>::Factory::Create(1).GetPtr()), Brakvel::TypeMismatchException);
   // The refused element must leave the array as it was, without an empty slot added for it.
   EXPECT_EQ(source->GetLength(), 3u);
   // A derived class passes the narrowing. The Ref is a temporary that ends with this statement,
   // so the array needs its own count on the note by then.
   source->AppendAny(MakeRef<Mini::Extra::Note>().GetPtr());
   EXPECT_EQ(source->GetLength(), 4u);
}

// A data array checks positions before anything changes, and narrows an
// element given without its class before it looks at the position.
TEST_F(ValuesTest, DataArrayChecksPositionsAndSizesItsElements)
{
   DataArray<Mini::Spec> specs(2);
   EXPECT_EQ(specs.GetLength(), 2u);
   EXPECT_EQ(specs.GetAt(1), nullptr) << "a new array's elements are null";
   auto spec = MakeRef<Mini::Spec>();
   specs.SetAt(1, spec);
   EXPECT_EQ(specs.GetAt(1), spec.GetPtr());
   EXPECT_EQ(specs.GetAnyAt(1), static_cast<Any*>(spec.GetPtr()));
   // One count is the local Ref's and the other is the array slot's.
   EXPECT_EQ(spec->GetRefCount(), 2);
   EXPECT_THROW(specs.GetAt(2), Nurvo::Fault::InvalidArgument::Exception);
   EXPECT_THROW(specs.SetAt(2, spec), Nurvo::Fault::InvalidArgument::Exception);
   EXPECT_THROW(specs.SetAnyAt(5, spec.GetPtr()), Nurvo::Fault::InvalidArgument::Exception);
   EXPECT_THROW(specs.SetAnyAt(5, Primitive<int32_t>::Factory::Create(1).GetPtr()), Brakvel::TypeMismatchException);
   specs.SetAnyAt(1, nullptr);
   EXPECT_EQ(specs.GetAt(1), nullptr);
   EXPECT_EQ(spec->GetRefCount(), 1) << "the replaced element was released";
   EXPECT_EQ(specs.ToString(), "[null, null]");

   // The array object, its element slots and each element's own size.
   Nurvo::SizeFn bytes = [](size_t n) { return n; };
   // The size function returns its argument unchanged, so the sums are plain bytes. Both elements
   // are null at this point, which leaves just the object and its two slots.
   size_t empty = specs._GetSize(bytes);
   EXPECT_EQ(empty, sizeof(DataArray<Mini::Spec>) + specs.GetLength() * sizeof(Ref<Mini::Spec>));
   specs.SetAt(0, spec);
   // Filling a slot adds exactly the element's own size, because the slot itself was already
   // counted while null.
   EXPECT_EQ(specs._GetSize(bytes), empty + spec->_GetSize(bytes));
}

// Copying an array member copies the array deeply; copying a member without
// one leaves none and releases what the target held.
TEST_F(ValuesTest, ArrayFieldCopiesDeeplyOrClears)
{
   Mini::Spec from;
   Mini::Spec to;
   auto child = MakeRef<Mini::Spec>();
   child->_name = "child";
   from.GetChildren()->Append(child);
   to._children.CopyFrom(from._children);
   ASSERT_NE(to._children.Load(), nullptr);
   EXPECT_NE(to._children.Load(), from._children.Load());
   EXPECT_EQ(to._children.Load()->GetRefCount(), 1);
   EXPECT_NE(to._children.Load()->GetAt(0), child.GetPtr());
   EXPECT_TRUE(Nurvo::AreEqualAnys(to._children.Load(), from._children.Load()));

   // This second count keeps the array alive after the field lets go; without it the count could
   // not be read below.
   Ref<DataArray<Mini::Spec>> held(to._children.Load());
   Mini::Spec none;
   to._children.CopyFrom(none._children);
   EXPECT_EQ(to._children.Load(), nullptr);
   EXPECT_EQ(held->GetRefCount(), 1) << "the field released its count";
}

TEST_F(ValuesTest, ArrayFieldInstallsExchangesAndPeeks)
{
   Nurvo::ArrayField<Array<int32_t>> field;
   EXPECT_EQ(field.Load(), nullptr);
   EXPECT_EQ(field.Peek(), nullptr);
   Array<int32_t>* created = field.GetOrCreate();
   ASSERT_NE(created, nullptr);
   EXPECT_EQ(field.GetOrCreate(), created) << "made once";
   // Load and Peek differ here: the array is installed, but Peek reports it only once it has an
   // element.
   EXPECT_EQ(field.Peek(), nullptr) << "an empty array is no value";
   created->Append(1);
   EXPECT_EQ(field.Peek(), created);

   auto replacement = MakeRef<Array<int32_t>>();
   Ref<Array<int32_t>> previous = field.Exchange(replacement);
   EXPECT_EQ(previous.GetPtr(), created);
   EXPECT_EQ(previous->GetRefCount(), 1) << "the field gave its count to the caller";
   // Exchange leaves the caller's Ref in place and adds the field's own count, unlike Swap below,
   // which trades the two pointers.
   EXPECT_EQ(replacement->GetRefCount(), 2);

   Ref<Array<int32_t>> mine = MakeRef<Array<int32_t>>();
   // The raw pointer is saved before the swap, because afterwards mine holds the replacement.
   Array<int32_t>* minePtr = mine.GetPtr();
   field.Swap(mine);
   EXPECT_EQ(field.Load(), minePtr);
   EXPECT_EQ(mine.GetPtr(), replacement.GetPtr());
   EXPECT_EQ(minePtr->GetRefCount(), 1) << "a swap changes no count";

   Ref<Array<int32_t>> desired = MakeRef<Array<int32_t>>();
   EXPECT_FALSE(field.CompareAndSwap(nullptr, desired)) << "something else is installed";
   EXPECT_NE(desired, nullptr);
   // The field had the only count on minePtr, so once this succeeds the pointer must not be
   // dereferenced.
   EXPECT_TRUE(field.CompareAndSwap(minePtr, desired));
   EXPECT_EQ(desired, nullptr) << "the field took the count";
}

// Threads that race to create an array property's array end with the one
// array installed; the losers' arrays are released.
TEST_F(ValuesTest, ArrayFieldCreatedOnceUnderRace)
{
   // Whether the two calls really overlap depends on scheduling, so the race is repeated, each
   // round with a new object whose array does not exist yet.
   constexpr int kRounds = 200;
   for (int round = 0; round < kRounds; ++round) {
      auto spec = MakeRef<Mini::Spec>();
      std::mutex mutex;
      std::condition_variable go;
      int ready = 0;
      bool started = false;
      Nurvo::DataArray<Mini::Spec>* seen[2] = {nullptr, nullptr};
      auto racer = [&](int i) {
         {
            std::unique_lock<std::mutex> lock(mutex);
            ++ready;
            // The main thread and the other racer wait on the same condition, so notify_one could
            // wake the racer and leave the main thread asleep.
            go.notify_all();
            go.wait(lock, [&] { return started; });
         }
         // The call runs after the lock is released, as holding it would serialize the racers.
         // Each thread writes its own slot, which is read only after the joins.
         seen[i] = spec->GetChildren();
      };
      std::thread a(racer, 0);
      std::thread b(racer, 1);
      {
         std::unique_lock<std::mutex> lock(mutex);
         ASSERT_TRUE(go.wait_for(lock, std::chrono::seconds(30), [&] { return ready == 2; }));
         started = true;
      }
      go.notify_all();
      a.join();
      b.join();
      ASSERT_NE(seen[0], nullptr);
      ASSERT_EQ(seen[0], seen[1]) << "round " << round;
      EXPECT_EQ(spec->_children.Load(), seen[0]);
      // The pointers in seen hold no count, so a 2 here would reveal a reference leaked by the
      // losing thread.
      EXPECT_EQ(seen[0]->GetRefCount(), 1) << "only the field holds it";
   }
}

TEST_F(ValuesTest, KeyAnyValueCopiesItsValueDeeply)
{
   auto list = MakeRef<Array<std::string>>();
   list->Append("a");
   auto entry = MakeRef<Nurvo::KeyAnyValue>("key", list);
   Ref<Nurvo::KeyAnyValue> copy(entry->_Clone());
   EXPECT_TRUE(Nurvo::AreEqualAnys(entry, copy));
   EXPECT_NE(copy->GetValue(), list.GetPtr());
   // The entry shares this list, so appending changes the entry's value while the clone keeps
   // ["a"].
   list->Append("b");
   EXPECT_FALSE(Nurvo::AreEqualAnys(entry, copy));

   Nurvo::PropertyDiffSet diff;
   // The given path is the prefix of what gets reported. The keys are equal and only the values
   // differ, so the result is the single path "settings[0].value".
   entry->_DiffProperties(copy.GetPtr(), "settings[0]", diff);
   ASSERT_EQ(diff.modified.size(), 1u);
   EXPECT_EQ(diff.modified[0], "settings[0].value");
   EXPECT_EQ(entry->ToString(), "yendl.KeyAnyValue key=\"key\" value=[\"a\", \"b\"]");
}

} // namespace
