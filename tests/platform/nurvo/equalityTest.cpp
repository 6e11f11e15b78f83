// Comparison of nested values with and without loose matching, and the
// paths where two objects differ.

#include "miniModule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Brakvel::MakeRef;
using Brakvel::Ref;
using Nurvo::Any;
using Nurvo::Array;
using Nurvo::F_ARRAY;
using Nurvo::F_OPTIONAL;
using Nurvo::Primitive;
using Mini::Spec;

class EqualityTest : public ::testing::Test {
protected:
   void SetUp() override { Nurvo::InitializeStaticTypes(); }

   static Ref<Any> Int(int32_t value) { return Primitive<int32_t>::Factory::Create(value); }
   // No values give an array object of length zero and not a null reference. The comparison table
   // needs both, to show that they count as equal.
   static Ref<Any> Ints(std::vector<int32_t> values)
   {
      auto array = MakeRef<Array<int32_t>>();
      for (int32_t v : values) {
         array->Append(v);
      }
      return array;
   }
   static Ref<Any> Named(const char* name)
   {
      auto spec = MakeRef<Spec>();
      spec->_name = name;
      return spec;
   }
   // The underscore keeps the name apart from Ref, which the return type uses. Each call makes a
   // new reference object, so two with the same id can be equal only by value.
   static Ref<Any> Ref_(const char* id)
   {
      return Nurvo::MakeMoRef(Nurvo::GetMoType<Mini::Service>(), id);
   }
};

TEST_F(EqualityTest, NullsLooseMatchingAndClasses)
{
   // The two differ only in _limit, which full sets and partial does not. The nested cases at the
   // end of the table compare them in both directions.
   auto partial = MakeRef<Spec>();
   partial->_name = "s";
   auto full = MakeRef<Spec>();
   full->_name = "s";
   full->_limit = 4;
   struct Case {
      const char* what;
      Ref<Any> a;
      Ref<Any> b;
      int bits;
      bool strict;
      bool loose;
   };
   // Without F_ARRAY, a value here and none there matches only loosely and only with F_OPTIONAL;
   // the other direction never matches. With F_ARRAY, null and empty are equal even strictly. The
   // nested cases match loosely with bits of 0, because the optional flag that matters there
   // belongs to the property inside the object.
   const std::vector<Case> cases = {
      {"two nulls", nullptr, nullptr, 0, true, true},
      {"set here, null there, required", Int(1), nullptr, 0, false, false},
      {"set here, null there, optional", Int(1), nullptr, F_OPTIONAL, false, true},
      {"null here, set there", nullptr, Int(1), F_OPTIONAL, false, false},
      {"equal boxes", Int(3), Int(3), 0, true, true},
      {"other boxes", Int(3), Int(4), F_OPTIONAL, false, false},
      {"other classes", Int(3), Primitive<int64_t>::Factory::Create(3), 0, false, false},
      {"null and empty array", nullptr, Ints({}), F_ARRAY, true, true},
      {"empty array and null", Ints({}), nullptr, F_ARRAY | F_OPTIONAL, true, true},
      {"array here, empty there, optional", Ints({1}), Ints({}), F_ARRAY | F_OPTIONAL, false, true},
      {"array here, empty there, required", Ints({1}), Ints({}), F_ARRAY, false, false},
      {"empty here, array there", Ints({}), Ints({1}), F_ARRAY | F_OPTIONAL, false, false},
      {"equal arrays", Ints({1, 2}), Ints({1, 2}), F_ARRAY, true, true},
      {"arrays of other lengths", Ints({1, 2}), Ints({1}), F_ARRAY, false, false},
      {"references by value", Ref_("svc-1"), Ref_("svc-1"), 0, true, true},
      {"other references", Ref_("svc-1"), Ref_("svc-2"), 0, false, false},
      {"data objects by their properties", Named("x"), Named("x"), 0, true, true},
      {"data objects that differ", Named("x"), Named("y"), 0, false, false},
      // Loose matching reaches into nested objects, one-sided.
      {"nested: more here than there", full, partial, 0, false, true},
      {"nested: less here than there", partial, full, 0, false, false},
      {"a derived object is another class", MakeRef<Spec>(), MakeRef<Mini::Extra::Note>(), 0, false, false},
   };
   for (const Case& c : cases) {
      // Both runs pass the same bits and differ only in the last argument, so a difference between
      // them is due to loose matching alone.
      EXPECT_EQ(Nurvo::AreEqualAnysInt(c.a.GetPtr(), c.b.GetPtr(), c.bits, false), c.strict) << c.what;
      EXPECT_EQ(Nurvo::AreEqualAnysInt(c.a.GetPtr(), c.b.GetPtr(), c.bits, true), c.loose) << c.what << " (loose)";
   }
   // AreEqualAnys is the strict comparison of single values.
   EXPECT_TRUE(Nurvo::AreEqualAnys(Int(2), Int(2)));
   EXPECT_FALSE(Nurvo::AreEqualAnys(Int(2).GetPtr(), nullptr));
}

TEST_F(EqualityTest, OptionalPropertiesMatchLooselyOneWay)
{
   auto set = MakeRef<Spec>();
   auto unset = MakeRef<Spec>();
   // Set to false, not left unset: the two states have to remain distinguishable.
   set->_verbose = false;
   // An unset bool differs from false without loose matching.
   EXPECT_FALSE(set->_IsEqual(unset.GetPtr(), false));
   EXPECT_TRUE(set->_IsEqual(unset.GetPtr(), true)) << "unset in obj matches";
   EXPECT_FALSE(unset->_IsEqual(set.GetPtr(), true)) << "unset here does not";
   // Required values never match loosely.
   set->_verbose.reset();
   // _verbose has been unset again, so the counts 1 and 0 are the only difference left and the
   // refusal must come from them.
   set->_count = 1;
   EXPECT_FALSE(set->_IsEqual(unset.GetPtr(), true));
   // Dates compare by instant.
   set->_count = 0;
   // The first number is the same and the second differs, 120 against -60, yet the two objects are
   // equal. The count was put back to 0 above so that it cannot interfere.
   set->_created = Nurvo::DateTime(1000, 120);
   unset->_created = Nurvo::DateTime(1000, -60);
   EXPECT_TRUE(set->_IsEqual(unset.GetPtr(), false));
}

