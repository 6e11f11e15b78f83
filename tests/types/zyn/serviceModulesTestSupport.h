// What the tests of libzyn-types' service modules share: the types one
// module registered, checked against a table; method rows checked against a
// table; the privilege rule of the library; new instances made by the
// registry's factories; a served object that records its calls; and an
// adapter that answers what a test sets.
#pragma once

#include "registryLookup.h"
#include "zynTestSupport.h"

#include "nurvo/dataObject.h"
#include "nurvo/enumType.h"
#include "nurvo/loopbackAdapter.h"
#include "nurvo/managedObjectType.h"
#include "nurvo/moRef.h"
#include "nurvo/primitive.h"
#include "nurvo/stub.h"
#include "nurvo/typeRegistry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ZynModules {

constexpr const char* kDyn = "yendl.DynamicData";
constexpr const char* kMo = "yendl.ManagedObject";
constexpr const char* kV0 = "yendl.version.version0";
constexpr const char* kV1 = "zyn.version.version1";
constexpr const char* kV6 = "zyn.version.version6";
constexpr const char* kV10 = "zyn.version.version10";
constexpr const char* kLegacy = "zyn.version.legacy";
constexpr const char* kUnstable = "zyn.version.unstable";
constexpr const char* kKox1 = "kox.version.version1";
constexpr const char* kKox5 = "kox.version.version5";
constexpr const char* kKox8 = "kox.version.version8";
constexpr const char* kPriv = "Global.KPServer";

using QorTest::BaseOf;
using QorTest::DoType;
using QorTest::MoType;
using ZynTest::ModuleTypes;

// A new instance of a registered data type, made by its record's factory,
// typed as its class.
template <class T>
Brakvel::Ref<T> Make(const std::string& name)
{
   Brakvel::Ref<Nurvo::DataObject> made = DoType(name)->CreateInstance();
   T* typed = dynamic_cast<T*>(made.GetPtr());
   EXPECT_NE(typed, nullptr) << name;
   return Brakvel::Ref<T>(typed);
}

struct ExpectedType {
   const char* name;
   Nurvo::Type::Kind kind;
   const char* wire;
   const char* base;  // null for an enumeration
   const char* since;
   int ownProperties;
};

inline int OwnPropertyCount(const Nurvo::Type* type)
{
   if (const auto* d = dynamic_cast<const Nurvo::DataObjectType*>(type)) {
      return static_cast<int>(d->GetOwnProperties().size());
   }
   if (const auto* m = dynamic_cast<const Nurvo::ManagedObjectType*>(type)) {
      return static_cast<int>(m->GetOwnProperties().size());
   }
   return 0;
}

// The module registered exactly these types, in this order, with these
// records; each is found by its wire name in the library's namespace.
inline void CheckModuleTypes(const std::string& module, const std::vector<ExpectedType>& expected)
{
   SCOPED_TRACE(module);
   std::vector<Nurvo::Type*> types = ModuleTypes(module);
   ASSERT_EQ(types.size(), expected.size());
   for (size_t i = 0; i < types.size(); ++i) {
      const ExpectedType& e = expected[i];
      const Nurvo::Type* type = types[i];
      EXPECT_STREQ(type->GetName(), e.name) << i;
      EXPECT_EQ(type->GetKind(), e.kind) << e.name;
      EXPECT_STREQ(type->GetWsdlName(), e.wire) << e.name;
      EXPECT_STREQ(type->GetVersionName(), e.since) << e.name;
      // Types of the management API's versions travel in its namespace.
      const std::string ns = std::string(e.since).rfind("kox.", 0) == 0 ? "kox" : "zynd3";
      EXPECT_EQ(type->GetWsdlNamespace(), ns) << e.name;
      EXPECT_EQ(Nurvo::FindTypeByWsdlName(ns, e.wire), type) << e.name;
      EXPECT_EQ(OwnPropertyCount(type), e.ownProperties) << e.name;
      const Nurvo::Type* base = BaseOf(type);
      if (e.base == nullptr) {
         EXPECT_EQ(base, nullptr) << e.name;
      } else {
         ASSERT_NE(base, nullptr) << e.name;
         EXPECT_STREQ(base->GetName(), e.base) << e.name;
      }
   }
}

