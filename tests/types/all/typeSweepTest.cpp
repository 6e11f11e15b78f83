// A sweep over every type the type libraries register: references resolve;
// a factory object with every property set copies to an equal object with no
// differences, reads back what was set, unsets its optional properties and
// is destroyed without leaks (the sanitizer build checks that); managed
// types fill one method object per member and leave the last slot empty;
// enumerations convert both ways.

#include "typeLibraries.h"

#include "nurvo/array.h"
#include "nurvo/dataObject.h"
#include "nurvo/dataObjectType.h"
#include "nurvo/diff.h"
#include "nurvo/enumType.h"
#include "nurvo/managedObjectType.h"
#include "nurvo/moRef.h"
#include "nurvo/primitive.h"
#include "nurvo/staticTypes.h"
#include "nurvo/typeRegistry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Brakvel::MakeRef;
using Brakvel::Ref;
using Nurvo::PropertyInfo;
using Nurvo::Type;
using Storage = PropertyInfo::Storage;

// The registered types of the libraries of this build.
std::vector<Type*> LibraryTypes()
{
   Nurvo::InitializeStaticTypes();
   std::vector<Type*> out;
   for (Type* t : Nurvo::GetRegisteredTypes()) {
      for (const AllTypes::Library& lib : AllTypes::Libraries()) {
         if (AllTypes::InLibrary(t->GetName(), lib.name)) {
            out.push_back(t);
            break;
         }
      }
   }
   return out;
}

// One element of the property's type, held by reference (data object,
// fault, managed-object reference or boxed value).
Ref<Nurvo::Any> Element(const PropertyInfo& p)
{
   Type* type = p.GetType();
   switch (p.GetTypeKind()) {
   case Type::DATA_OBJECT:
   case Type::FAULT:
      return Ref<Nurvo::Any>(static_cast<Nurvo::DataObjectType*>(type)->CreateInstance());
   case Type::MOREF:
      return Ref<Nurvo::Any>(Nurvo::MakeMoRef(static_cast<Nurvo::ManagedObjectType*>(type), "sweep-1"));
   case Type::ANY:
      return Ref<Nurvo::Any>(Nurvo::Primitive<int32_t>::Factory::Create(5));
   default:
      return nullptr;
   }
}

// A one-element array of the property's element type; empty where the
// element class has no generic form here (enumerations).
Ref<Nurvo::Any> OneElementArray(const PropertyInfo& p)
{
   Ref<Nurvo::Any> array(p.GetType()->CreateArrayInstance());
   if (auto* objects = dynamic_cast<Nurvo::DataArrayBase*>(array.GetPtr())) {
      objects->AppendAny(Element(p).GetPtr());
   } else if (auto* strings = dynamic_cast<Nurvo::Array<std::string>*>(array.GetPtr())) {
      strings->Append("sweep");
   } else if (auto* names = dynamic_cast<Nurvo::Array<Nurvo::TypeName>*>(array.GetPtr())) {
      names->Append(Nurvo::TypeName("sweep"));
   } else if (auto* ints = dynamic_cast<Nurvo::Array<int32_t>*>(array.GetPtr())) {
      ints->Append(7);
   } else if (auto* longs = dynamic_cast<Nurvo::Array<int64_t>*>(array.GetPtr())) {
      longs->Append(7);
   } else if (auto* shorts = dynamic_cast<Nurvo::Array<int16_t>*>(array.GetPtr())) {
      shorts->Append(7);
   }
   return array;
}

// Sets `in` through the registry into a property of a plain kind and reads it
// back into a holder that starts at `start`, a value other than `in`.
template <class T>
void ExpectReadBack(const Nurvo::DataObjectType* type, Nurvo::DataObject* obj, int i, T in, T start)
{
   T out = start;
   type->SetProperty(obj, i, &in);
   type->GetProperty(obj, i, &out);
   EXPECT_EQ(out, in);
}

