// Faults of the management API: type records and exact type tests, text,
// equality, and their thrown form.

#include "brakvel/system.h"
#include "kox/faults.h"
#include "kox/referenceTypes.h"
#include "nurvo/managedObjectNotFound.h"
#include "nurvo/staticTypes.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Brakvel::MakeRef;
using Brakvel::Ref;
using Nurvo::DataObjectType;
using Nurvo::GetDoType;
using Nurvo::GetMoType;
using Nurvo::MakeMoRef;
using Nurvo::MethodFault;
using Nurvo::Fault::ManagedObjectNotFound;
using namespace Kox::Fault;

// Every fault class with its type name and its parent's: a wrong parent in a
// declaration shows up here.
TEST(FaultTypeTest, NamesAndHierarchy)
{
   struct Case {
      const DataObjectType* type;
      const char* name;
      const char* parent;
   };
// The class name turned into text labels the failure messages. The parent's name is the column
// that gets compared.
#define ROW(Class, Parent) {GetDoType<Class>(), #Class, Parent}
   const std::vector<Case> cases = {
      ROW(MethodFault, "yendl.DynamicData"),
      ROW(ManagedObjectNotFound, "yendl.MethodFault"),
      ROW(KoxFault, "yendl.MethodFault"),
      ROW(InsufficientResourcesFault, "kox.fault.KoxFault"),
      ROW(InsufficientCpuResourcesFault, "kox.fault.InsufficientResourcesFault"),
      ROW(InsufficientMemoryResourcesFault, "kox.fault.InsufficientResourcesFault"),
      ROW(InsufficientHostCpuCapacityFault, "kox.fault.InsufficientResourcesFault"),
      ROW(InsufficientHostMemoryCapacityFault, "kox.fault.InsufficientResourcesFault"),
      ROW(InsufficientFailoverResourcesFault, "kox.fault.InsufficientResourcesFault"),
      ROW(InsufficientStandbyCpuResource, "kox.fault.InsufficientResourcesFault"),
      ROW(InsufficientStandbyMemoryResource, "kox.fault.InsufficientResourcesFault"),
      ROW(InsufficientStorageIops, "kox.fault.InsufficientResourcesFault"),
      ROW(InsufficientStorageSpace, "kox.fault.InsufficientResourcesFault"),
      ROW(InsufficientNetworkCapacity, "kox.fault.InsufficientResourcesFault"),
      ROW(InsufficientPerCpuCapacity, "kox.fault.InsufficientResourcesFault"),
      ROW(InsufficientAgentVmsDeployed, "kox.fault.InsufficientResourcesFault"),
      ROW(InsufficientGrumetResourcesFault, "kox.fault.InsufficientResourcesFault"),
      ROW(NoDiskSpace, "kox.fault.KoxFault"),
      ROW(FileTooLarge, "kox.fault.KoxFault"),
      ROW(NumVirtualCpusExceedsLimit, "kox.fault.KoxFault"),
      ROW(VmFaultToleranceTooManyVMsOnHost, "kox.fault.KoxFault"),
      ROW(VmFaultToleranceTooManyFtVcpusOnHost, "kox.fault.KoxFault"),
      ROW(VmConfigFault, "kox.fault.KoxFault"),
      ROW(VirtualHardwareCompatibilityIssue, "kox.fault.VmConfigFault"),
      ROW(NotEnoughCpus, "kox.fault.VirtualHardwareCompatibilityIssue"),
      ROW(NotEnoughLogicalCpus, "kox.fault.NotEnoughCpus"),
      ROW(CannotAccessVmComponent, "kox.fault.VmConfigFault"),
      ROW(CannotAccessVmDevice, "kox.fault.CannotAccessVmComponent"),
      ROW(CannotAccessNetwork, "kox.fault.CannotAccessVmDevice"),
      ROW(RuleViolation, "kox.fault.VmConfigFault"),
      ROW(SoftRuleVioCorrectionDisallowed, "kox.fault.RuleViolation"),
      ROW(SoftRuleVioCorrectionImpact, "kox.fault.RuleViolation"),
      ROW(QuarantineModeFault, "kox.fault.VmConfigFault"),
      ROW(NoCompatibleHost, "kox.fault.KoxFault"),
      ROW(NoCompatibleHardAffinityHost, "kox.fault.NoCompatibleHost"),
      ROW(NoCompatibleSoftAffinityHost, "kox.fault.NoCompatibleHost"),
      ROW(NoConnectedDatastore, "kox.fault.KoxFault"),
      ROW(InvalidState, "kox.fault.KoxFault"),
      ROW(InvalidHostState, "kox.fault.InvalidState"),
      ROW(InvalidDatastoreState, "kox.fault.InvalidState"),
      ROW(NoActiveHostInCluster, "kox.fault.InvalidState"),
      ROW(WillLoseHAProtection, "kox.fault.KoxFault"),
      ROW(UnableToPlacePrerequisiteGroup, "kox.fault.KoxFault"),
      ROW(UnableToPlaceAtomicVmGroup, "kox.fault.KoxFault"),
      ROW(WyxDisabledOnVm, "kox.fault.KoxFault"),
      ROW(WyxZabrixIncompatibleFault, "kox.fault.KoxFault"),
      ROW(WyxPlacementRequiresVmsInTopologicalOrder, "kox.fault.KoxFault"),
      ROW(StorageZabrixIncompatible, "kox.fault.KoxFault"),
      ROW(StorageWyxCannotMoveTemplate, "kox.fault.KoxFault"),
      ROW(StorageWyxCannotMoveFTVm, "kox.fault.KoxFault"),
      ROW(StorageWyxCannotMoveDiskInMultiWriterMode, "kox.fault.KoxFault"),
      ROW(StorageWyxRelocateDisabled, "kox.fault.KoxFault"),
      ROW(StorageWyxCannotMoveManuallyPlacedSwapFile, "kox.fault.KoxFault"),
      ROW(StorageWyxCannotMoveVmInUserFolder, "kox.fault.KoxFault"),
      ROW(StorageWyxCannotMoveVmWithMountedCDROM, "kox.fault.KoxFault"),
      ROW(StorageWyxCannotMoveVmWithNoFilesInLayout, "kox.fault.KoxFault"),
      ROW(StorageWyxCannotMoveIndependentDisk, "kox.fault.KoxFault"),
      ROW(StorageWyxCannotMoveSharedDisk, "kox.fault.KoxFault"),
      ROW(StorageWyxCannotMoveManuallyPlacedVm, "kox.fault.KoxFault"),
      ROW(StorageWyxUnableToMoveFiles, "kox.fault.KoxFault"),
      ROW(StorageWyxDisabledOnVm, "kox.fault.KoxFault"),
      ROW(StorageWyxIolbDisabledInternally, "kox.fault.KoxFault"),
      ROW(StorageWyxGuxDiskNotMovable, "kox.fault.KoxFault"),
   };
#undef ROW
   // Insertion reports false for a name that is already present, which would mean that two classes
   // carry the same type name.
   std::set<std::string> names;
   for (const Case& c : cases) {
      // Fatal on null, because the lines below read through the pointer. The same holds for the
      // base; even the topmost row, MethodFault, has one.
      ASSERT_NE(c.type, nullptr) << c.name;
      EXPECT_EQ(c.type->GetKind(), Nurvo::Type::FAULT) << c.name;
      ASSERT_NE(c.type->GetBase(), nullptr) << c.name;
      // Compares only the direct parent. Since the parents have rows of their own, the chain is
      // covered step by step: NotEnoughLogicalCpus, NotEnoughCpus,
      // VirtualHardwareCompatibilityIssue, VmConfigFault, KoxFault, MethodFault. A new fault needs
      // a row here to be covered.
      EXPECT_STREQ(c.type->GetBase()->GetName(), c.parent) << c.name;
      // Holds for the first row too, as a type counts as being its own kind.
      EXPECT_TRUE(c.type->IsA(GetDoType<Nurvo::MethodFault>())) << c.name;
      EXPECT_TRUE(names.insert(c.type->GetName()).second) << "two records named " << c.name;
   }
   EXPECT_STREQ(GetDoType<MethodFault>()->GetName(), "yendl.MethodFault");
}

