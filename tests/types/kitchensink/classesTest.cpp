// The generated data-object and fault classes of the kitchen sink, reached
// through the registry: deep copies, equality with one-sided loose
// matching, difference paths in order, memory accounting, and the fault
// classes' exceptions.

#include "kitchensink/ks/types.h"
#include "kitchensinkTestSupport.h"
#include "nurvo/moRef.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Brakvel::MakeRef;
using Brakvel::Ref;
using Nurvo::Any;
using Nurvo::DataObject;
using Nurvo::DataObjectType;
using KitchenSink::DoType;
using KitchenSink::Make;

// SetProperty receives the address of the by-value parameter, so T has to be exactly the type the
// property is stored as. Callers therefore spell T out: a literal such as "alpha" would otherwise
// deduce const char*, and an optional boolean goes in as uint8_t where a required one goes in as
// bool.
template <class T>
void Set(DataObject* obj, const char* name, T value)
{
   obj->_GetDataType()->SetProperty(obj, name, &value);
}

// Objects are handed over as the pointer itself, not as the address of one as Set does. Several
// callers pass the pointer of a temporary Ref, which lets go at the end of the statement, so the
// value lives on only through the reference the receiving object takes.
void SetRef(DataObject* obj, const char* name, Any* value)
{
   obj->_GetDataType()->SetProperty(obj, name, value);
}

// The downcast is unchecked and relies on a clone having the class of its source, which
// CloneIsDeepEqualAndIndependent verifies.
Ref<DataObject> Clone(const DataObject* obj)
{
   return Ref<DataObject>(static_cast<DataObject*>(obj->_Clone()));
}

// Returns the modified paths in the order they were recorded, each prefixed with ppath, so callers
// can compare order as well as content. Added and deleted paths must stay empty for every pair
// compared here; a violation fails the test but still returns the list. b may be null, a may not.
std::vector<std::string> Modified(const DataObject* a, const DataObject* b, const char* ppath = "spec")
{
   Nurvo::PropertyDiffSet diff;
   a->_DiffProperties(b, ppath, diff);
   EXPECT_TRUE(diff.added.empty());
   EXPECT_TRUE(diff.deleted.empty());
   return std::vector<std::string>(diff.modified.begin(), diff.modified.end());
}

// A sink with a value in every kind of property.
Ref<DataObject> Populated()
{
   Ref<DataObject> sink = Make("ks.Sink");
   DataObject* s = sink.GetPtr();
   Set<std::string>(s, "name", "alpha");
   Set<std::string>(s, "path", "a.b");
   Set<bool>(s, "enabled", true);
   Set<int32_t>(s, "count", 3);
   Set<int32_t>(s, "color", 2);
   Set<Nurvo::DateTime>(s, "created", Nurvo::DateTime(100, 30));
   // Zero is a set value here: an optional boolean that is false differs from one that is unset.
   Set<uint8_t>(s, "verbose", 0);
   Set<int32_t>(s, "limit", 8);
   Set<std::string>(s, "note", "n");
   Set<Nurvo::Binary>(s, "blob", Nurvo::Binary{9, 8});
   Ref<DataObject> inner = Make("ks.Sink.Inner");
   Set<std::string>(inner.GetPtr(), "label", "in");
   SetRef(s, "inner", inner.GetPtr());
   SetRef(s, "next", Make("ks.Derived").GetPtr());
   SetRef(s, "owner", Nurvo::MakeMoRef(KitchenSink::MoType("ks.Base"), "b-1").GetPtr());
   auto tags = MakeRef<Nurvo::Array<std::string>>();
   tags->Append("t");
   SetRef(s, "tags", tags.GetPtr());
   // The element type creates its own array, so the array is typed for ks.Sink.Inner although it
   // is handled through the untyped base.
   Ref<Nurvo::DataArrayBase> children(static_cast<Nurvo::DataArrayBase*>(DoType("ks.Sink.Inner")->CreateArrayInstance()));
   children->AppendAny(Make("ks.Sink.Inner").GetPtr());
   SetRef(s, "children", children.GetPtr());
   return sink;
}

