// The hand-written module through the registry: its types resolve by both
// names, its enumeration converts, and the checked reflection reads and
// writes every kind of property the way the records' accessors define.

#include "miniModule.h"
#include "nurvo/keyAnyValue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Brakvel::MakeRef;
using Brakvel::Ref;
using Nurvo::Any;
using Nurvo::Array;
using Nurvo::DataArray;
using Nurvo::DataObjectType;
using Nurvo::Primitive;
using Mini::Spec;

using InvalidArgument = Nurvo::Fault::InvalidArgument::Exception;

// Gives each test a fresh Spec, so values set in one test do not reach the next. The type comes
// from the process-wide registry and is shared between the tests.
class MiniModuleTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The type lists must have run before GetDoType can return the registered type. Calling this
      // again for each test is harmless, because a list that has run is not run again.
      Nurvo::InitializeStaticTypes();
      type = Nurvo::GetDoType<Spec>();
      ASSERT_NE(type, nullptr);
      spec = MakeRef<Spec>();
   }

   DataObjectType* type = nullptr;
   Ref<Spec> spec;
};

TEST_F(MiniModuleTest, RegistersAndResolvesByBothNames)
{
   struct Case {
      const char* idlName;
      const char* wsdlName;
      Nurvo::Type* expected;
   };
   const std::vector<Case> cases = {
      {"mini.Spec", "MiniSpec", Nurvo::GetDoType<Spec>()},
      {"mini.Spec.Color", "MiniSpecColor", Nurvo::GetEnumType<Spec::Color>()},
      {"mini.Base", "MiniBase", Nurvo::GetMoType<Mini::Base>()},
      {"mini.Service", "MiniService", Nurvo::GetMoType<Mini::Service>()},
      {"mini.Agent", "MiniAgent", Nurvo::GetMoType<Mini::Agent>()},
      {"mini.extra.Note", "MiniExtraNote", Nurvo::GetDoType<Mini::Extra::Note>()},
   };
   // Both lookups must return the very same object. The wire name is looked up together with its
   // namespace, mini1, while the registered name stands alone.
   for (const Case& c : cases) {
      ASSERT_NE(c.expected, nullptr) << c.idlName;
      EXPECT_EQ(Nurvo::FindType(c.idlName), c.expected) << c.idlName;
      EXPECT_EQ(Nurvo::FindTypeByWsdlName("mini1", c.wsdlName), c.expected) << c.wsdlName;
   }
   // Objects name their registered types.
   EXPECT_EQ(spec->_GetType(), type);
   EXPECT_EQ(MakeRef<Mini::Extra::Note>()->_GetDataType(), Nurvo::GetDoType<Mini::Extra::Note>());
   EXPECT_TRUE(Nurvo::IsExactly<Spec>(*spec));
   // Note derives from Spec, yet the answer is false: IsExactly asks for the class itself, not for
   // a subclass.
   EXPECT_FALSE(Nurvo::IsExactly<Spec>(*MakeRef<Mini::Extra::Note>()));
   // The factories make instances and arrays of the class.
   EXPECT_NE(dynamic_cast<Spec*>(type->CreateInstance().GetPtr()), nullptr);
   EXPECT_EQ(type->GetArrayClass(), &typeid(DataArray<Spec>));
}