TEST(FaultTypeTest, ExactTypeAndIsA)
{
   // All three are held as KoxFault, so the type found below must come from the object itself and
   // not from the variable's declared class.
   Ref<KoxFault> impact = MakeRef<SoftRuleVioCorrectionImpact>();
   Ref<KoxFault> rule = MakeRef<RuleViolation>();
   Ref<KoxFault> logical = MakeRef<NotEnoughLogicalCpus>();
   struct Case {
      const char* what;
      // A reference to one of the variables above and not a copy. An entry has to name a
      // Ref<KoxFault> that outlives the table; a Ref of another class would be converted into a
      // temporary.
      const Ref<KoxFault>& fault;
      const DataObjectType* type;
      bool exactly;
      bool isA;
   };
   const std::vector<Case> cases = {
      {"rule violation is exactly itself", rule, GetDoType<RuleViolation>(), true, true},
      {"a derived fault is not exactly its base", impact, GetDoType<RuleViolation>(), false, true},
      {"derived is exactly itself", impact, GetDoType<SoftRuleVioCorrectionImpact>(), true, true},
      {"a base is not its derived type", rule, GetDoType<SoftRuleVioCorrectionImpact>(), false, false},
      {"two levels down", logical, GetDoType<VirtualHardwareCompatibilityIssue>(), false, true},
      {"siblings", logical, GetDoType<CannotAccessVmComponent>(), false, false},
      {"every fault is a KoxFault", logical, GetDoType<KoxFault>(), false, true},
      {"and a MethodFault", rule, GetDoType<Nurvo::MethodFault>(), false, true},
   };
   for (const Case& c : cases) {
      // The exact test is a comparison of record addresses, which works because a class has one
      // record. IsA instead follows the parents: NotEnoughLogicalCpus reaches
      // VirtualHardwareCompatibilityIssue by way of NotEnoughCpus.
      EXPECT_EQ(c.fault->_GetDataType() == c.type, c.exactly) << c.what;
      EXPECT_EQ(c.fault->_GetDataType()->IsA(c.type), c.isA) << c.what;
   }
   EXPECT_TRUE(Nurvo::IsExactly<RuleViolation>(*rule));
   EXPECT_FALSE(Nurvo::IsExactly<RuleViolation>(*impact));
   // The type record is the same whether asked of the class or of an object.
   EXPECT_EQ(impact->_GetDataType(), GetDoType<SoftRuleVioCorrectionImpact>());
}