struct ExpectedMethod {
   const char* name;
   const char* wire;
   int32_t flags;          // 1 task, 256 internal
   const char* since;
   const char* result;     // the result's type name, or null for void
   int32_t resultFlags;
   const char* resultVersion;
   int params;
};

// The managed type's own methods, in slot order, then its properties; the
// method objects hold one more slot than methods and properties together.
inline void CheckMethods(const Nurvo::ManagedObjectType* type, const std::vector<ExpectedMethod>& expected,
                         size_t methodObjectSlots)
{
   SCOPED_TRACE(type->GetName());
   const std::vector<Nurvo::ManagedMethod*>& methods = type->GetOwnMethods();
   ASSERT_EQ(methods.size(), expected.size());
   EXPECT_EQ(methodObjectSlots, methods.size() + type->GetOwnProperties().size() + 1);
   EXPECT_EQ(type->GetMemberCount(), static_cast<int>(methodObjectSlots - 1));
   for (size_t i = 0; i < methods.size(); ++i) {
      const ExpectedMethod& e = expected[i];
      const Nurvo::ManagedMethod* m = methods[i];
      SCOPED_TRACE(e.name);
      EXPECT_EQ(type->GetMethodObject(static_cast<int>(i)), m);
      EXPECT_STREQ(m->GetName(), e.name);
      EXPECT_STREQ(m->GetWsdlName(), e.wire);
      EXPECT_EQ(m->Flags(), e.flags);
      EXPECT_STREQ(m->GetVersionName(), e.since);
      EXPECT_STREQ(m->GetPrivId(), kPriv);
      EXPECT_EQ(static_cast<int>(m->GetParams().size()), e.params);
      EXPECT_TRUE(m->GetFaults().empty());
      const Nurvo::ParamInfo& result = m->GetResult();
      EXPECT_STREQ(result.GetName(), "result");
      if (e.result == nullptr) {
         EXPECT_TRUE(result.IsVoid());
      } else {
         ASSERT_FALSE(result.IsVoid());
         ASSERT_NE(result.GetType(), nullptr);
         EXPECT_STREQ(result.GetType()->GetName(), e.result);
      }
      EXPECT_EQ(result.GetFlags(), e.resultFlags);
      EXPECT_STREQ(result.GetVersionName(), e.resultVersion);
      for (const Nurvo::ParamInfo& p : m->GetParams()) {
         EXPECT_EQ(p.GetPrivId(), nullptr) << p.GetName();
      }
   }
   EXPECT_EQ(type->GetMethodObject(static_cast<int>(methodObjectSlots - 1)), nullptr) << "the last slot";
}

// Outside the provisioning modules every method and managed-object property
// needs Global.KPServer; data-object properties need nothing.
inline void CheckPrivileges(const std::string& module)
{
   SCOPED_TRACE(module);
   for (const Nurvo::Type* type : ModuleTypes(module)) {
      if (const auto* d = dynamic_cast<const Nurvo::DataObjectType*>(type)) {
         for (const Nurvo::PropertyInfo& p : d->GetOwnProperties()) {
            EXPECT_EQ(p.GetPrivId(), nullptr) << type->GetName() << "." << p.GetName();
         }
      } else if (const auto* m = dynamic_cast<const Nurvo::ManagedObjectType*>(type)) {
         for (const Nurvo::PropertyInfo& p : m->GetOwnProperties()) {
            EXPECT_STREQ(p.GetPrivId(), kPriv) << type->GetName() << "." << p.GetName();
         }
         for (const Nurvo::ManagedMethod* method : m->GetOwnMethods()) {
            EXPECT_STREQ(method->GetPrivId(), kPriv) << type->GetName() << "." << method->GetName();
         }
      }
   }
}

// One property row of a data type, by name. A missing name fails the test
// (the checked lookup throws rather than reading before the first row).
inline const Nurvo::PropertyInfo& Property(const std::string& type, const std::string& name)
{
   Nurvo::DataObjectType* t = DoType(type);
   int index = t->FindProperty(name);
   EXPECT_GE(index, 0) << type << "." << name;
   return *t->GetProperties().at(static_cast<size_t>(index));
}