TEST_F(MiniModuleTest, EnumerationConvertsWithinItsValues)
{
   Nurvo::EnumType* color = Nurvo::GetEnumType<Spec::Color>();
   // The count bounds the valid numbers: with 3 values they run from 0 to 2, so 3 and -1 are
   // refused below, and GetValues()[1] may be read.
   ASSERT_EQ(color->GetValueCount(), 3);
   EXPECT_STREQ(color->IntToString(1), "green");
   EXPECT_EQ(color->StringToInt("blue"), 2);
   EXPECT_THROW(color->IntToString(3), InvalidArgument);
   EXPECT_THROW(color->IntToString(-1), InvalidArgument);
   EXPECT_THROW(color->StringToInt("Blue"), InvalidArgument) << "case counts";
   EXPECT_STREQ(Spec::COLOR_GREEN, color->GetValues()[1]);

   const Nurvo::EnumFuncs& funcs = color->GetFuncs();
   // The function returns an object nobody owns yet. Wrapping it in a Ref raises the count to 1
   // and frees the object when the Ref goes out of scope.
   Ref<Any> box(funcs.intToEnum(2));
   EXPECT_EQ(box->GetRefCount(), 1) << "made with count 0";
   EXPECT_EQ(funcs.enumToInt(box.GetPtr()), 2);
   // IntToEnum does not look at the value list.
   Ref<Any> seven(funcs.intToEnum(7));
   EXPECT_EQ(static_cast<Primitive<Spec::Color>*>(seven.GetPtr())->GetValue(), 7);
   // Null and a box of another type fail differently: a missing argument is InvalidArgument, and a
   // boxed int32_t is a type mismatch.
   EXPECT_THROW(funcs.enumToInt(nullptr), InvalidArgument);
   EXPECT_THROW(funcs.enumToInt(Primitive<int32_t>::Factory::Create(1).GetPtr()), Brakvel::TypeMismatchException);

   auto values = MakeRef<Array<Spec::Color>>();
   values->Append(Spec::blue);
   values->Append(Spec::red);
   Ref<Array<std::string>> strings;
   // The result comes back through the last argument, with the names in the order of the values.
   funcs.enumArrayToStringArray(values.GetPtr(), *color, strings);
   ASSERT_EQ(strings->GetLength(), 2u);
   EXPECT_EQ(strings->GetAt(0), "blue");
   EXPECT_EQ(strings->GetAt(1), "red");
   // The value 9 has no name, so the whole conversion fails, although blue and red before it could
   // be converted. Holding the earlier array in a second Ref lets the test see that the output was
   // not replaced.
   values->Append(static_cast<Spec::Color>(9));
   Ref<Array<std::string>> before = strings;
   EXPECT_THROW(funcs.enumArrayToStringArray(values.GetPtr(), *color, strings), InvalidArgument);
   EXPECT_EQ(strings, before) << "the output keeps what it held";
   EXPECT_THROW(funcs.enumArrayToStringArray(nullptr, *color, strings), InvalidArgument);

   // The failed calls left strings as blue, red, so converting it back must give those two values.
   // The arrays are different objects and are compared by content. The Ref returned by the lambda
   // lives until the end of the full expression, which keeps its pointer valid during the call.
   Ref<Any> back(funcs.stringArrayToEnumArray(strings.GetPtr(), *color));
   EXPECT_TRUE(Nurvo::AreEqualAnys(back.GetPtr(), [] {
                  auto a = MakeRef<Array<Spec::Color>>();
                  a->Append(Spec::blue);
                  a->Append(Spec::red);
                  return Ref<Any>(a);
               }().GetPtr()));
   auto empty = MakeRef<Array<std::string>>();
   Ref<Any> none(funcs.stringArrayToEnumArray(empty.GetPtr(), *color));
   EXPECT_EQ(static_cast<Array<Spec::Color>*>(none.GetPtr())->GetLength(), 0u);
   // One unknown name is enough to refuse the array, even after two good ones.
   strings->Append("purple");
   EXPECT_THROW(funcs.stringArrayToEnumArray(strings.GetPtr(), *color), InvalidArgument);
   Ref<Any> made(funcs.createArrayInstance());
   EXPECT_NE(dynamic_cast<Array<Spec::Color>*>(made.GetPtr()), nullptr);
}

TEST_F(MiniModuleTest, RequiredValuesByIndexAndName)
{
   std::string name = "alpha";
   // The value is passed by address, so the variable must have the field's own C++ type:
   // std::string here, int16_t for slot and the enumeration for color.
   type->SetProperty(spec.GetPtr(), Spec::NAME, &name);
   std::string out;
   type->GetProperty(spec.GetPtr(), "name", &out);
   EXPECT_EQ(out, "alpha");
   // Peek returns the address of the field itself and copies nothing, so what it points at changes
   // with the object.
   EXPECT_EQ(type->PeekProperty(spec.GetPtr(), Spec::NAME), &spec->_name);
   std::string other = "beta";
   // After the swap the field holds beta and the caller's variable holds alpha, the value the
   // field had before.
   type->SwapProperty(spec.GetPtr(), "name", &other);
   EXPECT_EQ(spec->_name, "beta");
   EXPECT_EQ(other, "alpha");
   type->UnsetProperty(spec.GetPtr(), Spec::NAME);
   EXPECT_EQ(spec->_name, "beta") << "a required value has no unset";
   EXPECT_TRUE(type->IsPropertySet(spec.GetPtr(), Spec::NAME));

   int16_t slot = -4;
   type->SetProperty(spec.GetPtr(), Spec::SLOT, &slot);
   Spec::Color color = Spec::green;
   type->SetProperty(spec.GetPtr(), "color", &color);
   Nurvo::DateTime when(123, 60);
   type->SetProperty(spec.GetPtr(), "created", &when);
   EXPECT_EQ(spec->_slot, -4);
   EXPECT_EQ(spec->_color, Spec::green);
   EXPECT_EQ(spec->_created.GetBias(), 60);
   std::string path = "spec.disk";
   type->SetProperty(spec.GetPtr(), "path", &path);
   EXPECT_EQ(spec->_path, "spec.disk");
}