TEST(FaultTextTest, TypeNameAndFilledFields)
{
   auto memory = MakeRef<InsufficientMemoryResourcesFault>();
   memory->unreserved = 1048576;
   memory->requested = 3145728;
   auto cpu = MakeRef<InsufficientCpuResourcesFault>();
   cpu->unreserved = -200;
   cpu->requested = 500;
   auto logical = MakeRef<NotEnoughLogicalCpus>();
   logical->numCpuDest = 8;
   logical->numCpuVm = 16;
   // Copied before the host is set, so logical itself stays without one. The two rows then show
   // the same fault with and without the reference in its text.
   auto logicalWithHost = MakeRef<NotEnoughLogicalCpus>(*logical);
   logicalWithHost->host = MakeMoRef(GetMoType<Kox::HostSystem>(), "host-4");
   auto network = MakeRef<CannotAccessNetwork>();
   network->device = "Network adapter 1";
   network->backing = "VM Network";
   auto ftVms = MakeRef<VmFaultToleranceTooManyVMsOnHost>();
   // hostName is left unset and does not appear in the expected text, while ftVcpus sets it and
   // shows it in quotes.
   ftVms->maxNumFtVms = 4;
   auto ftVcpus = MakeRef<VmFaultToleranceTooManyFtVcpusOnHost>();
   ftVcpus->maxNumFtVcpus = 8;
   ftVcpus->hostName = "host 1";
   auto quarantine = MakeRef<QuarantineModeFault>();
   // The value holds two quotes and one backslash. In the text each of them gets a backslash in
   // front, so the end of the quoted value stays recognisable.
   quarantine->vmName = "vm \"a\" \\ b";
   quarantine->faultType = QuarantineModeFault::FAULTTYPE_CORRECTIONIMPACT;
   // Nothing is set here, and still the text shows vmName="". A plain string is printed even when
   // empty; only an unset optional or a null reference is left out.
   auto soft = MakeRef<NoCompatibleSoftAffinityHost>();
   auto grumet = MakeRef<InsufficientGrumetResourcesFault>();
   grumet->freeSpaceInMB = 10;
   grumet->freeSpace = 10485760;
   grumet->requestedSpaceInMB = 20;
   grumet->requestedSpace = 20971520;
   auto standby = MakeRef<InsufficientStandbyCpuResource>();
   standby->available = 12000;
   standby->requested = 24000;
   auto gux = MakeRef<StorageWyxGuxDiskNotMovable>();
   // The leading blank has to survive, which the quotes in the expected text make visible.
   gux->text = " 7 9";
   auto vcpus = MakeRef<NumVirtualCpusExceedsLimit>();
   vcpus->maxSupportedVcpus = 64;

   struct Case {
      Ref<KoxFault> fault;
      const char* text;
   };
   // The text is the type name followed by the fields in a fixed order. Plain fields appear with
   // their default if nobody set them, such as connected=false for the network fault, whose null
   // network reference is missing from the text.
   const std::vector<Case> cases = {
      {MakeRef<InsufficientResourcesFault>(), "kox.fault.InsufficientResourcesFault"},
      {MakeRef<InvalidState>(), "kox.fault.InvalidState"},
      {memory, "kox.fault.InsufficientMemoryResourcesFault unreserved=1048576 requested=3145728"},
      {cpu, "kox.fault.InsufficientCpuResourcesFault unreserved=-200 requested=500"},
      {logical, "kox.fault.NotEnoughLogicalCpus numCpuDest=8 numCpuVm=16"},
      {logicalWithHost, "kox.fault.NotEnoughLogicalCpus numCpuDest=8 numCpuVm=16 host=HostSystem:host-4"},
      {network, "kox.fault.CannotAccessNetwork device=\"Network adapter 1\" backing=\"VM Network\" connected=false"},
      {ftVms, "kox.fault.VmFaultToleranceTooManyVMsOnHost maxNumFtVms=4"},
      {ftVcpus, "kox.fault.VmFaultToleranceTooManyFtVcpusOnHost maxNumFtVcpus=8 hostName=\"host 1\""},
      {quarantine, "kox.fault.QuarantineModeFault vmName=\"vm \\\"a\\\" \\\\ b\" faultType=\"correctionImpact\""},
      {soft, "kox.fault.NoCompatibleSoftAffinityHost vmName=\"\""},
      {grumet, "kox.fault.InsufficientGrumetResourcesFault freeSpaceInMB=10 freeSpace=10485760 requestedSpaceInMB=20 "
               "requestedSpace=20971520"},
      {standby, "kox.fault.InsufficientStandbyCpuResource available=12000 requested=24000"},
      {gux, "kox.fault.StorageWyxGuxDiskNotMovable text=\" 7 9\""},
      {vcpus, "kox.fault.NumVirtualCpusExceedsLimit maxSupportedVcpus=64"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.fault->ToString(), c.text);
   }
}