TEST(ClassesTest, CloneIsDeepEqualAndIndependent)
{
   Ref<DataObject> source = Populated();
   Ref<DataObject> copy = Clone(source.GetPtr());
   EXPECT_EQ(copy->_GetDataType(), source->_GetDataType());
   EXPECT_TRUE(copy->_IsEqual(source.GetPtr(), false));
   EXPECT_TRUE(Modified(source.GetPtr(), copy.GetPtr()).empty());

   DataObjectType* type = DoType("ks.Sink");
   Ref<Any> sourceInner;
   Ref<Any> copyInner;
   type->GetProperty(source.GetPtr(), "inner", &sourceInner);
   type->GetProperty(copy.GetPtr(), "inner", &copyInner);
   EXPECT_NE(sourceInner.GetPtr(), copyInner.GetPtr()) << "nested values are copied";
   // Changing only the copy's nested object tests independence from both sides: the source must
   // still read "in", and the difference must name the nested property instead of stopping at
   // spec.inner.
   Set<std::string>(static_cast<DataObject*>(copyInner.GetPtr()), "label", "changed");
   std::string label;
   DoType("ks.Sink.Inner")->GetProperty(static_cast<DataObject*>(sourceInner.GetPtr()), "label", &label);
   EXPECT_EQ(label, "in");
   EXPECT_EQ(Modified(source.GetPtr(), copy.GetPtr()), std::vector<std::string>{"spec.inner.label"});

   Ref<Any> sourceTags;
   Ref<Any> copyTags;
   type->GetProperty(source.GetPtr(), "tags", &sourceTags);
   type->GetProperty(copy.GetPtr(), "tags", &copyTags);
   EXPECT_NE(sourceTags.GetPtr(), copyTags.GetPtr()) << "arrays are copied";

   // An empty array is copied as an empty array, an absent one stays absent.
   Ref<DataObject> empty = Make("ks.Sink");
   Ref<Any> made;
   // Reading an array property that is absent creates the array in the object, so this call is
   // what turns absent into empty before the clone is taken.
   type->GetProperty(empty.GetPtr(), "longs", &made);
   Ref<DataObject> emptyCopy = Clone(empty.GetPtr());
   // The clone must not share the array that the read above put into the source.
   EXPECT_NE(type->GetDataTypeInfo()->peek(emptyCopy.GetPtr(), type->FindProperty("longs")), made.GetPtr());
   EXPECT_TRUE(emptyCopy->_IsEqual(empty.GetPtr(), false));
}

TEST(ClassesTest, EqualityIsFalseForNullAndOtherClasses)
{
   Ref<DataObject> sink = Make("ks.Sink");
   EXPECT_FALSE(sink->_IsEqual(nullptr, false));
   EXPECT_FALSE(sink->_IsEqual(Make("ks.Derived").GetPtr(), false)) << "a derived class is another class";
   EXPECT_FALSE(Make("ks.Derived")->_IsEqual(sink.GetPtr(), true));
   // The argument may be any value, not just a data object; a boxed integer compares unequal even
   // with loose matching.
   EXPECT_FALSE(sink->_IsEqual(Nurvo::Primitive<int32_t>::Factory::Create(1).GetPtr(), true));
   EXPECT_TRUE(Make("ks.Empty")->_IsEqual(Make("ks.Empty").GetPtr(), false));
   EXPECT_FALSE(Make("ks.Empty")->_IsEqual(Make("ks.Sink.Inner").GetPtr(), false));
}

