// Managed-object references: equality, text form and the names of the
// reference types.

#include "kox/referenceTypes.h"
#include "nurvo/moRef.h"
#include "nurvo/typeRegistry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Brakvel::Ref;
using Nurvo::GetMoType;
using Nurvo::MakeMoRef;
using Nurvo::MoRef;

TEST(MoRefTest, AreEqual)
{
   Nurvo::ManagedObjectType* vm = GetMoType<Kox::VirtualMachine>();
   Nurvo::ManagedObjectType* host = GetMoType<Kox::HostSystem>();
   struct Case {
      const char* what;
      Ref<MoRef> a;
      Ref<MoRef> b;
      bool equal;
   };
   // AreEqual has to weigh the type and the whole id. The ids "vm-1" and "vm-10" share a prefix
   // and must differ, and two separate objects with equal contents must match, so comparing
   // addresses alone would not pass.
   const std::vector<Case> cases = {
      {"two nulls", nullptr, nullptr, true},
      {"null and a reference", nullptr, MakeMoRef(vm, "vm-1"), false},
      {"a reference and null", MakeMoRef(vm, "vm-1"), nullptr, false},
      {"same type and id, two objects", MakeMoRef(vm, "vm-1"), MakeMoRef(vm, "vm-1"), true},
      {"different type, same id", MakeMoRef(vm, "1"), MakeMoRef(host, "1"), false},
      {"same type, different id", MakeMoRef(vm, "vm-1"), MakeMoRef(vm, "vm-10"), false},
      {"empty ids", MakeMoRef(host, ""), MakeMoRef(host, ""), true},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(MoRef::AreEqual(c.a, c.b), c.equal) << c.what;
      // Swapping the arguments checks that the answer does not depend on which side is null or
      // comes first.
      EXPECT_EQ(MoRef::AreEqual(c.b, c.a), c.equal) << c.what << " (swapped)";
      // The same pair is compared again through raw pointers, where a null Ref gives a null
      // pointer.
      EXPECT_EQ(MoRef::AreEqual(c.a.GetPtr(), c.b.GetPtr()), c.equal) << c.what << " (pointers)";
   }
   Ref<MoRef> same = MakeMoRef(vm, "vm-2");
   EXPECT_TRUE(MoRef::AreEqual(same, same));
   EXPECT_TRUE(MoRef::AreEqual(nullptr, nullptr));
}

TEST(MoRefTest, TextFormIsTypeColonId)
{
   struct Case {
      Ref<MoRef> ref;
      const char* text;
   };
   // The prefix is the type's wire name, not its registered one: kox.HostSystem with id host-3
   // gives HostSystem:host-3.
   const std::vector<Case> cases = {
      {MakeMoRef(GetMoType<Kox::VirtualMachine>(), "vm-12"), "VirtualMachine:vm-12"},
      {MakeMoRef(GetMoType<Kox::HostSystem>(), "host-3"), "HostSystem:host-3"},
      {MakeMoRef(GetMoType<Kox::ResourcePool>(), "resgroup-8"), "ResourcePool:resgroup-8"},
      {MakeMoRef(GetMoType<Kox::Datastore>(), "datastore-1"), "Datastore:datastore-1"},
      {MakeMoRef(GetMoType<Kox::ComputeResource>(), "cluster"), "ComputeResource:cluster"},
      // The id is everything after the type's colon, colons included.
      {MakeMoRef(GetMoType<Kox::HostSystem>(), "a:b"), "HostSystem:a:b"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.ref->ToString(), c.text);
   }
}

TEST(MoRefTest, ReferenceKeepsTypeAndId)
{
   Ref<MoRef> ref = MakeMoRef(GetMoType<Kox::Datastore>(), "datastore-7");
   // GetType returns a reference, so its address is compared: the type must be the registry's own
   // object, not a copy with the same name.
   EXPECT_EQ(&ref->GetType(), GetMoType<Kox::Datastore>());
   EXPECT_EQ(ref->GetId(), "datastore-7");
   // The local Ref is the sole owner, so making a reference leaves no extra count behind.
   EXPECT_EQ(ref->GetRefCount(), 1);
}

// The dump reader tells references apart by testing these names as
// substrings, in this order; each type must be found as itself.
TEST(MoRefTest, TypeNamesAreRecognisedInReaderOrder)
{
   const char* order[] = {"VirtualMachine", "HostSystem", "ResourcePool", "Datastore"};
   struct Case {
      const Nurvo::ManagedObjectType* type;
      const char* name;
      int readerIndex; // -1: the reader makes no reference of it
   };
   const std::vector<Case> cases = {
      {GetMoType<Kox::VirtualMachine>(), "VirtualMachine", 0},
      {GetMoType<Kox::HostSystem>(), "HostSystem", 1},
      {GetMoType<Kox::ResourcePool>(), "ResourcePool", 2},
      {GetMoType<Kox::Datastore>(), "Datastore", 3},
      {GetMoType<Kox::ComputeResource>(), "ComputeResource", -1},
   };
   for (const Case& c : cases) {
      // A null type must stop the test here, as the lines below dereference it.
      ASSERT_NE(c.type, nullptr) << c.name;
      EXPECT_STREQ(c.type->GetWsdlName(), c.name);
      EXPECT_EQ(MakeMoRef(*c.type, "x-1")->ToString(), std::string(c.name) + ":x-1");
      int found = -1;
      // The search stops at the first hit, so a name that contained an earlier entry would be
      // taken for that entry. ComputeResource shares the word Resource with ResourcePool but does
      // not contain the full name, so it matches nothing and found stays at -1.
      for (int i = 0; i < 4 && found < 0; ++i) {
         if (std::strstr(c.type->GetWsdlName(), order[i]) != nullptr) {
            found = i;
         }
      }
      EXPECT_EQ(found, c.readerIndex) << c.name;
   }
   // One record per type.
   EXPECT_EQ(GetMoType<Kox::HostSystem>(), Nurvo::FindManagedObjectType("kox.HostSystem"));
   EXPECT_NE(GetMoType<Kox::HostSystem>(), GetMoType<Kox::VirtualMachine>());
}

} // namespace