// Sets a plain value of the property's kind through the registry and reads
// it back; `optional` passes the optional forms' plain value the same way.
void SetAndGetValue(const Nurvo::DataObjectType* type, Nurvo::DataObject* obj, int i, const PropertyInfo& p)
{
   switch (p.GetTypeKind()) {
   case Type::STRING:
   case Type::TYPE_NAME:
   case Type::METHOD_NAME:
   case Type::PROPERTY_PATH:
      ExpectReadBack<std::string>(type, obj, i, std::string("sweep.") + p.GetName(), {});
      break;
   case Type::BOOL:
      ExpectReadBack<bool>(type, obj, i, true, false);
      break;
   case Type::BYTE:
      ExpectReadBack<int8_t>(type, obj, i, 3, 0);
      break;
   case Type::SHORT:
      ExpectReadBack<int16_t>(type, obj, i, 300, 0);
      break;
   case Type::INT:
   case Type::ENUM: {
      // An enumeration is held in 32 bits; 1 is a value of every enumeration
      // with two values or more, 0 of all.
      const int32_t in = p.GetTypeKind() == Type::ENUM
                            ? (static_cast<Nurvo::EnumType*>(p.GetType())->GetValueCount() > 1 ? 1 : 0)
                            : 70000;
      ExpectReadBack<int32_t>(type, obj, i, in, -1);
      break;
   }
   case Type::LONG:
      ExpectReadBack<int64_t>(type, obj, i, int64_t{1} << 40, 0);
      break;
   case Type::DOUBLE:
      ExpectReadBack<double>(type, obj, i, 2.5, 0);
      break;
   case Type::DATETIME: {
      Nurvo::DateTime in(1700000000000000, 60);
      Nurvo::DateTime out;
      type->SetProperty(obj, i, &in);
      type->GetProperty(obj, i, &out);
      EXPECT_EQ(out.GetUtcTime(), in.GetUtcTime());
      EXPECT_EQ(out.GetBias(), in.GetBias());
      break;
   }
   case Type::BINARY:
      ExpectReadBack<Nurvo::Binary>(type, obj, i, {1, 2, 3}, {});
      break;
   default:
      ADD_FAILURE() << "no value kind " << p.GetTypeKind();
   }
}

// Sets every property of `obj` and checks that it reads back.
void Populate(const Nurvo::DataObjectType* type, Nurvo::DataObject* obj)
{
   const std::vector<const PropertyInfo*>& props = type->GetProperties();
   for (int i = 0; i < static_cast<int>(props.size()); ++i) {
      const PropertyInfo& p = *props[i];
      SCOPED_TRACE(p.GetName());
      switch (p.GetStorage()) {
      case Storage::value:
      case Storage::optionalValue:
         SetAndGetValue(type, obj, i, p);
         EXPECT_TRUE(type->IsPropertySet(obj, i));
         break;
      case Storage::optionalBool: {
         uint8_t in = 0;
         uint8_t out = 255;
         type->SetProperty(obj, i, &in);
         type->GetProperty(obj, i, &out);
         EXPECT_EQ(out, 0) << "set to false";
         EXPECT_TRUE(type->IsPropertySet(obj, i));
         break;
      }
      case Storage::reference: {
         Ref<Nurvo::Any> in = Element(p);
         ASSERT_NE(in, nullptr);
         type->SetProperty(obj, i, in.GetPtr());
         Ref<Nurvo::Any> out;
         type->GetProperty(obj, i, &out);
         if (out != in) {
            // A nested object held by value (a members=public class) reads
            // back as an equal copy.
            auto* copy = dynamic_cast<Nurvo::DataObject*>(out.GetPtr());
            ASSERT_NE(copy, nullptr) << "reads back neither the object nor a copy";
            EXPECT_TRUE(copy->_IsEqual(in.GetPtr(), false));
         }
         EXPECT_TRUE(type->IsPropertySet(obj, i));
         break;
      }
      case Storage::array: {
         Ref<Nurvo::Any> in = OneElementArray(p);
         type->SetProperty(obj, i, in.GetPtr());
         Ref<Nurvo::Any> out;
         type->GetProperty(obj, i, &out);
         EXPECT_EQ(out, in);
         const bool filled = static_cast<Nurvo::ArrayBase*>(in.GetPtr())->GetLength() > 0;
         EXPECT_EQ(type->IsPropertySet(obj, i), filled);
         break;
      }
      }
   }
}