// The loose flag forgives an optional property only when it is unset in the argument. Swapping
// receiver and argument therefore changes the result, and loose equality is not symmetric.
TEST(ClassesTest, LooseMatchingIsOneSided)
{
   struct Case {
      const char* what;
      std::function<void(DataObject*)> setOnlyInThis;
   };
   // Most of these values are false, zero or empty on purpose, to show that being set is what
   // counts and not the value held.
   const std::vector<Case> cases = {
      {"optional boolean false", [](DataObject* o) { Set<uint8_t>(o, "verbose", 0); }},
      {"optional int", [](DataObject* o) { Set<int32_t>(o, "limit", 4); }},
      {"optional string", [](DataObject* o) { Set<std::string>(o, "note", ""); }},
      {"optional date", [](DataObject* o) { Set<Nurvo::DateTime>(o, "expires", Nurvo::DateTime(1, 0)); }},
      {"optional binary", [](DataObject* o) { Set<Nurvo::Binary>(o, "blob", Nurvo::Binary{}); }},
      {"optional enumeration", [](DataObject* o) { Set<int32_t>(o, "shade", 0); }},
      {"optional reference", [](DataObject* o) { SetRef(o, "next", Make("ks.Sink").GetPtr()); }},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      Ref<DataObject> set = Make("ks.Sink");
      Ref<DataObject> unset = Make("ks.Sink");
      c.setOnlyInThis(set.GetPtr());
      EXPECT_FALSE(set->_IsEqual(unset.GetPtr(), false));
      EXPECT_TRUE(set->_IsEqual(unset.GetPtr(), true)) << "unset in the other object matches";
      EXPECT_FALSE(unset->_IsEqual(set.GetPtr(), true)) << "unset here does not";
      // Differences have no loose mode, so the one property set on one side is still reported.
      EXPECT_EQ(Modified(set.GetPtr(), unset.GetPtr()).size(), 1u);
   }
}

TEST(ClassesTest, RequiredValuesCompareStrictly)
{
   Ref<DataObject> a = Make("ks.Sink");
   Ref<DataObject> b = Make("ks.Sink");
   // Both hold the instant 5000 and differ only in the bias, 60 against -120, which equality
   // ignores.
   Set<Nurvo::DateTime>(a.GetPtr(), "created", Nurvo::DateTime(5000, 60));
   Set<Nurvo::DateTime>(b.GetPtr(), "created", Nurvo::DateTime(5000, -120));
   EXPECT_TRUE(a->_IsEqual(b.GetPtr(), false)) << "the same instant with another bias";
   Set<std::string>(a.GetPtr(), "path", "x.y");
   Set<std::string>(b.GetPtr(), "path", "x.y");
   EXPECT_TRUE(a->_IsEqual(b.GetPtr(), false));
   // The other object still has its initial zero, so this is 0 against 1, and both sides always
   // hold a value.
   Set<int8_t>(b.GetPtr(), "tiny", 1);
   EXPECT_FALSE(a->_IsEqual(b.GetPtr(), true)) << "loose matching does not apply to required values";
   EXPECT_TRUE(Make("ks.Sink")->_IsEqual(Make("ks.Sink").GetPtr(), false)) << "required values start zeroed";
}

TEST(ClassesTest, DifferencesAreListedBaseFirstInTableOrder)
{
   Ref<DataObject> a = Make("ks.Derived");
   Ref<DataObject> b = Make("ks.Derived");
   // The properties are set in a scrambled order so that the expected list can come only from the
   // property tables: extraName is set first but reported last, because it belongs to the derived
   // class.
   Set<std::string>(b.GetPtr(), "extraName", "e");
   Set<std::string>(b.GetPtr(), "name", "n");
   Set<uint8_t>(b.GetPtr(), "verbose", 0);
   Set<std::string>(b.GetPtr(), "YLMMode", "m");
   Set<std::string>(b.GetPtr(), "token", "t");
   EXPECT_EQ(Modified(a.GetPtr(), b.GetPtr()),
             (std::vector<std::string>{"spec.name", "spec.verbose", "spec.token", "spec.YLMMode", "spec.extraName"}));
   EXPECT_TRUE(Modified(a.GetPtr(), Clone(a.GetPtr()).GetPtr()).empty());
   EXPECT_TRUE(Modified(Make("ks.Empty").GetPtr(), Make("ks.Empty").GetPtr()).empty());
}

// When the classes differ or the other object is null, no properties are compared and the path
// passed in is reported as a single modification.
TEST(ClassesTest, DifferenceOfAnotherClassIsThePathItself)
{
   EXPECT_EQ(Modified(Make("ks.Sink").GetPtr(), Make("ks.Derived").GetPtr()), std::vector<std::string>{"spec"});
   EXPECT_EQ(Modified(Make("ks.Derived").GetPtr(), Make("ks.Sink").GetPtr()), std::vector<std::string>{"spec"})
      << "recorded once, not once per level of the class chain";
   EXPECT_EQ(Modified(Make("ks.Empty").GetPtr(), Make("ks.Sink.Inner").GetPtr()), std::vector<std::string>{"spec"});
   EXPECT_EQ(Modified(Make("ks.Sink").GetPtr(), nullptr), std::vector<std::string>{"spec"});
}

