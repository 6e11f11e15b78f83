// The generated reflection accessors of the kitchen sink, kind by kind,
// through the registry: required values, optional values, the optional
// boolean's raw byte, references, arrays, indexes outside the table and a
// type without properties.

#include "kitchensinkTestSupport.h"
#include "nurvo/keyAnyValue.h"
#include "nurvo/moRef.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using Brakvel::MakeRef;
using Brakvel::Ref;
using Brakvel::TypeMismatchException;
using Nurvo::Any;
using Nurvo::DataObject;
using Nurvo::DataObjectType;
using KitchenSink::DoType;
using KitchenSink::Make;

// Dates need their own branch because two of them count as equal here only when they name the same
// instant and also carry the same bias: a stored date that kept its time but lost a bias of 60
// must fail.
template <class T>
bool Same(const T& a, const T& b)
{
   if constexpr (std::is_same_v<T, Nurvo::DateTime>) {
      return a.IsSameInstant(b) && a.GetBias() == b.GetBias();
   } else {
      return a == b;
   }
}

// GoogleTest builds a new fixture object for each test, so each one starts with an untouched sink.
// The two Check helpers begin by asserting that untouched state and leave the property changed, so
// a name can be checked only once in a test.
class AccessorsTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      type = DoType("ks.Sink");
      ASSERT_NE(type, nullptr);
      sink = type->CreateInstance();
   }

   // A required value: set, read, peek, swap; never unset.
   template <class T>
   void CheckRequired(const char* name, T first, T second)
   {
      SCOPED_TRACE(name);
      T got{};
      type->GetProperty(sink.GetPtr(), name, &got);
      EXPECT_TRUE(Same(got, T{})) << "a required value starts zeroed";
      type->SetProperty(sink.GetPtr(), name, &first);
      type->GetProperty(sink.GetPtr(), name, &got);
      EXPECT_TRUE(Same(got, first));
      // The next line reads through this pointer as a T, so a null must end the helper here. T has
      // to be the held type itself, because Peek passes an untyped address and nothing would
      // convert a wrong width.
      ASSERT_NE(type->PeekProperty(sink.GetPtr(), name), nullptr);
      EXPECT_TRUE(Same(*static_cast<const T*>(type->PeekProperty(sink.GetPtr(), name)), first));
      EXPECT_TRUE(type->IsPropertySet(sink.GetPtr(), name));
      type->UnsetProperty(sink.GetPtr(), name);
      type->GetProperty(sink.GetPtr(), name, &got);
      EXPECT_TRUE(Same(got, first)) << "Unset leaves a required value alone";
      // Swap works in place on the caller's variable. For count the property holds 70000 and
      // swapped enters as -1; afterwards the property reads -1 and swapped holds 70000.
      T swapped = second;
      type->SwapProperty(sink.GetPtr(), name, &swapped);
      type->GetProperty(sink.GetPtr(), name, &got);
      EXPECT_TRUE(Same(got, second));
      EXPECT_TRUE(Same(swapped, first));
   }

   // An optional value other than a boolean: Unset keeps a number for Get,
   // empties a string; Swap exchanges value and set flag.
   template <class T>
   void CheckOptional(const char* name, T value, bool unsetEmpties)
   {
      SCOPED_TRACE(name);
      EXPECT_FALSE(type->IsPropertySet(sink.GetPtr(), name));
      EXPECT_EQ(type->PeekProperty(sink.GetPtr(), name), nullptr);
      type->SetProperty(sink.GetPtr(), name, &value);
      EXPECT_TRUE(type->IsPropertySet(sink.GetPtr(), name));
      ASSERT_NE(type->PeekProperty(sink.GetPtr(), name), nullptr);
      EXPECT_TRUE(Same(*static_cast<const T*>(type->PeekProperty(sink.GetPtr(), name)), value));
      type->UnsetProperty(sink.GetPtr(), name);
      EXPECT_FALSE(type->IsPropertySet(sink.GetPtr(), name));
      EXPECT_EQ(type->PeekProperty(sink.GetPtr(), name), nullptr);
      T got{};
      type->GetProperty(sink.GetPtr(), name, &got);
      // With limit the property was set to 9 and then unset: Get still yields 9, so unsetEmpties
      // is false. With note the text is dropped, Get yields the empty string and unsetEmpties is
      // true. A caller that must tell a value from a leftover has to ask IsPropertySet first.
      EXPECT_TRUE(unsetEmpties ? Same(got, T{}) : Same(got, value)) << "Get copies the stored value, set or not";
      // Unlike Set and Get, Swap on these properties works on a whole Optional, flag included. The
      // property is unset at this point and other is set, so the two flags must trade places.
      Brakvel::Optional<T> other(value);
      type->SwapProperty(sink.GetPtr(), name, &other);
      EXPECT_TRUE(type->IsPropertySet(sink.GetPtr(), name));
      EXPECT_FALSE(other.IsSet()) << "the set flag crosses too";
   }

   DataObjectType* type = nullptr;
   Ref<DataObject> sink;
};