TEST_F(EqualityTest, DiffListsChangedPathsInPropertyOrder)
{
   auto a = MakeRef<Spec>();
   a->_name = "a";
   a->_next = MakeRef<Spec>();
   a->_next->_count = 1;
   a->_tags.GetOrCreate()->Append("t");
   a->_owner = Nurvo::MakeMoRef(Nurvo::GetMoType<Mini::Service>(), "svc-1");
   // The copy has to reach into nested values. Were _next shared, the change to b->_next->_count
   // below would alter both objects and leave no difference to report.
   Ref<Spec> b(a->_Clone());

   Nurvo::PropertyDiffSet none;
   a->_DiffProperties(b.GetPtr(), "spec", none);
   EXPECT_TRUE(none.IsEmpty()) << "a copy has no differences";

   b->_verbose = false;                   // unset vs false
   b->_name = "b";
   b->_next->_count = 2;                  // inside a nested object
   b->_extra = Primitive<int32_t>::Factory::Create(1); // null vs set
   b->_tags.GetOrCreate()->Append("u");   // a changed array
   b->_owner = Nurvo::MakeMoRef(Nurvo::GetMoType<Mini::Service>(), "svc-2");
   b->_password = std::string("pw");

   Nurvo::PropertyDiffSet diff;
   a->_DiffProperties(b.GetPtr(), "spec", diff);
   // The order is that of the properties in the type, not that of the assignments above: verbose
   // is changed first but listed second. Nested names are joined, so the count inside _next
   // becomes "spec.next.count", while a changed array is reported as a whole.
   const std::vector<std::string> expected = {"spec.name",  "spec.verbose", "spec.next.count", "spec.extra",
                                              "spec.owner", "spec.tags",    "spec.password"};
   ASSERT_EQ(diff.modified.size(), expected.size());
   for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(diff.modified[i], expected[i]) << i;
   }
   // Even extra, which goes from null to a value, is listed as modified and not as added.
   EXPECT_TRUE(diff.added.empty());
   EXPECT_TRUE(diff.deleted.empty());

   // A nested object of another class is one changed path.
   Nurvo::PropertyDiffSet classChange;
   // A fresh copy drops the seven earlier changes, so the replaced _next is the only difference.
   b = Ref<Spec>(a->_Clone());
   b->_next = MakeRef<Mini::Extra::Note>();
   a->_DiffProperties(b.GetPtr(), "", classChange);
   ASSERT_EQ(classChange.modified.size(), 1u);
   // The dot is written even after an empty prefix, hence the leading one.
   EXPECT_EQ(classChange.modified[0], ".next");
}

TEST_F(EqualityTest, DerivedTypesCompareAndDiffTheirParentsFirst)
{
   auto a = MakeRef<Mini::Extra::Note>();
   auto b = MakeRef<Mini::Extra::Note>();
   EXPECT_TRUE(Nurvo::AreEqualAnys(a, b));
   // _text belongs to Note and _count to its parent. It is set first here but must be listed last
   // below.
   b->_text = "t";
   b->_count = 1;
   EXPECT_FALSE(Nurvo::AreEqualAnys(a, b));
   Nurvo::PropertyDiffSet diff;
   a->_DiffProperties(b.GetPtr(), "note", diff);
   ASSERT_EQ(diff.modified.size(), 2u);
   EXPECT_EQ(diff.modified[0], "note.count");
   EXPECT_EQ(diff.modified[1], "note.text");
}

// The size counts an object's own allocation once, at its most derived
// class, and what it owns; a set optional string adds its bookkeeping.
TEST_F(EqualityTest, SizeCountsOwnedMemory)
{
   static int calls;
   // The static keeps its value if the test is run repeatedly in one process, so it is reset here.
   calls = 0;
   auto roundUp = [](size_t bytes) -> size_t {
      ++calls;
      // Rounds up to a multiple of 16: 0 stays 0, 8 becomes 16, 16 stays 16 and 17 becomes 32.
      return (bytes + 15) / 16 * 16;
   };
   auto spec = MakeRef<Spec>();
   size_t bare = spec->_GetSize(roundUp);
   spec->_note = std::string();
   size_t withNote = spec->_GetSize(roundUp);
   // Setting an empty optional string adds 8 bytes, rounded up to 16, and the string's capacity,
   // rounded separately. The capacity is read from the string because it depends on the standard
   // library.
   EXPECT_EQ(withNote - bare, roundUp(8) + roundUp(spec->_note.GetValue().capacity()));
   spec->_next = MakeRef<Spec>();
   // An owned object adds its full size, counted by the same function.
   EXPECT_EQ(spec->_GetSize(roundUp), withNote + spec->_next->_GetSize(roundUp));
   auto note = MakeRef<Mini::Extra::Note>();
   // Apart from its own text, a Note is a Spec in which the allocation sizeof(Spec) is exchanged
   // for sizeof(Note). Adding both would count the shared part twice.
   EXPECT_EQ(note->_GetSize(roundUp) - roundUp(note->_text.capacity()),
             MakeRef<Spec>()->_GetSize(roundUp) - roundUp(sizeof(Spec)) + roundUp(sizeof(Mini::Extra::Note)));
   EXPECT_GT(calls, 0);
}

} // namespace