// Rounds every allocation up to 16 bytes, so that counting a part twice or
// forgetting one shows.
size_t RoundUp(size_t bytes)
{
   // For example, 1 and 16 both give 16, 17 gives 32, and 0 stays 0.
   return (bytes + 15) / 16 * 16;
}

TEST(ClassesTest, SizeCountsEachOwnedPartOnce)
{
   Ref<DataObject> sink = Make("ks.Sink");
   size_t empty = sink->_GetSize(&RoundUp);
   EXPECT_GE(empty, RoundUp(sizeof(Nurvo::DynamicData)));

   Set<std::string>(sink.GetPtr(), "note", "");
   size_t withNote = sink->_GetSize(&RoundUp);
   // With an empty-string capacity of 15, for instance, the growth is 16 + 16 = 32 bytes. The
   // capacity is queried because it depends on the standard library.
   EXPECT_EQ(withNote - empty, RoundUp(8) + RoundUp(std::string().capacity()))
      << "a set optional string adds eight bytes and its buffer";

   Ref<DataObject> other = Make("ks.Sink");
   size_t before = other->_GetSize(&RoundUp);
   // At 200 characters a counted buffer could not go unnoticed, so an unchanged total shows that
   // these two are left out.
   Set<std::string>(other.GetPtr(), "typeName", std::string(200, 't'));
   Set<std::string>(other.GetPtr(), "methodName", std::string(200, 'm'));
   EXPECT_EQ(other->_GetSize(&RoundUp), before) << "TypeName and MethodName add nothing";
   Set<std::string>(other.GetPtr(), "path", std::string(200, 'p'));
   // The capacity is read from the string stored in the object, since a copy of the same text may
   // have a different one.
   auto* path = static_cast<const std::string*>(DoType("ks.Sink")->PeekProperty(other.GetPtr(), "path"));
   // The buffer replaces the one already counted for the empty path, hence the subtraction. A
   // capacity of 200 would count as 208.
   EXPECT_EQ(other->_GetSize(&RoundUp), before - RoundUp(std::string().capacity()) + RoundUp(path->capacity()))
      << "a property path counts its buffer";

   Ref<DataObject> inner = Make("ks.Sink.Inner");
   size_t innerSize = inner->_GetSize(&RoundUp);
   size_t plain = Make("ks.Sink")->_GetSize(&RoundUp);
   Ref<DataObject> holder = Make("ks.Sink");
   SetRef(holder.GetPtr(), "inner", inner.GetPtr());
   // The sum is exact because the slot for the reference is already part of the plain size.
   EXPECT_EQ(holder->_GetSize(&RoundUp), plain + innerSize) << "a nested value adds its own size";

   // A derived object is counted once, at the size of its own class.
   Ref<DataObject> derived = Make("ks.Derived");
   // The upper bound leaves limited room for the derived class's own members, including 3 * 64 =
   // 192 bytes; the lower bound shows that they are counted at all.
   EXPECT_LT(derived->_GetSize(&RoundUp), plain + RoundUp(sizeof(Nurvo::DynamicData)) + 3 * RoundUp(64));
   EXPECT_GT(derived->_GetSize(&RoundUp), plain);
}

TEST(ClassesTest, ThreadsRacingToMakeAnArrayShareOne)
{
   DataObjectType* type = DoType("ks.Sink");
   for (int round = 0; round < 50; ++round) {
      // Each round needs a fresh object, because the array is created only on the first read.
      Ref<DataObject> sink = type->CreateInstance();
      Ref<Any> first;
      Ref<Any> second;
      std::thread a([&] { type->GetProperty(sink.GetPtr(), "children", &first); });
      std::thread b([&] { type->GetProperty(sink.GetPtr(), "children", &second); });
      a.join();
      b.join();
      // This has to stop the test, since the reference count below is read through the pointer.
      ASSERT_NE(first.GetPtr(), nullptr);
      EXPECT_EQ(first.GetPtr(), second.GetPtr());
      EXPECT_EQ(first->GetRefCount(), 3) << "the object's count and the two callers'";
   }
}

