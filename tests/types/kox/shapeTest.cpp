// The members=public class shape: members named as the properties, a data
// object held by value, defaults, deep copy and assignment, equality,
// difference and size through the nested value, and the registry's
// accessors on a value-held member.

#include "shape/shp/types.h"

#include "brakvel/typeMismatch.h"
#include "nurvo/typeRegistry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Brakvel::MakeRef;
using Brakvel::Ref;
using Nurvo::Any;
using Nurvo::DataObjectType;

// The nested objects are not set up by the test: count 7 and mode on come from Inner's own
// defaults, whether Inner sits in Derived as inner or in Problem as place.
TEST(ShapeTest, NewObjectsHoldTheDefaults)
{
   Shp::Derived d;
   EXPECT_EQ(d.inner.count, 7);
   EXPECT_EQ(d.inner.mode, Shp::Inner::on);
   EXPECT_FALSE(d.inner.label.IsSet());
   EXPECT_TRUE(d.spare.IsNull()) << "an optional data object is held by reference";
   // An array member starts as null and not as an empty array; GetOrCreate makes one on first use,
   // while Load just reads.
   EXPECT_EQ(d.tags.Load(), nullptr);
   EXPECT_FALSE(d.flag.IsSet());
   EXPECT_EQ(d.name, "");
   EXPECT_EQ(d.extra, -3);
   EXPECT_EQ(Shp::Problem().place.count, 7);
}

// Copies, by constructor, assignment or _Clone, share nothing with their
// source.
TEST(ShapeTest, CopiesAreDeep)
{
   Shp::Derived a;
   a.inner.count = 1;
   a.inner.label = std::string("in");
   a.spare = MakeRef<Shp::Inner>();
   a.spare->count = 2;
   a.tags.GetOrCreate()->Append("t1");
   a.flag = true;
   a.name = "a";
   a.extra = 9;

   Shp::Derived byCtor(a);
   Shp::Derived byAssign;
   // Gives the target an array of its own first. Assignment has to replace it: the size of 1
   // checked below would be 2 if the elements were appended.
   byAssign.tags.GetOrCreate()->Append("old");
   byAssign = a;
   Ref<Shp::Derived> byClone(a._Clone());
   for (const Shp::Derived* copy : {&byCtor, &byAssign, byClone.GetPtr()}) {
      EXPECT_TRUE(copy->_IsEqual(&a, false));
      EXPECT_EQ(copy->inner.count, 1);
      EXPECT_EQ(copy->extra, 9);
      ASSERT_FALSE(copy->spare.IsNull());
      // Equality alone would also hold for a shared object, so the addresses are compared too, for
      // the reference here and for the array below.
      EXPECT_NE(copy->spare.GetPtr(), a.spare.GetPtr());
      ASSERT_NE(copy->tags.Load(), nullptr);
      EXPECT_NE(copy->tags.Load(), a.tags.Load());
      EXPECT_EQ(copy->tags.Load()->size(), 1u);
   }
   // Changes the source after copying, once for each way of holding data: by value, by reference
   // and in an array. The assigned copy must keep 1, 2 and one element.
   a.inner.count = 5;
   a.spare->count = 6;
   a.tags.Load()->Append("t2");
   EXPECT_EQ(byAssign.inner.count, 1);
   EXPECT_EQ(byAssign.spare->count, 2);
   EXPECT_EQ(byAssign.tags.Load()->size(), 1u);

   // Assigning an object without an array removes the array.
   Shp::Outer empty;
   Shp::Outer full;
   full.tags.GetOrCreate()->Append("x");
   full = empty;
   EXPECT_EQ(full.tags.Load(), nullptr);
   // Source and target are now one object, so an assignment that cleared the target before reading
   // the source would lose its contents.
   Shp::Outer& self = full;
   full = self;
   EXPECT_TRUE(full._IsEqual(&empty, false)) << "self-assignment keeps the object";
}

TEST(ShapeTest, EqualityDifferenceAndSizeGoIntoTheNestedValue)
{
   Shp::Outer a;
   Shp::Outer b;
   EXPECT_TRUE(a._IsEqual(&b, false));
   b.inner.mode = Shp::Inner::off;
   EXPECT_FALSE(a._IsEqual(&b, false));
   // Loose matching does not forgive two set values that differ; it matters only where one side is
   // unset.
   EXPECT_FALSE(a._IsEqual(&b, true));

   Nurvo::PropertyDiffSet diff;
   a._DiffProperties(&b, "", diff);
   ASSERT_EQ(diff.modified.size(), 1u);
   // The path is the given prefix, then a dot and a name for each level. The empty prefix
   // therefore leaves a leading dot, and the entry names the nested property, not inner as a
   // whole.
   EXPECT_EQ(std::string(diff.modified[0]), ".inner.mode");

   // Loose matching is one-sided inside the nested value too.
   Shp::Outer c;
   c.inner.label = std::string("x");
   // What is unset in the argument is ignored: a has no label, so c matches it. The other way
   // round, the label set in c is demanded of a.
   EXPECT_TRUE(c._IsEqual(&a, true));
   EXPECT_FALSE(a._IsEqual(&c, true));

   // The nested value's class is counted once, in the outer class; its
   // string adds what a set optional string adds.
   Nurvo::SizeFn func = [](size_t n) { return n; };
   size_t before = a._GetSize(func);
   // The capacity is read from the string and not written as a number, because even an empty
   // string has a capacity that depends on the standard library.
   EXPECT_EQ(before, sizeof(Shp::Outer) + a.name.capacity());
   a.inner.label = std::string("label");
   EXPECT_EQ(a._GetSize(func), before + 8 + a.inner.label.GetValue().capacity());
}