TEST_F(AccessorsTest, RequiredValuesOfEveryKind)
{
   // T is spelled out because it is the type the accessor reads and writes through an untyped
   // pointer; left to deduction, the literals here would become character pointers.
   CheckRequired<std::string>("name", "alpha", "beta");
   CheckRequired<std::string>("typeName", "ks.Sink", "ks.Empty");
   CheckRequired<std::string>("methodName", "configure", "deploy");
   CheckRequired<std::string>("path", "spec.inner", "spec.next");
   CheckRequired<bool>("enabled", true, false);
   CheckRequired<int8_t>("tiny", -3, 7);
   CheckRequired<int16_t>("slot", -300, 12);
   // 70000 does not fit in 16 bits, and 1 shifted by 40 in the next check does not fit in 32, so
   // storage or a copy that is too narrow would change them.
   CheckRequired<int32_t>("count", 70000, -1);
   CheckRequired<int64_t>("size", int64_t(1) << 40, 5);
   CheckRequired<double>("ratio", 0.25, -8.5);
   CheckRequired<int32_t>("color", 2, 1);
   CheckRequired<Nurvo::DateTime>("created", Nurvo::DateTime(1000, 60), Nurvo::DateTime(2000, 0));
}

TEST_F(AccessorsTest, OptionalValuesOfEveryKind)
{
   // The last argument tells what Get returns after Unset: false for the properties that keep
   // their old value, binary data among them, and true for the strings, which are emptied.
   CheckOptional<int16_t>("level", 12, false);
   CheckOptional<int32_t>("limit", 9, false);
   CheckOptional<int64_t>("total", -77, false);
   CheckOptional<std::string>("note", "kept", true);
   CheckOptional<std::string>("password", "s3cret", true);
   CheckOptional<std::string>("YLMMode", "on", true);
   CheckOptional<Nurvo::DateTime>("expires", Nurvo::DateTime(55, 0), false);
   CheckOptional<Nurvo::Binary>("blob", Nurvo::Binary{1, 2, 3}, false);
   CheckOptional<int32_t>("shade", 1, false);
}

