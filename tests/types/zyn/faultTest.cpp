// The library's one fault: registered with its parent fault, no properties
// of its own, and thrown through an exception class that a handler of the
// object model's method-fault exception catches.

#include "serviceModulesTestSupport.h"
#include "zyn/zyn.fault/types.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using Brakvel::Ref;
using namespace ZynModules;
using Zyn::Fault::SecurityConfigFault;

TEST(FaultTest, OneFaultUnderTheMethodFault)
{
   CheckModuleTypes("zyn.fault", {{"zyn.fault.SecurityConfigFault", Nurvo::Type::FAULT, "ZynFaultSecurityConfigFault",
                                   "yendl.MethodFault", "zyn.version.version1", 0}});
   EXPECT_EQ(Nurvo::GetDoType<SecurityConfigFault>(), DoType("zyn.fault.SecurityConfigFault"));
   EXPECT_EQ(Nurvo::GetDoType<SecurityConfigFault>()->GetTypeInfo(), &gZynFaultSecurityConfigFaultTypeInfo);
}

TEST(FaultTest, ThrownAndCaughtAsAMethodFault)
{
   Ref<SecurityConfigFault> fault = Make<SecurityConfigFault>("zyn.fault.SecurityConfigFault");
   try {
      fault->Throw();
      FAIL() << "Throw returned";
   } catch (const Nurvo::MethodFault::Exception& e) {
      EXPECT_STREQ(e.what(), "zyn.fault.SecurityConfigFault");
      const auto* own = dynamic_cast<const SecurityConfigFault::Exception*>(&e);
      ASSERT_NE(own, nullptr) << "the fault's own exception class";
      EXPECT_EQ(own->GetFault().GetPtr(), fault.GetPtr());
      std::unique_ptr<Brakvel::Exception> copy(e.Clone());
      EXPECT_NE(dynamic_cast<SecurityConfigFault::Exception*>(copy.get()), nullptr);
   }
   std::unique_ptr<Nurvo::MethodFault::Exception> made(fault->CreateException());
   EXPECT_THROW(made->Throw(), SecurityConfigFault::Exception);

   // No property to serve: every index is a no-op that reads as set; two
   // faults compare equal and a copy is of the fault's class.
   const Nurvo::DataTypeInfo* record = DoType("zyn.fault.SecurityConfigFault")->GetDataTypeInfo();
   EXPECT_EQ(record->properties[0].name, nullptr);
   for (int index : {-1, 0, 1}) {
      EXPECT_EQ(record->peek(fault.GetPtr(), index), nullptr);
      EXPECT_TRUE(record->isset(fault.GetPtr(), index));
      record->unset(fault.GetPtr(), index);
   }
   Ref<SecurityConfigFault> other = Make<SecurityConfigFault>("zyn.fault.SecurityConfigFault");
   EXPECT_TRUE(fault->_IsEqual(other.GetPtr(), false));
   Ref<Nurvo::Any> copy(fault->_Clone());
   EXPECT_NE(dynamic_cast<SecurityConfigFault*>(copy.GetPtr()), nullptr);
}

} // namespace