TEST(FaultEqualityTest, AreEqualAnys)
{
   // The helpers build a new object for each use, so equal rows in the table can be equal only by
   // content and never because both sides are the same object.
   auto vmRef = [](const char* id) { return MakeMoRef(GetMoType<Kox::VirtualMachine>(), id); };
   auto memory = [](int64_t unreserved, int64_t requested) {
      auto f = MakeRef<InsufficientMemoryResourcesFault>();
      f->unreserved = unreserved;
      f->requested = requested;
      return Ref<KoxFault>(f);
   };
   // Carries the same field names and the same values, 1 and 2, as memory(1, 2), so the type is
   // all that separates the two.
   auto cpu = MakeRef<InsufficientCpuResourcesFault>();
   cpu->unreserved = 1;
   cpu->requested = 2;
   auto network = [](Ref<Nurvo::MoRef> ref) {
      auto f = MakeRef<CannotAccessNetwork>();
      f->device = "nic";
      f->network = std::move(ref);
      return Ref<KoxFault>(f);
   };
   // Takes an optional so that the table can tell "no name" from "an empty name", which must not
   // compare equal.
   auto ftVms = [](Brakvel::Optional<std::string> hostName) {
      auto f = MakeRef<VmFaultToleranceTooManyVMsOnHost>();
      f->hostName = std::move(hostName);
      return Ref<KoxFault>(f);
   };
   struct Case {
      const char* what;
      Ref<KoxFault> a;
      Ref<KoxFault> b;
      bool equal;
   };
   const std::vector<Case> cases = {
      {"two nulls", nullptr, nullptr, true},
      {"null and a fault", nullptr, memory(1, 2), false},
      {"equal fields", memory(1, 2), memory(1, 2), true},
      {"a field differs", memory(1, 2), memory(1, 3), false},
      {"other type, same fields", memory(1, 2), cpu, false},
      {"base and derived", MakeRef<RuleViolation>(), MakeRef<SoftRuleVioCorrectionImpact>(), false},
      {"no fields", MakeRef<NoDiskSpace>(), MakeRef<NoDiskSpace>(), true},
      {"references compared by value", network(vmRef("net-1")), network(vmRef("net-1")), true},
      {"references differ", network(vmRef("net-1")), network(vmRef("net-2")), false},
      {"reference and null", network(vmRef("net-1")), network(nullptr), false},
      {"unset and empty optional", ftVms(std::nullopt), ftVms(std::string()), false},
      {"both optionals unset", ftVms(std::nullopt), ftVms(std::nullopt), true},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(Nurvo::AreEqualAnys(c.a, c.b), c.equal) << c.what;
      // This comparison has no direction, so each row must give the same answer with its sides
      // exchanged.
      EXPECT_EQ(Nurvo::AreEqualAnys(c.b, c.a), c.equal) << c.what << " (swapped)";
   }
}