struct ExpectedProperty {
   const char* type;
   const char* name;
   const char* propertyType;
   int32_t flags;
};

// Each named property has this type and these flags, and, where `version` is
// given, was added in that version.
inline void CheckProperties(const std::vector<ExpectedProperty>& expected, const char* version = nullptr)
{
   for (const ExpectedProperty& r : expected) {
      const Nurvo::PropertyInfo& p = Property(r.type, r.name);
      EXPECT_STREQ(p.GetType()->GetName(), r.propertyType) << r.type << "." << r.name;
      EXPECT_EQ(p.GetFlags(), r.flags) << r.type << "." << r.name;
      if (version != nullptr) {
         EXPECT_STREQ(p.GetVersionName(), version) << r.type << "." << r.name;
      }
   }
}

template <class T>
Brakvel::Ref<Nurvo::Any> Box(T value)
{
   return Nurvo::Primitive<T>::Factory::Create(value);
}

inline Brakvel::Ref<Nurvo::Any> Str(const char* text)
{
   return Nurvo::Primitive<std::string>::Factory::Create(text);
}

// The generated dispatch of a type, called straight from its record.
inline void Dispatch(const Nurvo::ManagedObjectType* type, Nurvo::ManagedObject* obj, int index,
                     Brakvel::RefVector args, Brakvel::Ref<Nurvo::Any>& result)
{
   type->GetManagedTypeInfo()->dispatch(obj, index, args, result);
}

// A served object's bookkeeping: the members that ran, in order.
class Recorder : public Brakvel::ObjectImpl {
public:
   explicit Recorder(Brakvel::Ref<Nurvo::MoRef> ref = nullptr) : _ref(std::move(ref)) {}
   int Note(const char* what)
   {
      calls.push_back(what);
      return 0;
   }
   Brakvel::Ref<Nurvo::MoRef> _ref;
   std::vector<std::string> calls;
};

// Implements what every served object needs besides the interface.
#define ZYN_SERVED_OBJECT                                                   \
   Brakvel::Ref<Nurvo::MoRef> _GetRef() const override { return _ref; }    \
   void _Unregistered() override {}

// An adapter that records the calls and answers with a reply set by the test.
class CannedAdapter : public Nurvo::StubAdapter {
public:
   void Invoke(Nurvo::MoRef*, Nurvo::ManagedMethod* method, Brakvel::RefVector& args,
               Brakvel::Ref<Nurvo::Any>& result, Nurvo::RequestContext*) override
   {
      methods.push_back(method);
      lastArgs = args;
      result = reply;
   }
   void StartInvoke(Nurvo::MoRef*, Nurvo::ManagedMethod* method, const Brakvel::RefVector& args,
                    const Nurvo::Stub::CompletionFunctor& completion,
                    Brakvel::Ref<Brakvel::System::ScheduledItem>& item, Nurvo::RequestContext*) override
   {
      methods.push_back(method);
      lastArgs = args;
      completion(item.GetPtr(), nullptr, reply.GetPtr());
   }

   Brakvel::Ref<Nurvo::Any> reply;
   std::vector<Nurvo::ManagedMethod*> methods;
   Brakvel::RefVector lastArgs;
};

// A client stub of a managed type, typed as its stub class.
template <class S>
Brakvel::Ref<S> StubOf(const std::string& type, Nurvo::StubAdapter* adapter, const char* id = "mo-1")
{
   Nurvo::ManagedObjectType* t = MoType(type);
   Brakvel::Ref<Nurvo::MoRef> ref = Nurvo::MakeMoRef(t, id);
   Brakvel::Ref<Nurvo::Stub> stub = t->CreateStub(ref.GetPtr(), adapter, nullptr);
   S* typed = dynamic_cast<S*>(stub.GetPtr());
   EXPECT_NE(typed, nullptr) << type;
   return Brakvel::Ref<S>(typed);
}

} // namespace ZynModules