// One byte carries three states: 0 is false, 1 is true and 255 is unset. Get, Set and Swap
// therefore all take a uint8_t here, not a bool or an Optional.
TEST_F(AccessorsTest, OptionalBooleanIsARawByte)
{
   uint8_t byte = 0;
   type->GetProperty(sink.GetPtr(), "verbose", &byte);
   EXPECT_EQ(byte, 255) << "unset is 255";
   EXPECT_FALSE(type->IsPropertySet(sink.GetPtr(), "verbose"));
   EXPECT_EQ(type->PeekProperty(sink.GetPtr(), "verbose"), nullptr);

   uint8_t no = 0;
   type->SetProperty(sink.GetPtr(), "verbose", &no);
   EXPECT_TRUE(type->IsPropertySet(sink.GetPtr(), "verbose")) << "false is a value";
   ASSERT_NE(type->PeekProperty(sink.GetPtr(), "verbose"), nullptr);
   EXPECT_EQ(*static_cast<const uint8_t*>(type->PeekProperty(sink.GetPtr(), "verbose")), 0);

   uint8_t raw = 255;
   // The property gives up its 0 and takes 255, which amounts to unsetting it: the state travels
   // in the byte itself, with no flag to exchange beside it.
   type->SwapProperty(sink.GetPtr(), "verbose", &raw);
   EXPECT_EQ(raw, 0);
   EXPECT_FALSE(type->IsPropertySet(sink.GetPtr(), "verbose")) << "the swap moved 255 in";

   uint8_t yes = 1;
   type->SetProperty(sink.GetPtr(), "verbose", &yes);
   type->UnsetProperty(sink.GetPtr(), "verbose");
   type->GetProperty(sink.GetPtr(), "verbose", &byte);
   EXPECT_EQ(byte, 255);
}

// The values are given as functions so that each case builds new objects when it needs them; the
// reference count checked at the end of the loop would not hold for shared ones. An empty function
// makes the loop skip that step.
struct RefCase {
   const char* name;
   bool optional;
   std::function<Ref<Any>()> fits;      // a value of the property's class
   std::function<Ref<Any>()> derived;   // a value of a derived class, or none
   std::function<Ref<Any>()> wrong;     // a value of another class, or none
};

Ref<Any> MoRefOf(const char* type, const char* id)
{
   return Nurvo::MakeMoRef(KitchenSink::MoType(type), id);
}

TEST_F(AccessorsTest, ReferencesNarrowOnSetAndUnsetOnlyWhenOptional)
{
   // extra has no wrong value because it takes a boxed number as well as a data object. For owner,
   // a reference bound to ks.Service is accepted where one to ks.Base also fits.
   const std::vector<RefCase> cases = {
      {"inner", false, [] { return Ref<Any>(Make("ks.Sink.Inner")); }, [] { return Ref<Any>(Make("ks.extra.Note")); },
       [] { return Ref<Any>(Make("ks.Empty")); }},
      {"next", true, [] { return Ref<Any>(Make("ks.Sink")); }, [] { return Ref<Any>(Make("ks.Derived")); },
       [] { return Ref<Any>(Make("ks.Sink.Inner")); }},
      {"error", true, [] { return Ref<Any>(Make("ks.KsFault")); }, [] { return Ref<Any>(Make("ks.KsDerivedFault")); },
       [] { return Ref<Any>(Make("ks.Sink")); }},
      {"extra", true, [] { return Ref<Any>(Nurvo::Primitive<int32_t>::Factory::Create(4)); },
       [] { return Ref<Any>(Make("ks.Sink")); }, nullptr},
      {"anyValue", false, [] { return Ref<Any>(Nurvo::Primitive<std::string>::Factory::Create("x")); }, nullptr,
       nullptr},
      {"owner", false, [] { return MoRefOf("ks.Base", "b-1"); }, [] { return MoRefOf("ks.Service", "s-1"); },
       [] { return Ref<Any>(Make("ks.Sink.Inner")); }},
      {"peer", true, [] { return MoRefOf("ks.Base", "b-2"); }, nullptr,
       [] { return Ref<Any>(Nurvo::Primitive<int32_t>::Factory::Create(1)); }},
      {"kav", true, [] { return Ref<Any>(MakeRef<Nurvo::KeyAnyValue>("k", nullptr)); }, nullptr,
       [] { return Ref<Any>(Make("ks.Sink")); }},
   };
   for (const RefCase& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case works on its own new object, since the checks just below need the property
      // unset; a required reference starts out null as well.
      Ref<DataObject> obj = type->CreateInstance();
      EXPECT_FALSE(type->IsPropertySet(obj.GetPtr(), c.name));
      EXPECT_EQ(type->PeekProperty(obj.GetPtr(), c.name), nullptr);

      Ref<Any> value = c.fits();
      type->SetProperty(obj.GetPtr(), c.name, value.GetPtr());
      EXPECT_TRUE(type->IsPropertySet(obj.GetPtr(), c.name));
      EXPECT_EQ(type->PeekProperty(obj.GetPtr(), c.name), static_cast<const void*>(value.GetPtr()));
      Ref<Any> got;
      type->GetProperty(obj.GetPtr(), c.name, &got);
      EXPECT_EQ(got.GetPtr(), value.GetPtr()) << "Get hands out the held object itself";
      // got shares ownership of value; if it were kept, the final count would be 2 instead of 1.
      got = nullptr;

      if (c.wrong) {
         Ref<Any> wrong = c.wrong();
         EXPECT_THROW(type->SetProperty(obj.GetPtr(), c.name, wrong.GetPtr()), TypeMismatchException);
         EXPECT_EQ(type->PeekProperty(obj.GetPtr(), c.name), static_cast<const void*>(value.GetPtr()))
            << "a refused value changes nothing";
      }
      if (c.derived) {
         Ref<Any> derived = c.derived();
         // Setting the derived object releases value. The last line of this block puts value back,
         // because the steps after it count on value being the object held.
         type->SetProperty(obj.GetPtr(), c.name, derived.GetPtr());
         EXPECT_EQ(type->PeekProperty(obj.GetPtr(), c.name), static_cast<const void*>(derived.GetPtr()));
         type->SetProperty(obj.GetPtr(), c.name, value.GetPtr());
      }

      type->UnsetProperty(obj.GetPtr(), c.name);
      EXPECT_EQ(type->IsPropertySet(obj.GetPtr(), c.name), !c.optional)
         << "Unset releases an optional reference and leaves a required one";

      // Null reaches what Unset does not: a required reference. After it, value is the only holder
      // in either case, which gives the count of 1.
      type->SetProperty(obj.GetPtr(), c.name, nullptr);
      EXPECT_FALSE(type->IsPropertySet(obj.GetPtr(), c.name)) << "null is how a reference is unset";
      EXPECT_EQ(value->GetRefCount(), 1) << "the object let go of its count";
   }
}