TEST(ClassesTest, FaultsThrowTheirOwnExceptionCaughtByTheirBases)
{
   struct Case {
      const char* type;
      // Returns true only if the exception is caught as the base type and carries the very fault
      // that was thrown, not a copy. An exception of an unrelated type escapes the function and
      // fails the test.
      std::function<bool(Nurvo::MethodFault*)> caughtAsBase;
   };
   const std::vector<Case> cases = {
      {"ks.KsFault",
       [](Nurvo::MethodFault* f) {
          try {
             f->Throw();
          } catch (const Nurvo::MethodFault::Exception& e) {
             return e.GetFault().GetPtr() == f;
          }
          return false;
       }},
      {"ks.KsDerivedFault",
       [](Nurvo::MethodFault* f) {
          try {
             f->Throw();
          } catch (const Ks::KsFault::Exception& e) {
             return e.GetFault().GetPtr() == f;
          }
          return false;
       }},
      {"ks.KsSecurityFault",
       [](Nurvo::MethodFault* f) {
          try {
             f->Throw();
          } catch (const Nurvo::Fault::SecurityError::Exception& e) {
             return e.GetFault().GetPtr() == f;
          }
          return false;
       }},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.type);
      // The new Ref takes its reference before the temporary from Make is released at the end of
      // the statement. A type that is not a fault gives null, which the assertion below catches.
      Ref<Nurvo::MethodFault> fault(dynamic_cast<Nurvo::MethodFault*>(Make(c.type).GetPtr()));
      ASSERT_NE(fault.GetPtr(), nullptr);
      EXPECT_TRUE(c.caughtAsBase(fault.GetPtr()));
      // CreateException builds the exception without throwing it and leaves ownership with the
      // caller, as does Clone below.
      std::unique_ptr<Nurvo::MethodFault::Exception> made(fault->CreateException());
      EXPECT_EQ(made->GetFault().GetPtr(), fault.GetPtr());
      EXPECT_NE(std::string(made->what()).find(c.type), std::string::npos) << made->what();
      std::unique_ptr<Brakvel::Exception> copy(made->Clone());
      // Clone returns the general exception base, so the cast back depends on the copy keeping its
      // fault exception class.
      EXPECT_THROW(static_cast<Nurvo::MethodFault::Exception*>(copy.get())->Throw(), Nurvo::MethodFault::Exception);
      EXPECT_TRUE(fault->_IsEqual(Clone(fault.GetPtr()).GetPtr(), false));
   }
   // A derived fault's exception is not caught as its sibling's.
   Ref<Nurvo::MethodFault> derived(dynamic_cast<Nurvo::MethodFault*>(Make("ks.KsDerivedFault").GetPtr()));
   EXPECT_THROW(derived->Throw(), Ks::KsDerivedFault::Exception);
   bool security = false;
   // The narrower handler must come first: MethodFault::Exception also catches security errors, so
   // in the reverse order the flag could never be set.
   try {
      derived->Throw();
   } catch (const Nurvo::Fault::SecurityError::Exception&) {
      security = true;
   } catch (const Nurvo::MethodFault::Exception&) {
   }
   EXPECT_FALSE(security);
}

TEST(ClassesTest, FaultPropertiesTakePartInEqualityAndDifference)
{
   Ref<DataObject> a = Make("ks.KsDerivedFault");
   Ref<DataObject> b = Make("ks.KsDerivedFault");
   Set<std::string>(b.GetPtr(), "reason", "disk");
   EXPECT_FALSE(a->_IsEqual(b.GetPtr(), false));
   // The prefix is whatever the caller passes, here "fault" in place of the default "spec".
   EXPECT_EQ(Modified(a.GetPtr(), b.GetPtr(), "fault"), std::vector<std::string>{"fault.reason"});
}

} // namespace