TEST_F(MiniModuleTest, OptionalValuesKeepTheirValueWhenUnset)
{
   int32_t limit = 9;
   type->SetProperty(spec.GetPtr(), "limit", &limit);
   EXPECT_TRUE(type->IsPropertySet(spec.GetPtr(), "limit"));
   // Unset clears the flag but leaves the number 9 in place. Peek then returns null while Get
   // still delivers 9, so a caller must ask IsPropertySet before relying on what Get returns.
   type->UnsetProperty(spec.GetPtr(), "limit");
   EXPECT_FALSE(type->IsPropertySet(spec.GetPtr(), "limit"));
   EXPECT_EQ(type->PeekProperty(spec.GetPtr(), "limit"), nullptr);
   int32_t got = 0;
   type->GetProperty(spec.GetPtr(), "limit", &got);
   EXPECT_EQ(got, 9) << "Get copies the value whether set or not";

   std::string note = "text";
   type->SetProperty(spec.GetPtr(), "note", &note);
   type->UnsetProperty(spec.GetPtr(), "note");
   EXPECT_EQ(spec->_note.GetValue(), "") << "an unset string is emptied";

   // Swap works on the whole Optional, whereas Set above takes the bare value. The full variable
   // goes in and the field's unset state comes out.
   Brakvel::Optional<Nurvo::Binary> blob(Nurvo::Binary{1, 2});
   type->SwapProperty(spec.GetPtr(), "blob", &blob);
   EXPECT_TRUE(spec->_blob.IsSet());
   EXPECT_FALSE(blob.IsSet()) << "value and flag exchanged";

   // An optional bool is its byte: 255 unset, set by 0 or 1, swapped raw.
   uint8_t byte = 7;
   // The byte starts as 7, so reading 255 proves that Get wrote it.
   type->GetProperty(spec.GetPtr(), "verbose", &byte);
   EXPECT_EQ(byte, 255);
   EXPECT_FALSE(type->IsPropertySet(spec.GetPtr(), "verbose"));
   // Zero means set to false, which must stay distinct from 255, unset.
   byte = 0;
   type->SetProperty(spec.GetPtr(), "verbose", &byte);
   EXPECT_TRUE(type->IsPropertySet(spec.GetPtr(), "verbose"));
   EXPECT_EQ(spec->_verbose, false);
   // Swapping in 255 unsets the property, and the caller gets back 0, the false stored just
   // before.
   uint8_t raw = 255;
   type->SwapProperty(spec.GetPtr(), "verbose", &raw);
   EXPECT_EQ(raw, 0);
   EXPECT_EQ(spec->_verbose.GetByte(), 255);
}