TEST_F(AccessorsTest, SwapOfAReferenceMovesPointersWithoutCounting)
{
   const Nurvo::DataTypeInfo* record = type->GetDataTypeInfo();
   int index = type->FindProperty("extra");
   ASSERT_GE(index, 0);
   Ref<Any> held = Nurvo::Primitive<int32_t>::Factory::Create(1);
   Ref<Any> mine = Nurvo::Primitive<int32_t>::Factory::Create(2);
   record->set(sink.GetPtr(), index, held.GetPtr());
   EXPECT_EQ(held->GetRefCount(), 2);
   // Swap only exchanges the two pointers. Before it, held and the property share object 1 and
   // mine alone holds object 2; after it, held and mine share object 1 and the property alone
   // holds object 2. The counts stay 2 and 1 although the owners changed.
   record->swap(sink.GetPtr(), index, &mine);
   EXPECT_EQ(mine.GetPtr(), held.GetPtr());
   EXPECT_EQ(held->GetRefCount(), 2) << "the object's count moved to the caller's reference";
   auto* now = static_cast<const Nurvo::Primitive<int32_t>*>(record->peek(sink.GetPtr(), index));
   EXPECT_EQ(now->GetValue(), 2);
   EXPECT_EQ(now->GetRefCount(), 1) << "and the caller's count to the object";
}

struct ArrayCase {
   const char* name;
   bool optional;
   std::function<Ref<Any>()> filled;  // a non-empty array of the member's class
   std::function<Ref<Any>()> wrong;   // an array of another class
};

template <class A, class T>
Ref<Any> ArrayOf(T value)
{
   auto array = MakeRef<A>();
   array->Append(std::move(value));
   return Ref<Any>(array);
}