TEST(ShapeTest, TextShowsTheNestedValue)
{
   Nurvo::InitializeStaticTypes();
   Shp::Outer o;
   o.inner.count = 3;
   o.name = "n";
   // An enumeration is printed as its integer, so on appears as 1, and strings are quoted. Members
   // that are unset, such as tags and inner.label, leave no trace in the text.
   EXPECT_EQ(o.ToString(), "shp.Outer inner{ count=3 mode=1 } name=\"n\"");
}

// Supplies a new Outer and its registered type to each test, so a change to inner in one test does
// not reach the next.
class ValueMemberAccessTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Nurvo::InitializeStaticTypes();
      type = Nurvo::GetDoType<Shp::Outer>();
      // A fatal failure in SetUp makes the framework skip the test body, which uses type without a
      // check.
      ASSERT_NE(type, nullptr);
      outer = MakeRef<Shp::Outer>();
   }

   DataObjectType* type = nullptr;
   Ref<Shp::Outer> outer;
};

TEST_F(ValueMemberAccessTest, GetHandsOutACopyAndPeekTheMember)
{
   outer->inner.count = 4;
   Ref<Any> got;
   type->GetProperty(outer.GetPtr(), "inner", &got);
   auto* copy = dynamic_cast<Shp::Inner*>(got.GetPtr());
   ASSERT_NE(copy, nullptr);
   EXPECT_NE(copy, &outer->inner);
   EXPECT_EQ(copy->count, 4);
   copy->count = 5;
   EXPECT_EQ(outer->inner.count, 4);
   // Peek returns the address of the member itself, so the pointer is usable only while outer
   // exists, and it shows later changes.
   EXPECT_EQ(type->PeekProperty(outer.GetPtr(), "inner"), static_cast<const Any*>(&outer->inner));
   EXPECT_TRUE(type->IsPropertySet(outer.GetPtr(), "inner"));
   type->UnsetProperty(outer.GetPtr(), "inner");
   EXPECT_EQ(outer->inner.count, 4) << "a value-held member is never unset";
}

TEST_F(ValueMemberAccessTest, SetAndSwapTakeExactlyTheMembersClass)
{
   auto value = MakeRef<Shp::Inner>();
   value->count = 11;
   type->SetProperty(outer.GetPtr(), "inner", value.GetPtr());
   EXPECT_EQ(outer->inner.count, 11);
   value->count = 12;
   EXPECT_EQ(outer->inner.count, 11) << "the member holds a copy";

   auto wrong = MakeRef<Shp::Outer>();
   // The class is checked before anything is written, so a rejected value leaves the old count of
   // 11 in place.
   EXPECT_THROW(type->SetProperty(outer.GetPtr(), "inner", wrong.GetPtr()), Brakvel::TypeMismatchException);
   EXPECT_EQ(outer->inner.count, 11);

   Ref<Any> inout(MakeRef<Shp::Inner>());
   static_cast<Shp::Inner*>(inout.GetPtr())->count = 21;
   // Exchanges contents and not pointers: 21 goes into the member, and the former 11 comes back in
   // an object separate from it.
   type->SwapProperty(outer.GetPtr(), "inner", &inout);
   EXPECT_EQ(outer->inner.count, 21);
   auto* old = dynamic_cast<Shp::Inner*>(inout.GetPtr());
   ASSERT_NE(old, nullptr);
   EXPECT_EQ(old->count, 11);
   EXPECT_NE(old, &outer->inner);

   Ref<Any> none;
   type->SetProperty(outer.GetPtr(), "inner", none.GetPtr());
   // The member cannot be null, so none is taken as a new Inner with its default count of 7.
   EXPECT_EQ(outer->inner.count, 7) << "none resets the member to a new object";
}

TEST(ShapeFaultTest, ThrownWithItsValueMembers)
{
   auto fault = MakeRef<Shp::Problem>();
   fault->place.count = 2;
   fault->detail = "d";
   try {
      // Caught below through the base class of fault exceptions, and the concrete class is
      // recovered from the fault that the exception carries.
      fault->Throw();
   } catch (const Nurvo::MethodFault::Exception& e) {
      auto* caught = dynamic_cast<Shp::Problem*>(e.GetFault().GetPtr());
      ASSERT_NE(caught, nullptr);
      EXPECT_EQ(caught->place.count, 2);
      EXPECT_EQ(caught->detail, "d");
      // Leaves the test on success; otherwise control would run on to the failure after the
      // handler.
      return;
   }
   FAIL() << "not thrown";
}

} // namespace