TEST_F(MiniModuleTest, ReferencesNarrowOnSetAndSwap)
{
   auto next = MakeRef<Spec>();
   type->SetProperty(spec.GetPtr(), "next", next.GetPtr());
   EXPECT_EQ(spec->_next, next);
   // The two counts are the local Ref and the field, so Set took a reference of its own.
   EXPECT_EQ(next->GetRefCount(), 2);
   auto note = MakeRef<Mini::Extra::Note>();
   type->SetProperty(spec.GetPtr(), "next", note.GetPtr());
   EXPECT_EQ(spec->_next.GetPtr(), note.GetPtr()) << "a derived class is taken";
   EXPECT_EQ(next->GetRefCount(), 1) << "the previous object is released";

   // A boxed integer is a value but not a Spec. The check has to come before the store, so that a
   // refused Set leaves the old object in the field.
   auto wrong = Primitive<int32_t>::Factory::Create(3);
   EXPECT_THROW(type->SetProperty(spec.GetPtr(), "next", wrong.GetPtr()), Brakvel::TypeMismatchException);
   EXPECT_EQ(spec->_next.GetPtr(), note.GetPtr()) << "unchanged";

   Ref<Any> got;
   type->GetProperty(spec.GetPtr(), "next", &got);
   EXPECT_EQ(got.GetPtr(), static_cast<Any*>(note.GetPtr()));
   // Peek on a reference returns the object's address as an Any pointer. The inner cast matters
   // because a base part can lie at another address than the whole object, and a void pointer does
   // not adjust for that.
   EXPECT_EQ(type->PeekProperty(spec.GetPtr(), "next"), static_cast<const void*>(static_cast<Any*>(note.GetPtr())));

   // Swap narrows like Set: the wrong object is refused and the field keeps the Note. With a Spec
   // the exchange goes through, and the Note moves out into swapIn.
   Ref<Any> swapIn = wrong;
   EXPECT_THROW(type->SwapProperty(spec.GetPtr(), "next", &swapIn), Brakvel::TypeMismatchException);
   EXPECT_EQ(spec->_next.GetPtr(), note.GetPtr());
   swapIn = next;
   type->SwapProperty(spec.GetPtr(), "next", &swapIn);
   EXPECT_EQ(spec->_next, next);
   EXPECT_EQ(swapIn.GetPtr(), static_cast<Any*>(note.GetPtr()));

   // Setting null is enough to make an optional reference unset.
   type->SetProperty(spec.GetPtr(), "next", nullptr);
   EXPECT_FALSE(type->IsPropertySet(spec.GetPtr(), "next"));

   // A required reference holding null is unset, and Unset leaves it so.
   EXPECT_FALSE(type->IsPropertySet(spec.GetPtr(), "error"));
   auto fault = MakeRef<Nurvo::Fault::InvalidArgument>("x");
   // The property is declared as MethodFault and takes the derived InvalidArgument. Because it is
   // required, the Unset that follows does not drop the object.
   type->SetProperty(spec.GetPtr(), "error", fault.GetPtr());
   type->UnsetProperty(spec.GetPtr(), "error");
   EXPECT_EQ(spec->_error.GetPtr(), fault.GetPtr());
   // `any` takes every value; a managed-object reference only references.
   type->SetProperty(spec.GetPtr(), "extra", wrong.GetPtr());
   EXPECT_EQ(spec->_extra, wrong);
   // A Spec is a data object, not a managed-object reference, so owner refuses it although extra
   // would take it.
   EXPECT_THROW(type->SetProperty(spec.GetPtr(), "owner", next.GetPtr()), Brakvel::TypeMismatchException);
}

TEST_F(MiniModuleTest, ArraysAreUnsetWhenEmpty)
{
   Ref<Any> children;
   // Reading has a side effect here: Get installs a new array in the field and hands out that same
   // array. An Append through the returned Ref therefore changes the Spec, as the lines below
   // show.
   type->GetProperty(spec.GetPtr(), "children", &children);
   ASSERT_NE(children, nullptr) << "Get makes the array";
   EXPECT_EQ(spec->_children.Load(), children.GetPtr());
   EXPECT_FALSE(type->IsPropertySet(spec.GetPtr(), "children")) << "still empty";
   // Peek treats an empty array like a missing one, though the field already points to an array.
   EXPECT_EQ(type->PeekProperty(spec.GetPtr(), "children"), nullptr);
   static_cast<DataArray<Spec>*>(children.GetPtr())->Append(MakeRef<Spec>());
   EXPECT_TRUE(type->IsPropertySet(spec.GetPtr(), "children"));

   type->SetProperty(spec.GetPtr(), "children", nullptr);
   EXPECT_EQ(spec->_children.Load(), nullptr);
   // The local Ref still holds the array after the field let go, so the count falls to 1 and the
   // element added above is not lost.
   EXPECT_EQ(children->GetRefCount(), 1) << "the field released it";

   // The element type is part of the check: an array of integers is refused for tags, which holds
   // strings, by Set and Swap alike.
   auto ints = MakeRef<Array<int32_t>>();
   EXPECT_THROW(type->SetProperty(spec.GetPtr(), "tags", ints.GetPtr()), Brakvel::TypeMismatchException);
   Ref<Any> swapIn = ints;
   EXPECT_THROW(type->SwapProperty(spec.GetPtr(), "tags", &swapIn), Brakvel::TypeMismatchException);
   auto tags = MakeRef<Array<std::string>>();
   tags->Append("t");
   swapIn = tags;
   type->SwapProperty(spec.GetPtr(), "tags", &swapIn);
   EXPECT_EQ(spec->_tags.Load(), tags.GetPtr());
   EXPECT_EQ(swapIn, nullptr) << "nothing was installed before";

   // Unset installs a fresh empty array where the property is optional.
   auto counts = MakeRef<Array<int32_t>>();
   counts->Append(1);
   type->SetProperty(spec.GetPtr(), "counts", counts.GetPtr());
   type->UnsetProperty(spec.GetPtr(), "counts");
   EXPECT_NE(spec->_counts.Load(), nullptr);
   // Unset must put another array in the field rather than empty the caller's array in place,
   // since the caller still holds a Ref to it.
   EXPECT_NE(spec->_counts.Load(), counts.GetPtr());
   EXPECT_FALSE(type->IsPropertySet(spec.GetPtr(), "counts"));
}