TEST_F(AccessorsTest, ArraysAreUnsetWhenEmptyAndMadeOnFirstGet)
{
   using Nurvo::Array;
   using Nurvo::DataArray;
   // The wrong arrays show that the class of the array itself has to match. A 32-bit array is
   // refused for shorts and for colors, and an array of managed references is refused for values,
   // even though each element could be held as Any.
   const std::vector<ArrayCase> cases = {
      {"children", true,
       [] {
          Ref<Nurvo::DataArrayBase> made(
             static_cast<Nurvo::DataArrayBase*>(DoType("ks.Sink.Inner")->CreateArrayInstance()));
          made->AppendAny(Make("ks.Sink.Inner").GetPtr());
          return Ref<Any>(made);
       },
       [] { return ArrayOf<Array<std::string>>(std::string("x")); }},
      {"tags", false, [] { return ArrayOf<Array<std::string>>(std::string("a")); },
       [] { return ArrayOf<Array<int32_t>>(1); }},
      {"shorts", false, [] { return ArrayOf<Array<int16_t>>(int16_t(3)); }, [] { return ArrayOf<Array<int32_t>>(3); }},
      {"counts", true, [] { return ArrayOf<Array<int32_t>>(4); }, [] { return ArrayOf<Array<int64_t>>(int64_t(4)); }},
      {"longs", true, [] { return ArrayOf<Array<int64_t>>(int64_t(5)); }, [] { return ArrayOf<Array<int32_t>>(5); }},
      {"colors", true,
       [] {
          // The enumeration's own array class, made by its conversion.
          auto* color = static_cast<Nurvo::EnumType*>(Nurvo::FindType("ks.Sink.Color"));
          auto strings = MakeRef<Array<std::string>>();
          strings->Append("blue");
          return Ref<Any>(color->GetFuncs().stringArrayToEnumArray(strings.GetPtr(), *color));
       },
       [] { return ArrayOf<Array<int32_t>>(2); }},
      {"members", true, [] { return ArrayOf<DataArray<Nurvo::MoRef>>(Nurvo::MakeMoRef(KitchenSink::MoType("ks.Base"), "b")); },
       [] { return ArrayOf<Array<std::string>>(std::string("b")); }},
      {"values", true, [] { return ArrayOf<DataArray<Any>>(Ref<Any>(Make("ks.Empty"))); },
       [] { return ArrayOf<DataArray<Nurvo::MoRef>>(Nurvo::MakeMoRef(KitchenSink::MoType("ks.Base"), "b")); }},
   };
   for (const ArrayCase& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<DataObject> obj = type->CreateInstance();
      EXPECT_FALSE(type->IsPropertySet(obj.GetPtr(), c.name));
      Ref<Any> first;
      // The first read has a side effect: it puts an empty array into the object. What a caller
      // appends to the returned array therefore lands in the property.
      type->GetProperty(obj.GetPtr(), c.name, &first);
      ASSERT_NE(first.GetPtr(), nullptr) << "Get makes an empty array";
      Ref<Any> second;
      type->GetProperty(obj.GetPtr(), c.name, &second);
      EXPECT_EQ(first.GetPtr(), second.GetPtr()) << "and leaves it installed";
      EXPECT_FALSE(type->IsPropertySet(obj.GetPtr(), c.name)) << "an empty array is unset";
      EXPECT_EQ(type->PeekProperty(obj.GetPtr(), c.name), nullptr);

      Ref<Any> filled = c.filled();
      type->SetProperty(obj.GetPtr(), c.name, filled.GetPtr());
      EXPECT_TRUE(type->IsPropertySet(obj.GetPtr(), c.name));
      EXPECT_EQ(type->PeekProperty(obj.GetPtr(), c.name), static_cast<const void*>(filled.GetPtr()));

      Ref<Any> wrong = c.wrong();
      EXPECT_THROW(type->SetProperty(obj.GetPtr(), c.name, wrong.GetPtr()), TypeMismatchException);
      EXPECT_EQ(type->PeekProperty(obj.GetPtr(), c.name), static_cast<const void*>(filled.GetPtr()));

      // Unset installs a fresh empty array, required or optional.
      type->UnsetProperty(obj.GetPtr(), c.name);
      EXPECT_FALSE(type->IsPropertySet(obj.GetPtr(), c.name));
      Ref<Any> afterUnset;
      type->GetProperty(obj.GetPtr(), c.name, &afterUnset);
      // filled is still owned by the test, so its address cannot be reused, and different pointers
      // do mean a different array.
      EXPECT_NE(afterUnset.GetPtr(), filled.GetPtr());
      EXPECT_TRUE(static_cast<Nurvo::ArrayBase*>(afterUnset.GetPtr())->IsEmpty());
      EXPECT_EQ(filled->GetRefCount(), 1) << "the replaced array was released";

      type->SetProperty(obj.GetPtr(), c.name, filled.GetPtr());
      type->SetProperty(obj.GetPtr(), c.name, nullptr);
      EXPECT_FALSE(type->IsPropertySet(obj.GetPtr(), c.name)) << "Set with null removes the array";
      Ref<Any> fresh;
      type->GetProperty(obj.GetPtr(), c.name, &fresh);
      EXPECT_NE(fresh.GetPtr(), nullptr);
      EXPECT_NE(fresh.GetPtr(), filled.GetPtr());
   }
}