TEST(TypeSweepTest, DataObjectsPopulateCopyCompareAndUnset)
{
   int data = 0;
   for (Type* t : LibraryTypes()) {
      auto* type = dynamic_cast<Nurvo::DataObjectType*>(t);
      if (type == nullptr) {
         continue;
      }
      ++data;
      SCOPED_TRACE(t->GetName());
      ASSERT_NE(type->GetBase(), nullptr) << "the base resolves";
      for (const PropertyInfo* p : type->GetProperties()) {
         ASSERT_NE(p->GetType(), nullptr) << p->GetName() << ": the property type resolves";
      }
      Ref<Nurvo::DataObject> obj = type->CreateInstance();
      ASSERT_NE(obj, nullptr);
      EXPECT_EQ(obj->_GetDataType(), type);
      const size_t emptySize = obj->_GetSize([](size_t n) { return n; });
      EXPECT_GT(emptySize, 0u);

      Populate(type, obj.GetPtr());
      Ref<Nurvo::DataObject> copy(static_cast<Nurvo::DataObject*>(obj->_Clone()));
      ASSERT_NE(copy, nullptr);
      EXPECT_EQ(copy->_GetDataType(), type);
      EXPECT_TRUE(copy->_IsEqual(obj.GetPtr(), false));
      EXPECT_TRUE(obj->_IsEqual(copy.GetPtr(), false));
      Nurvo::PropertyDiffSet diff;
      obj->_DiffProperties(copy.GetPtr(), "x", diff);
      EXPECT_TRUE(diff.IsEmpty());
      EXPECT_EQ(copy->_GetSize([](size_t n) { return n; }), obj->_GetSize([](size_t n) { return n; }));

      // Unset: optional properties and arrays read as unset afterwards.
      const std::vector<const PropertyInfo*>& props = type->GetProperties();
      for (int i = 0; i < static_cast<int>(props.size()); ++i) {
         const PropertyInfo& p = *props[i];
         type->UnsetProperty(obj.GetPtr(), i);
         if (p.IsOptional() || p.IsArray()) {
            EXPECT_FALSE(type->IsPropertySet(obj.GetPtr(), i)) << p.GetName();
         }
      }
   }
   EXPECT_GT(data, 0);
}

TEST(TypeSweepTest, ManagedTypesFillOneMethodObjectPerMember)
{
   int managed = 0;
   for (Type* t : LibraryTypes()) {
      auto* type = dynamic_cast<Nurvo::ManagedObjectType*>(t);
      if (type == nullptr) {
         continue;
      }
      ++managed;
      SCOPED_TRACE(t->GetName());
      ASSERT_NE(type->GetBase(), nullptr);
      const Nurvo::ManagedTypeInfo* record = type->GetManagedTypeInfo();
      const int members = static_cast<int>(type->GetOwnMethods().size() + type->GetOwnProperties().size());
      EXPECT_EQ(type->GetMemberCount(), members);
      for (int slot = 0; slot < members; ++slot) {
         ASSERT_NE(record->methodObjects[slot], nullptr) << slot;
         EXPECT_EQ(record->methodObjects[slot]->GetIndex(), slot);
         EXPECT_EQ(record->methodObjects[slot]->GetDeclaringType(), type);
      }
      EXPECT_EQ(record->methodObjects[members], nullptr) << "the one more slot";
      EXPECT_EQ(record->lookupPropertyIndex == nullptr, type->GetOwnProperties().empty());
      for (const PropertyInfo& p : type->GetOwnProperties()) {
         EXPECT_NE(p.GetType(), nullptr) << p.GetName();
      }
      for (Nurvo::ManagedMethod* m : type->GetOwnMethods()) {
         for (const Nurvo::ParamInfo& prm : m->GetParams()) {
            EXPECT_NE(prm.GetType(), nullptr) << m->GetName() << " " << prm.GetName();
         }
         EXPECT_TRUE(m->GetResult().IsVoid() || m->GetResult().GetType() != nullptr) << m->GetName();
         for (Type* f : m->GetFaults()) {
            ASSERT_NE(f, nullptr) << m->GetName();
            EXPECT_EQ(f->GetKind(), Type::FAULT) << m->GetName();
         }
         // A task method's wire name ends in _Task, and only a task's.
         const std::string wire = m->GetWsdlName();
         EXPECT_EQ(m->IsTask(), wire.size() > 5 && wire.compare(wire.size() - 5, 5, "_Task") == 0) << wire;
      }
   }
   EXPECT_GT(managed, 0);
}

TEST(TypeSweepTest, EnumerationsConvertBothWays)
{
   for (Type* t : LibraryTypes()) {
      auto* type = dynamic_cast<Nurvo::EnumType*>(t);
      if (type == nullptr) {
         continue;
      }
      SCOPED_TRACE(t->GetName());
      ASSERT_GT(type->GetValueCount(), 0);
      for (int i = 0; i < type->GetValueCount(); ++i) {
         EXPECT_EQ(type->StringToInt(type->IntToString(i)), i);
      }
   }
}

} // namespace