TEST_F(MiniModuleTest, CheckedEntriesRefuseWrongObjectsAndIndexes)
{
   DataObjectType* noteType = Nurvo::GetDoType<Mini::Extra::Note>();
   int32_t value = 0;
   // PROPERTY_COUNT is the first index past the Spec's own, as valid ones run from 0 to
   // PROPERTY_COUNT - 1. The same number is valid for a Note, where it names text.
   EXPECT_THROW(type->GetProperty(spec.GetPtr(), Spec::PROPERTY_COUNT, &value), InvalidArgument);
   EXPECT_THROW(type->GetProperty(spec.GetPtr(), -1, &value), InvalidArgument);
   EXPECT_THROW(type->GetProperty(spec.GetPtr(), "nosuch", &value), InvalidArgument);
   // A null object or a null output is an invalid argument, whereas an object of the wrong class,
   // tested below, is a type mismatch.
   EXPECT_THROW(type->GetProperty(nullptr, Spec::COUNT, &value), InvalidArgument);
   EXPECT_THROW(type->GetProperty(spec.GetPtr(), Spec::COUNT, nullptr), InvalidArgument);
   // An object of the parent type is no Note.
   std::string text;
   EXPECT_THROW(noteType->GetProperty(spec.GetPtr(), "text", &text), Brakvel::TypeMismatchException);
   // KeyAnyValue is a data object too, so being one is not enough: the object must be a Spec or
   // derive from it.
   auto other = MakeRef<Nurvo::KeyAnyValue>();
   EXPECT_THROW(type->IsPropertySet(other.GetPtr(), Spec::NAME), Brakvel::TypeMismatchException);

   // A Note is a Spec: the parent's properties go to the parent's record,
   // its own to its own.
   auto note = MakeRef<Mini::Extra::Note>();
   int32_t count = 5;
   // Inherited properties keep their index in a derived type, so Spec::COUNT works through
   // noteType. The Note's own properties follow from PROPERTY_COUNT on.
   noteType->SetProperty(note.GetPtr(), Spec::COUNT, &count);
   std::string own = "own";
   noteType->SetProperty(note.GetPtr(), Spec::PROPERTY_COUNT, &own);
   EXPECT_EQ(note->_count, 5);
   EXPECT_EQ(note->_text, "own");
   // The parent's type may also be used on a Note for the properties they share.
   type->GetProperty(note.GetPtr(), "count", &value);
   EXPECT_EQ(value, 5);
}

TEST_F(MiniModuleTest, DiagnosticTextMasksSecrets)
{
   spec->_name = "n";
   spec->_token = "t0ken";
   spec->_password = std::string("hunter2");
   spec->_limit = 3;
   spec->_verbose = true;
   spec->_next = MakeRef<Spec>();
   // A nested object carries its own masked value, so the masking must also hold when the text
   // descends into next.
   spec->_next->_password = std::string("inner");
   spec->_tags.GetOrCreate()->Append("x");
   spec->_owner = Nurvo::MakeMoRef(Nurvo::GetMoType<Mini::Service>(), "svc-1");
   const std::string text = spec->ToString();
   EXPECT_EQ(text.find("t0ken"), std::string::npos) << text;
   EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
   EXPECT_EQ(text.find("inner"), std::string::npos) << text;
   EXPECT_NE(text.find(" token=<secret>"), std::string::npos) << text;
   EXPECT_NE(text.find(" password=<secret>"), std::string::npos) << text;
   // With position 0, rfind can match nowhere but at the start, so this tests a prefix: the text
   // opens with the type's registered name and its first property.
   EXPECT_EQ(text.rfind("mini.Spec name=\"n\"", 0), 0u) << text;
   // The limit was assigned before verbose but is printed after it, so the text does not follow
   // the order of assignment.
   EXPECT_NE(text.find(" verbose=true limit=3"), std::string::npos) << text;
   EXPECT_NE(text.find(" owner=MiniService:svc-1"), std::string::npos) << text;
   EXPECT_NE(text.find(" tags=[\"x\"]"), std::string::npos) << text;
   EXPECT_EQ(text.find("note="), std::string::npos) << "unset values are left out: " << text;
   EXPECT_EQ(text.find("children"), std::string::npos) << text;
   // A fault's exception carries its text.
   auto fault = MakeRef<Nurvo::Fault::InvalidArgument>("limit");
   // The exception's text has the same shape as a data object's: the type name, then the values
   // that are set.
   EXPECT_STREQ(Nurvo::Fault::InvalidArgument::Exception(fault).what(),
                "yendl.fault.InvalidArgument invalidProperty=\"limit\"");
}

} // namespace