TEST_F(AccessorsTest, IndexesOutsideTheTableChangeNothing)
{
   for (const char* name : {"ks.Sink", "ks.Empty", "ks.Derived"}) {
      SCOPED_TRACE(name);
      DataObjectType* t = DoType(name);
      const Nurvo::DataTypeInfo* record = t->GetDataTypeInfo();
      Ref<DataObject> obj = t->CreateInstance();
      Ref<DataObject> copy(static_cast<DataObject*>(obj->_Clone()));
      // The record's accessors cover only the type's own properties, so own is the first index
      // past the table, even for a derived type that inherits more. For a type with no properties
      // of its own the indexes tried are -1, 0 and 5.
      int own = static_cast<int>(t->GetOwnProperties().size());
      for (int index : {-1, own, own + 5}) {
         // One string serves for every property type. That works only because each call must
         // return before it touches the buffer.
         std::string buffer = "untouched";
         record->get(obj.GetPtr(), index, &buffer);
         record->set(obj.GetPtr(), index, &buffer);
         record->swap(obj.GetPtr(), index, &buffer);
         record->unset(obj.GetPtr(), index);
         EXPECT_EQ(buffer, "untouched");
         EXPECT_EQ(record->peek(obj.GetPtr(), index), nullptr);
         // Out of range, isset answers true while peek answers null, so a true from the record
         // does not promise a value to read.
         EXPECT_TRUE(record->isset(obj.GetPtr(), index));
      }
      EXPECT_TRUE(obj->_IsEqual(copy.GetPtr(), false));
   }
}

TEST_F(AccessorsTest, FactoriesMakeInstancesAndArraysOfTheClass)
{
   for (const char* name : {"ks.Sink", "ks.Sink.Inner", "ks.Empty", "ks.Derived", "ks.KsFault",
                            "ks.KsSecurityFault", "ks.KsDerivedFault", "ks.extra.Note"}) {
      SCOPED_TRACE(name);
      DataObjectType* t = DoType(name);
      const Nurvo::DataTypeInfo* record = t->GetDataTypeInfo();
      // The factory's object has no holder yet; wrapping it in a Ref is what gives it the count of
      // 1.
      Ref<DataObject> obj(record->factory());
      EXPECT_EQ(obj->GetRefCount(), 1) << "the caller takes the first count";
      EXPECT_EQ(obj->_GetDataType(), t);
      Ref<Nurvo::DataArrayBase> array(record->arrayFactory());
      EXPECT_TRUE(array->IsEmpty());
      EXPECT_EQ(array->GetElementType(), t);
   }
}

} // namespace