// Throws the fault's exception form as a caller of a base class sees it.
template <class F>
[[noreturn]] void Raise(Ref<F> fault)
{
   // The exception class follows from the declared class of the Ref, not from the object in it.
   // Handlers match as expected only if F is the fault's actual class, so callers pass the Ref
   // they got from MakeRef and not one to a base.
   throw typename F::Exception(std::move(fault));
}

TEST(FaultExceptionTest, CaughtAsPlatformExceptionWithItsFault)
{
   auto fault = MakeRef<InvalidState>();
   try {
      // The Ref is passed by value, which adds a count. That count moves on into the exception and
      // is given back when the exception goes, so 1 remains after the handler.
      Raise(fault);
      FAIL() << "not thrown";
   } catch (const Brakvel::Exception& e) {
      EXPECT_STREQ(e.what(), "kox.fault.InvalidState");
      // The handler sees only the platform's base class. The cast gets back to the fault and gives
      // null if the exception carries none.
      auto* methodFault = dynamic_cast<const Nurvo::MethodFault::Exception*>(&e);
      ASSERT_NE(methodFault, nullptr);
      // The exception hands out the very object that was raised, not a copy of it.
      EXPECT_EQ(methodFault->GetFault().GetPtr(), fault.GetPtr());
      EXPECT_TRUE(Nurvo::IsExactly<InvalidState>(*methodFault->GetFault()));
   }
   // The exception held the fault's count and gave it back.
   EXPECT_EQ(fault->GetRefCount(), 1);
}

// A generated fault's exception gives the platform exception's account:
// where it was raised, the stack, and the whole of it written out under its
// own class name.
TEST(FaultExceptionTest, TellsWhereItWasRaisedWithTheStack)
{
   try {
      Raise(MakeRef<InvalidState>());
      FAIL() << "not thrown";
   } catch (const Nurvo::MethodFault::Exception& e) {
      EXPECT_FALSE(e.Where().empty());
      // Fatal if there is no stack, because the comparison below reads through it.
      ASSERT_TRUE(e.GetBacktrace());
      std::ostringstream out;
      e.Dump(out);
      // The first line starts with the class that was thrown, although the handler names a base
      // class. The position and the stack are taken from the exception itself, since both change
      // with the build.
      EXPECT_EQ("Kox::Fault::InvalidState::Exception: kox.fault.InvalidState\n   raised at " + e.Where() + "\n" +
                   e.GetBacktrace()->ToString(),
                out.str());
      // A clone tells the same.
      std::unique_ptr<Brakvel::Exception> clone(e.Clone());
      EXPECT_EQ(e.Where(), clone->Where());
      // Equal pointers mean that the clone refers to the stack recorded at the throw and does not
      // record one of its own.
      EXPECT_EQ(e.GetBacktrace().GetPtr(), clone->GetBacktrace().GetPtr());
   }
}

TEST(FaultExceptionTest, HandlerOfABaseFaultCatchesDerivedOnes)
{
   auto host = MakeRef<InvalidHostState>();
   try {
      // The handlers are tried from top to bottom. The one for NoDiskSpace comes first to show
      // that it lets the exception pass: both faults derive from KoxFault, but neither from the
      // other.
      Raise(host);
   } catch (const NoDiskSpace::Exception&) {
      FAIL() << "caught by an unrelated fault's handler";
   } catch (const InvalidState::Exception& e) {
      // The typed accessor gives the fault as the handler's class.
      Ref<InvalidState> caught = e.GetFault();
      EXPECT_EQ(caught.GetPtr(), host.GetPtr());
      // The handler's class changes only how the fault is seen. The object is still an
      // InvalidHostState, so the exact test fails.
      EXPECT_FALSE(Nurvo::IsExactly<InvalidState>(*caught));
   }

   auto memory = MakeRef<InsufficientMemoryResourcesFault>();
   // Only this field is set. The text read through the KoxFault handler still names the derived
   // fault and prints requested with its default of 0.
   memory->unreserved = 5;
   try {
      Raise(memory);
   } catch (const KoxFault::Exception& e) {
      EXPECT_STREQ(e.what(), "kox.fault.InsufficientMemoryResourcesFault unreserved=5 requested=0");
   }

   try {
      // The reverse of the first case. The derived fault's handler stands first and must not
      // match, so the exception goes on to the MethodFault handler below it.
      Raise(MakeRef<InvalidState>());
   } catch (const InvalidHostState::Exception&) {
      FAIL() << "a base fault caught by a derived fault's handler";
   } catch (const Nurvo::MethodFault::Exception& e) {
      EXPECT_TRUE(Nurvo::IsExactly<InvalidState>(*e.GetFault()));
   }
}

TEST(FaultExceptionTest, ManagedObjectNotFoundNamesItsObject)
{
   auto fault = MakeRef<Nurvo::Fault::ManagedObjectNotFound>();
   fault->obj = MakeMoRef(GetMoType<Kox::VirtualMachine>(), "vm-9");
   try {
      Raise(fault);
   } catch (const Nurvo::Fault::ManagedObjectNotFound::Exception& e) {
      // The reference may be null, so it is checked before the next line reads through it.
      ASSERT_TRUE(e.GetFault()->obj);
      // A reference prints as its type's short name and its id, joined by a colon; the fault's own
      // text uses the same form.
      EXPECT_EQ(e.GetFault()->obj->ToString(), "VirtualMachine:vm-9");
      EXPECT_STREQ(e.what(), "ManagedObjectNotFound obj=VirtualMachine:vm-9");
   }
   try {
      // The same fault can be raised a second time, because each throw wraps it in a new exception
      // and leaves the fault as it was.
      Raise(fault);
   } catch (const Brakvel::Exception& e) {
      // A work item's generic handler would see it too, so the specific
      // handler has to come first.
      EXPECT_NE(dynamic_cast<const Nurvo::Fault::ManagedObjectNotFound::Exception*>(&e), nullptr);
   }
   // Without an object the fault prints no field.
   EXPECT_EQ(Nurvo::Fault::ManagedObjectNotFound().ToString(), "ManagedObjectNotFound");
}

TEST(FaultExceptionTest, CopiedExceptionKeepsTheFault)
{
   // Declared outside the block so that it outlives both the original exception and the local Ref.
   Brakvel::Optional<InvalidState::Exception> copy;
   {
      auto fault = MakeRef<InvalidState>();
      InvalidState::Exception original(fault);
      // At this point the fault has three holders: the local Ref, the original and the copy. The
      // end of the block removes the first two, which leaves the count of 1 checked below.
      copy.emplace(original);
   }
   // Only the copy holds the fault now.
   const Nurvo::MethodFault::Exception& held = *copy;
   EXPECT_EQ(held.GetFault()->GetRefCount(), 1);
   EXPECT_STREQ(copy->what(), "kox.fault.InvalidState");
}

TEST(StaticTypesTest, InitializeIsIdempotent)
{
   Nurvo::InitializeStaticTypes();
   // The address is remembered because code keeps plain pointers to type records. A second
   // initialization that built new records would leave such pointers naming something other than
   // the current type.
   const DataObjectType* before = GetDoType<Nurvo::MethodFault>();
   Nurvo::InitializeStaticTypes();
   EXPECT_EQ(GetDoType<Nurvo::MethodFault>(), before);
   // Classes written by hand that derive from DataObject hang below the root.
   EXPECT_STREQ(GetDoType<Nurvo::DataObject>()->GetName(), "yendl.DynamicData");
   // The root has no base, which is where a walk up the parents ends.
   EXPECT_EQ(GetDoType<Nurvo::DataObject>()->GetBase(), nullptr);
   // Two class names share one record, so a type test against either of them gives the same
   // answer.
   EXPECT_EQ(GetDoType<Nurvo::DynamicData>(), GetDoType<Nurvo::DataObject>());
}

} // namespace
