// The host-agent service zynapi.ZynaService: its method and property rows,
// method objects, property lookup, its client stub through an adapter that
// records what is sent and answers what the test sets, and its server dispatch
// (onto a stub, so every dispatched call shows up as a recorded call).

#include "zynapi/zynapi/types.h"

#include "nurvo/enumFuncs.h"
#include "nurvo/faults.h"
#include "nurvo/primitive.h"
#include "nurvo/staticTypes.h"
#include "nurvo/typeRegistry.h"

#include "brakvel/typeMismatch.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using Brakvel::MakeRef;
using Brakvel::Ref;
using Brakvel::RefVector;
using Nurvo::Any;
using Nurvo::ManagedMethod;
using Nurvo::MoRef;

// The version carried by result rows that are void or of a primitive type such as int or string,
// whatever version the method itself has.
constexpr const char* kV0 = "yendl.version.version0";

// The list ends with a null pointer, and a row without faults may have a null list; both end the
// loop. Order and repeats are kept, because the ReconfigVm check needs them.
std::vector<std::string> FaultNames(const Nurvo::MethodTypeInfo& row)
{
   std::vector<std::string> names;
   for (const Nurvo::TypeInfo* const* fault = row.faults; fault != nullptr && *fault != nullptr; ++fault) {
      names.push_back((*fault)->name);
   }
   return names;
}

// An adapter that records the calls and answers with a reply set by the test.
class CannedAdapter : public Nurvo::StubAdapter {
public:
   // Answers each method with the same reply and makes no check that the reply fits it. A test can
   // therefore feed the stub a null or a value of the wrong class and watch how the stub converts
   // it.
   void Invoke(MoRef*, ManagedMethod* method, RefVector& args, Ref<Any>& result, Nurvo::RequestContext*) override
   {
      methods.push_back(method);
      // A copy, so a test can look at the arguments after the stub call has returned. Only the
      // latest call's arguments are kept, while methods grows until a test clears it.
      lastArgs = args;
      result = reply;
   }
   // Completes inside the call itself, with a null exception and the current reply, so a test can
   // check the outcome at once without waiting. The item is passed on just as it came in.
   void StartInvoke(MoRef*, ManagedMethod* method, const RefVector& args,
                    const Nurvo::Stub::CompletionFunctor& completion, Ref<Brakvel::System::ScheduledItem>& item,
                    Nurvo::RequestContext*) override
   {
      methods.push_back(method);
      lastArgs = args;
      completion(item.GetPtr(), nullptr, reply.GetPtr());
   }

   // Left null it stands for a missing answer, which the stub treats differently for arrays, data
   // objects and primitives.
   Ref<Any> reply;
   // Plain pointers are compared by identity with the type's own method objects; back() is the
   // most recent call.
   std::vector<ManagedMethod*> methods;
   RefVector lastArgs;
};

// Each test gets a fresh adapter and a fresh client stub. The stub serves two ends: called
// directly it shows the client side, and passed to the dispatch as the served object it shows the
// server side, with the adapter recording what arrives in both cases.
class ZynaServiceTest : public ::testing::Test {
protected:
   // The steps depend on each other: types must be initialized before the service is looked up,
   // and the reference and the adapter must exist before the stub is made from them. A fatal
   // failure here keeps the test body from running.
   void SetUp() override
   {
      Nurvo::InitializeStaticTypes();
      service = Nurvo::GetMoType<Zynapi::ZynaService>();
      ASSERT_NE(service, nullptr);
      record = service->GetManagedTypeInfo();
      ASSERT_NE(record, nullptr);
      ref = Nurvo::MakeMoRef(service, "zyna-1");
      canned = MakeRef<CannedAdapter>();
      Ref<Nurvo::Stub> made = service->CreateStub(ref.GetPtr(), canned.GetPtr(), nullptr);
      // CreateStub returns the general stub class; the typed operations need the derived one, so a
      // stub of another class gives null and is caught on the next line.
      stub = Ref<Zynapi::ZynaServiceStub>(dynamic_cast<Zynapi::ZynaServiceStub*>(made.GetPtr()));
      ASSERT_NE(stub, nullptr);
      // A reference to the root managed-object type will do, because the tests only ask whether
      // this same object comes back.
      task = Nurvo::MakeMoRef(Nurvo::GetManagedObjectRootType(), "task-7");
   }

   // A present argument of the parameter's type, or null where null is
   // allowed (optional parameters, data objects, arrays, references).
   Ref<Any> ArgumentFor(const Nurvo::ParamInfo& p)
   {
      // Checked before the type name, so an optional string or an array of strings also gets null
      // and not "x".
      if (p.IsOptional() || p.IsArray()) {
         return nullptr;
      }
      // The type is recognized by its registered name, which leaves the helper independent of the
      // C++ parameter types.
      const std::string type = p.GetType()->GetName();
      if (type == "string") {
         return Nurvo::Primitive<std::string>::Factory::Create("x");
      }
      if (type == "int") {
         return Nurvo::Primitive<int32_t>::Factory::Create(3);
      }
      if (type == "long") {
         return Nurvo::Primitive<int64_t>::Factory::Create(4);
      }
      if (type == "boolean") {
         return Nurvo::Primitive<bool>::Factory::Create(true);
      }
      if (type == "dateTime") {
         return Nurvo::Primitive<Nurvo::DateTime>::Factory::Create(Nurvo::DateTime());
      }
      // The one enumeration with a branch here. It is boxed with its own class, since the dispatch
      // refuses a box of another class.
      if (type == "kox.VirtualMachine.PowerState") {
         return Ref<Any>(Nurvo::IntToEnumImpl<Kox::VirtualMachine::PowerState>(1));
      }
      // Data objects and references end up here as null. A required parameter of a further
      // primitive type would end up here too and be refused by Dispatch as missing, so such a type
      // needs a branch above.
      return nullptr;
   }

   RefVector ArgumentsFor(const ManagedMethod* m)
   {
      // One slot for each parameter, including those left null: the position carries the meaning,
      // and Dispatch refuses a vector of the wrong length.
      RefVector args(m->GetParams().size());
      for (size_t i = 0; i < m->GetParams().size(); ++i) {
         args[i] = ArgumentFor(m->GetParams()[i]);
      }
      return args;
   }

   Nurvo::ManagedObjectType* service = nullptr;
   // The static record behind service. Tests read it directly to see the raw rows, and go through
   // service to see the objects built from them.
   const Nurvo::ManagedTypeInfo* record = nullptr;
   Ref<MoRef> ref;
   Ref<CannedAdapter> canned;
   Ref<Zynapi::ZynaServiceStub> stub;
   // Used as the reply to task methods and compared by address with what comes out.
   Ref<MoRef> task;
};

// The raw rows are walked for totals and for rules that hold on each of them, then chosen rows are
// compared with the method objects built from them.
TEST_F(ZynaServiceTest, MethodRowsTasksParametersAndFaults)
{
   int methods = 0;
   int tasks = 0;
   int params = 0;
   int faults = 0;
   // The method table has no stored length; a row with a null name ends it.
   for (const Nurvo::MethodTypeInfo* m = record->methods; m->name != nullptr; ++m) {
      ++methods;
      const std::string wire = m->wsdlName;
      // This local flag hides the fixture's task reference for the length of the loop.
      const bool task = m->isTask;
      // The size test comes first because size() - 5 would wrap around for a shorter name.
      // QipCopyZyna_Task has 16 characters, so the comparison starts at 11 and sees "_Task".
      EXPECT_EQ(task, wire.size() > 5 && wire.compare(wire.size() - 5, 5, "_Task") == 0)
         << m->name << ": a wire name ends in _Task exactly for a task method";
      tasks += task ? 1 : 0;
      EXPECT_FALSE(m->isInternal) << m->name;
      EXPECT_EQ(m->privId, nullptr) << m->name;
      // Parameter rows end with flags of -1, unlike method rows, which end with a null name.
      for (const Nurvo::ParamTypeInfo* p = m->params; p->flags != -1; ++p) {
         ++params;
         EXPECT_EQ(p->privId, nullptr) << m->name << "." << p->name;
      }
      // Counts entries, not distinct faults, so a fault named twice by one method adds two to the
      // total.
      faults += static_cast<int>(FaultNames(*m).size());
   }
   EXPECT_EQ(methods, 113);
   // With 113 methods in all, this leaves 65 that return their declared result directly.
   EXPECT_EQ(tasks, 48);
   EXPECT_EQ(params, 225);
   EXPECT_EQ(faults, 168);

   // Rows as the method objects show them, spot by spot.
   struct Row {
      // The slot is the method's index in the table, the same number that Dispatch takes and
      // GetIndex returns.
      int slot;
      const char* name;
      const char* wire;
      // In the rows below this is 1 for the task methods and 0 for the others.
      int32_t flags;
      const char* since;
      // For a task method this is the type declared for the finished task, although the call
      // itself hands back a task reference.
      const char* resultType; // null for void
      int32_t resultFlags;
      const char* resultSince; // null: the version of the management API's result type
      size_t params;
   };
   const char* v1 = "zynapi.version.version1";
   // The rows include names that do not follow from each other: MakeDirectory goes over the wire
   // as CreateDirectoryZyna, and retrievePermissionInfo as RetrieveHostPermissionInfo without the
   // usual ending. A wire name therefore has to be read from the table and cannot be built from
   // the method's name.
   const Row rows[] = {
      {0, "setZynuser", "SetZynuserZyna", 0, v1, nullptr, 0, kV0, 4},
      {2, "getDatastore", "GetDatastoreZyna", 0, v1, "zynapi.DatastoreInfo", 0, v1, 1},
      {3, "replaceEmbeddedFilePaths", "ReplaceEmbeddedFilePathsZyna_Task", 1, "zynapi.version.version6",
       "kox.UpdateVirtualMachineFilesResult", 0, nullptr, 2},
      {11, "removeAdminPermission", "RemoveAdminPermissionZyna", 0, v1, "kox.AuthorizationManager.Permission",
       Nurvo::F_ARRAY, nullptr, 1},
      {13, "registerSecondary", "FTManagerRegisterSecondaryVMZyna_Task", 1, v1, "int", 0, kV0, 4},
      {21, "qipCopy", "QipCopyZyna_Task", 1, v1, nullptr, 0, kV0, 1},
      {22, "EnumerateDiskExtents", "EnumerateDiskExtentsZyna", 0, v1, "string", Nurvo::F_ARRAY, kV0, 1},
      {25, "MakeDirectory", "CreateDirectoryZyna", 0, v1, nullptr, 0, kV0, 2},
      {32, "PromoteDisks", "PromoteDisksZyna_Task", 1, "zynapi.version.unstable", nullptr, 0, kV0, 2},
      {42, "markAsTemplate", "MarkAsTemplateZyna_Task", 1, v1, "zynapi.VmLocation", 0, v1, 1},
      {60, "retrieveTaskManager", "RetrieveTaskManagerZyna", 0, v1, "kox.TaskManager", 0, nullptr, 0},
      {71, "Delete", "DeleteFileZyna", 0, v1, nullptr, 0, kV0, 3},
      {74, "retrievePermissionInfo", "RetrieveHostPermissionInfo", 0, "zynapi.version.version6",
       "zynapi.ZynaService.PermissionInfo", Nurvo::F_OPTIONAL, "zynapi.version.version6", 0},
      {101, "refreshSpaceUsageForVm", "RefreshSpaceUsageForVm", 0, v1, nullptr, 0, kV0, 1},
      // The result row carries the result type's version, not the method's.
      {109, "fetchQuickStats", "FetchQuickStatsZyna", 0, "zynapi.version.version6", "zynapi.HeartbeatStats",
       Nurvo::F_OPTIONAL, v1, 0},
      {112, "QueryDulmConfigOption", "QueryDulmConfigOptionZyna", 0, "zynapi.version.version6",
       "kox.StorageResourceManager.DulmConfigOption", 0, nullptr, 0},
   };
   for (const Row& r : rows) {
      ManagedMethod* m = service->GetMethodObject(r.slot);
      ASSERT_NE(m, nullptr) << r.slot;
      EXPECT_STREQ(m->GetName(), r.name) << r.slot;
      EXPECT_STREQ(m->GetWsdlName(), r.wire) << r.name;
      EXPECT_EQ(m->Flags(), r.flags) << r.name;
      EXPECT_STREQ(m->GetVersionName(), r.since) << r.name;
      EXPECT_EQ(m->GetIndex(), r.slot) << r.name;
      // One lookup serves both kinds of name, and both must lead to the same object, not merely to
      // an equal one.
      EXPECT_EQ(m, service->FindMethod(r.name)) << r.name;
      EXPECT_EQ(m, service->FindMethod(r.wire)) << r.name;
      const Nurvo::ParamInfo& result = m->GetResult();
      // A void result still has its row with flags and a version, so the checks after this branch
      // apply to it as well.
      if (r.resultType == nullptr) {
         EXPECT_TRUE(result.IsVoid()) << r.name;
      } else {
         ASSERT_NE(result.GetType(), nullptr) << r.name;
         EXPECT_STREQ(result.GetType()->GetName(), r.resultType) << r.name;
      }
      EXPECT_EQ(result.GetFlags(), r.resultFlags) << r.name;
      if (r.resultSince != nullptr) {
         EXPECT_STREQ(result.GetVersionName(), r.resultSince) << r.name;
      } else {
         // Here the expected version is taken from the result type itself, so the type has to
         // exist before it is read.
         ASSERT_NE(result.GetType(), nullptr) << r.name;
         EXPECT_STREQ(result.GetVersionName(), result.GetType()->GetVersionName()) << r.name;
      }
      EXPECT_EQ(m->GetParams().size(), r.params) << r.name;
   }

   // Parameters added later than their method, and optional ones.
   const ManagedMethod* revert = service->FindMethod("revertToSnapshot");
   ASSERT_NE(revert, nullptr);
   // Fatal, because entries up to index 5 are read below.
   ASSERT_EQ(revert->GetParams().size(), 6u);
   EXPECT_STREQ(revert->GetParams()[2].GetType()->GetName(), "kox.VirtualMachine.PowerState");
   EXPECT_STREQ(revert->GetParams()[2].GetVersionName(), "zynapi.version.version1");
   EXPECT_STREQ(revert->GetParams()[3].GetName(), "suppressPowerOn");
   // A parameter added after its method is optional here: the method has its power state since
   // version1 and suppressPowerOn since version6, so a caller of the older version can leave the
   // latter out.
   EXPECT_EQ(revert->GetParams()[3].GetFlags(), Nurvo::F_OPTIONAL);
   EXPECT_STREQ(revert->GetParams()[3].GetVersionName(), "zynapi.version.version6");
   EXPECT_EQ(revert->GetParams()[5].GetFlags(), Nurvo::F_ARRAY | Nurvo::F_OPTIONAL);
   const ManagedMethod* restore = service->FindMethod("restoreAdminPermissions");
   ASSERT_NE(restore, nullptr);
   EXPECT_STREQ(restore->GetParams()[1].GetVersionName(), "zynapi.version.version7");

   // Fault lists in order; ReconfigVm names the configuration fault twice.
   std::map<std::string, std::vector<std::string>> lists;
   for (const Nurvo::MethodTypeInfo* m = record->methods; m->name != nullptr; ++m) {
      // Keyed by the method's name, not its wire name.
      lists[m->name] = FaultNames(*m);
   }
   // Compared as a whole list, so order and repeats count: kox.fault.VmConfigFault must be both
   // second and last.
   EXPECT_EQ(lists["ReconfigVm"],
             (std::vector<std::string>{"kox.fault.TaskInProgress", "kox.fault.VmConfigFault",
                                       "kox.fault.ConcurrentAccess", "kox.fault.FileFault", "kox.fault.InvalidState",
                                       "kox.fault.InvalidPowerState", "kox.fault.VmConfigFault"}));
   EXPECT_EQ(lists["EnumerateDiskExtents"],
             (std::vector<std::string>{"kox.fault.InvalidDiskFormat", "yendl.fault.SystemError"}));
   EXPECT_EQ(lists["powerOffVm"], (std::vector<std::string>{"yendl.fault.InvalidArgument",
                                                            "kox.fault.InvalidPowerState", "kox.fault.InvalidState"}));
   EXPECT_TRUE(lists["getChanges"].empty());
   EXPECT_EQ(lists["clearHostPool"], std::vector<std::string>{"kox.fault.KoxFault"});
   // The names above come from the raw rows; here the method objects give the faults as resolved
   // types, which also shows that each one was found in the registry.
   for (const ManagedMethod* m : service->GetOwnMethods()) {
      for (const Nurvo::Type* fault : m->GetFaults()) {
         ASSERT_NE(fault, nullptr) << m->GetName() << ": every declared fault is a registered type";
         EXPECT_EQ(fault->GetKind(), Nurvo::Type::FAULT) << m->GetName() << ": " << fault->GetName();
      }
   }

   // Method-name constants.
   EXPECT_STREQ(Zynapi::ZynaService::METHOD_LOGIN, "zynapi.ZynaService.login");
   // The constants use the declared name behind the type's name, not the wire name, which for this
   // method is DeleteFileZyna.
   EXPECT_STREQ(Zynapi::ZynaService::METHOD_DELETE, "zynapi.ZynaService.Delete");
   EXPECT_STREQ(Zynapi::ZynaService::METHOD_QUERYDULMCONFIGOPTION, "zynapi.ZynaService.QueryDulmConfigOption");
   // Ties the constant to the registry: the name composed by the method object must be the same
   // text.
   EXPECT_EQ(service->FindMethod("login")->GetFullName(), Zynapi::ZynaService::METHOD_LOGIN);
}

// Methods and property getters share one array of method objects, so a getter has a dispatch index
// just as a method does.
TEST_F(ZynaServiceTest, MethodObjectsPropertiesAndLookup)
{
   // 113 methods, the two property getters, one more.
   ASSERT_EQ(std::size(gZynapiZynaServiceMethodObjects), 116u);
   // 113 methods and 2 getters make 115 members at indexes 0 to 114. The array has one entry more,
   // the null at 115 that ends it.
   EXPECT_EQ(service->GetMemberCount(), 115);
   EXPECT_STREQ(gZynapiZynaServiceMethodObjects[0]->GetName(), "setZynuser");
   EXPECT_STREQ(gZynapiZynaServiceMethodObjects[112]->GetName(), "QueryDulmConfigOption");
   // Getters follow the methods in property order, so property k has its getter at 113 + k.
   ManagedMethod* userDirectory = gZynapiZynaServiceMethodObjects[113];
   ManagedMethod* serviceGetter = gZynapiZynaServiceMethodObjects[114];
   ASSERT_NE(userDirectory, nullptr);
   ASSERT_NE(serviceGetter, nullptr);
   // A getter is a method object that also knows its property, which is how the two checks below
   // reach the property's name.
   EXPECT_TRUE(userDirectory->IsPropertyGetter());
   EXPECT_STREQ(userDirectory->GetProperty()->GetName(), "userDirectory");
   EXPECT_STREQ(serviceGetter->GetProperty()->GetName(), "service");
   EXPECT_EQ(gZynapiZynaServiceMethodObjects[115], nullptr);

   ASSERT_EQ(service->GetOwnProperties().size(), 2u);
   const Nurvo::PropertyInfo& dir = service->GetOwnProperties()[0];
   const Nurvo::PropertyInfo& svc = service->GetOwnProperties()[1];
   EXPECT_STREQ(dir.GetType()->GetName(), "kox.UserDirectory");
   EXPECT_EQ(dir.GetFlags(), Nurvo::F_READ_ONLY);
   EXPECT_EQ(dir.GetPrivId(), nullptr);
   EXPECT_STREQ(svc.GetType()->GetName(), "kox.ServiceManager.ServiceInfo");
   EXPECT_EQ(svc.GetFlags(), Nurvo::F_ARRAY | Nurvo::F_OPTIONAL | Nurvo::F_READ_ONLY);
   EXPECT_EQ(svc.GetPrivId(), nullptr);

   struct Lookup {
      const char* name;
      int length;
      int index;
   };
   // The rows cover both names, a shortened and a lengthened one, a difference in case and an
   // empty name. "service" with length 6 must miss: the length decides how much is compared, so
   // only "servic" is seen.
   const Lookup lookups[] = {
      {"userDirectory", 13, 0}, {"service", 7, 1}, {"servic", 6, -1}, {"Service", 7, -1},
      {"services", 8, -1},      {"service", 6, -1}, {"", 0, -1},
   };
   ASSERT_NE(record->lookupPropertyIndex, nullptr);
   for (const Lookup& l : lookups) {
      // The record's function and the type's method are asked the same question, so they cannot
      // drift apart unnoticed.
      EXPECT_EQ(record->lookupPropertyIndex(l.name, l.length), l.index) << l.name << "/" << l.length;
      EXPECT_EQ(service->LookupPropertyIndex(l.name, l.length), l.index) << l.name << "/" << l.length;
   }
}

// Each task method makes a full round: boxed arguments enter the dispatch, the typed operation of
// the stub is called, and the adapter sees them boxed again. A wrong index or two swapped
// arguments anywhere on that path shows up as a difference.
TEST_F(ZynaServiceTest, EveryTaskMethodReturnsTheTaskThroughStubAndDispatch)
{
   // Dispatch onto the stub: the arguments are unboxed, the operation of the
   // index is called, the stub sends it with that index's method object, and
   // the task reference comes back as the result whatever the declared one.
   canned->reply = task;
   int tasks = 0;
   for (ManagedMethod* m : service->GetOwnMethods()) {
      if (!m->IsTask()) {
         continue;
      }
      ++tasks;
      // Cleared for each method, so that a size of 1 below proves this dispatch made exactly one
      // call.
      canned->methods.clear();
      RefVector args = ArgumentsFor(m);
      Ref<Any> result;
      service->Dispatch(stub.GetPtr(), m->GetIndex(), args, result);
      // Compared by address: the reference must come back as the same object and must not be
      // converted to the declared result type.
      EXPECT_EQ(result.GetPtr(), static_cast<Any*>(task.GetPtr())) << m->GetName();
      ASSERT_EQ(canned->methods.size(), 1u) << m->GetName();
      // Shows that the index used by the dispatch and the method object used by the stub belong to
      // the same method.
      EXPECT_EQ(canned->methods[0], m) << m->GetName();
      ASSERT_EQ(canned->lastArgs.size(), args.size()) << m->GetName();
      // Null slots must stay null and are not replaced by a default. The others are compared by
      // value, because unboxing and boxing again may yield a different object.
      for (size_t i = 0; i < args.size(); ++i) {
         const Any* sent = canned->lastArgs[i].GetPtr();
         if (args[i] == nullptr) {
            EXPECT_EQ(sent, nullptr) << m->GetName() << " argument " << i;
         } else {
            ASSERT_NE(sent, nullptr) << m->GetName() << " argument " << i;
            EXPECT_TRUE(sent->_IsEqual(args[i].GetPtr(), false)) << m->GetName() << " argument " << i;
         }
      }
   }
   EXPECT_EQ(tasks, 48);

   // The typed forms: results declared int, string, long or a data object
   // still hand back the task.
   Ref<MoRef> out;
   stub->RegisterSecondary(1, "uuid", "/vm.cfg", Brakvel::Optional<std::string>(), out);
   EXPECT_EQ(out, task);
   // Reset before each call; otherwise the reference left by the previous call would satisfy the
   // next check.
   out = nullptr;
   stub->UploadFileHttp("src", "dst", false, nullptr, out);
   EXPECT_EQ(out, task);
   out = nullptr;
   stub->MarkAsTemplate("/vm.cfg", out);
   EXPECT_EQ(out, task);
   out = nullptr;
   auto spec = MakeRef<Zynapi::QipCopySpec>();
   stub->QipCopy(spec.GetPtr(), out);
   EXPECT_EQ(out, task) << "declared void, yet the task reference comes back";
   EXPECT_EQ(canned->methods.back(), service->FindMethod("qipCopy"));
   ASSERT_EQ(canned->lastArgs.size(), 1u);
   // A data-object argument is passed on as the same object and not copied, hence the comparison
   // of addresses.
   EXPECT_EQ(canned->lastArgs[0].GetPtr(), static_cast<Any*>(spec.GetPtr()));

   // The asynchronous form hands the reply and the item on untouched.
   Any* seen = nullptr;
   int completions = 0;
   Ref<Brakvel::System::ScheduledItem> item;
   // The lambda refers to local variables, which works here because the adapter runs the
   // completion before this call returns.
   stub->GenerateLogBundle(
      Nurvo::Stub::CompletionFunctor([&](Brakvel::System::ScheduledItem*, Brakvel::Exception* e, Any* r) {
         ++completions;
         EXPECT_EQ(e, nullptr);
         seen = r;
      }),
      item);
   // Exactly one completion: a second one would be as wrong as none.
   EXPECT_EQ(completions, 1);
   EXPECT_EQ(seen, static_cast<Any*>(task.GetPtr()));
   EXPECT_EQ(canned->methods.back(), service->FindMethod("generateLogBundle"));
}

TEST_F(ZynaServiceTest, StubResultsArraysBooleansAndReferences)
{
   // The second getter uses method object 114; a null reply is an empty array.
   canned->reply = nullptr;
   Ref<Nurvo::DataArray<Kox::ServiceManager::ServiceInfo>> services;
   // service is the second property, so its getter is 113 + 1.
   stub->GetService(services);
   ASSERT_NE(services, nullptr);
   EXPECT_EQ(services->GetLength(), 0u);
   EXPECT_EQ(canned->methods.back(), gZynapiZynaServiceMethodObjects[114]);
   // A getter sends an empty vector, since it has no parameters.
   EXPECT_TRUE(canned->lastArgs.empty());
   Ref<MoRef> directory;
   stub->GetUserDirectory(directory);
   // A single reference may come back null, unlike the array from the getter before it.
   EXPECT_EQ(directory, nullptr);
   EXPECT_EQ(canned->methods.back(), gZynapiZynaServiceMethodObjects[113]);

   // Array results are never null.
   Ref<Nurvo::Array<std::string>> extents;
   stub->EnumerateDiskExtents("ds:///disk.vmdk", extents);
   ASSERT_NE(extents, nullptr);
   EXPECT_EQ(extents->GetLength(), 0u);
   Ref<Nurvo::DataArray<Kox::AuthorizationManager::Permission>> permissions;
   stub->RemoveAdminPermission("admin", permissions);
   ASSERT_NE(permissions, nullptr);
   // A data-object result may be null.
   Ref<Zynapi::DatastoreInfo> datastore = MakeRef<Zynapi::DatastoreInfo>();
   // The caller's reference holds an object before the call, so finding null afterwards proves
   // that the stub stored the null reply and did not skip it.
   stub->GetDatastore("ds:///", datastore);
   EXPECT_EQ(datastore, nullptr);

   // A missing primitive reply is refused, never read.
   EXPECT_THROW(stub->IsDirectory("ds:///dir"), Brakvel::TypeMismatchException);
   // These operations return their result by value and have no way to express null, so an
   // exception is the only way to report a missing one.
   EXPECT_THROW(stub->GetVmidFromCfgPath("/vm.cfg"), Brakvel::TypeMismatchException);

   // Primitive results come back by value.
   canned->reply = Nurvo::Primitive<bool>::Factory::Create(true);
   EXPECT_TRUE(stub->IsNativeSnapshotCapable(4));
   canned->reply = Nurvo::Primitive<int32_t>::Factory::Create(42);
   // The value is unboxed from the reply; 42 is no default, so it can only have come from there.
   EXPECT_EQ(stub->GetVmidFromCfgPath("/vm.cfg"), 42);
   canned->reply = Nurvo::Primitive<std::string>::Factory::Create("uuid-1");
   EXPECT_EQ(stub->QueryVirtualDiskUuid("disk"), "uuid-1");

   // A reply of another class is refused and the caller's reference kept.
   canned->reply = Nurvo::Primitive<std::string>::Factory::Create("not a reference");
   // Set to a known reference beforehand, so that the check after the exception can tell an
   // untouched variable from one that was cleared.
   Ref<MoRef> manager = task;
   EXPECT_THROW(stub->RetrieveTaskManager(manager), Brakvel::TypeMismatchException);
   EXPECT_EQ(manager, task);
   // The plain method with a managed-object result narrows to a reference.
   Ref<MoRef> taskManager = Nurvo::MakeMoRef(Nurvo::GetMoType<Kox::TaskManager>(), "tm");
   canned->reply = taskManager;
   // Cleared so that the reference left from the refused reply cannot be mistaken for the new
   // result.
   manager = nullptr;
   stub->RetrieveTaskManager(manager);
   EXPECT_EQ(manager, taskManager);

   // Arguments: an unset optional is a null slot, an optional false the
   // shared false, a null required data object a null slot.
   canned->reply = nullptr;
   // The two optionals differ on purpose: the second argument is unset and the third is set to
   // false. They must stay apart, as null and as a box holding false.
   stub->Delete("ds:///f", Brakvel::Optional<std::string>(), Brakvel::Optional<bool>(false));
   ASSERT_EQ(canned->lastArgs.size(), 3u);
   EXPECT_EQ(canned->lastArgs[1], nullptr);
   // Compared by address, since booleans are sent as one of two shared boxes and no new box is
   // made for each call.
   EXPECT_EQ(canned->lastArgs[2].GetPtr(), static_cast<Any*>(Nurvo::Primitive<bool>::Factory::sFalse));
   // The stub sends the null without objecting. Null is also accepted for data objects on the
   // dispatch side, which ArgumentFor relies on.
   stub->SetConfig(nullptr);
   ASSERT_EQ(canned->lastArgs.size(), 1u);
   EXPECT_EQ(canned->lastArgs[0], nullptr);
   stub->RenewAllDiskLeases();
   // No parameters means no slots at all, not one null slot.
   EXPECT_TRUE(canned->lastArgs.empty());
   EXPECT_EQ(canned->methods.back(), service->FindMethod("RenewAllDiskLeases"));
}

// Two entry points are compared: the record's raw dispatch function, which only converts arguments
// and calls, and Dispatch on the type, which checks index, argument count and required values
// first.
TEST_F(ZynaServiceTest, DispatchIndexesGettersAndBooleans)
{
   Nurvo::DispatchMethod dispatch = record->dispatch;
   ASSERT_NE(dispatch, nullptr);

   // 114 is the service getter: it asks the served object (here the stub).
   auto services = MakeRef<Nurvo::DataArray<Kox::ServiceManager::ServiceInfo>>();
   // One element makes this array different from the empty one that the stub would create for a
   // null reply.
   services->Append(MakeRef<Kox::ServiceManager::ServiceInfo>());
   canned->reply = services;
   RefVector none;
   Ref<Any> result;
   dispatch(stub.GetPtr(), 114, none, result);
   // The array passes through stub and dispatch as the same object and is not copied.
   EXPECT_EQ(result.GetPtr(), static_cast<Any*>(services.GetPtr()));
   EXPECT_EQ(canned->methods.back(), gZynapiZynaServiceMethodObjects[114]);

   // 115 and -1 call nothing and leave the result null.
   canned->methods.clear();
   // 115 is the first index past the last getter, and the null end of the method-object array; -1
   // and 1000 lie outside on either side.
   for (int index : {115, -1, 1000}) {
      // Set before each call, so a null result afterwards shows that the dispatch cleared it and
      // did not just leave it alone.
      result = task;
      dispatch(stub.GetPtr(), index, none, result);
      EXPECT_EQ(result, nullptr) << index;
   }
   EXPECT_TRUE(canned->methods.empty());
   // The object model refuses them before the dispatch.
   EXPECT_THROW(service->Dispatch(stub.GetPtr(), 115, none, result), Nurvo::Fault::InvalidArgument::Exception);

   // A boolean result is one of the two shared boxes.
   RefVector url(1);
   url[0] = Nurvo::Primitive<std::string>::Factory::Create("ds:///dir");
   // Looked up by name, so the test does not depend on the slot of this method.
   const int isDirectory = service->FindMethod("IsDirectory")->GetIndex();
   canned->reply = Nurvo::Primitive<bool>::Factory::Create(true);
   dispatch(stub.GetPtr(), isDirectory, url, result);
   EXPECT_EQ(result.GetPtr(), static_cast<Any*>(Nurvo::Primitive<bool>::Factory::sTrue));
   // A box of its own with the value false, not the shared one. Getting sFalse back shows that the
   // reply was unboxed to a bool and boxed again on the way out.
   canned->reply = MakeRef<Nurvo::Primitive<bool>>(false);
   dispatch(stub.GetPtr(), isDirectory, url, result);
   EXPECT_EQ(result.GetPtr(), static_cast<Any*>(Nurvo::Primitive<bool>::Factory::sFalse));

   // Arguments of the wrong class or count, and missing required values,
   // are refused before anything is called.
   canned->methods.clear();
   RefVector wrong(1);
   wrong[0] = Nurvo::Primitive<int32_t>::Factory::Create(1);
   // The raw dispatch finds the wrong class by itself when it unboxes the argument, so this
   // protection does not depend on the checks in Dispatch.
   EXPECT_THROW(dispatch(stub.GetPtr(), isDirectory, wrong, result), Brakvel::TypeMismatchException);
   RefVector missing(1);
   // The count is right here, but the one slot is null and the parameter is required. The next
   // case passes no slot at all, and both are reported as the same fault.
   EXPECT_THROW(service->Dispatch(stub.GetPtr(), isDirectory, missing, result),
                Nurvo::Fault::InvalidArgument::Exception);
   EXPECT_THROW(service->Dispatch(stub.GetPtr(), isDirectory, none, result),
                Nurvo::Fault::InvalidArgument::Exception);
   const int reserve = service->FindMethod("reserveName")->GetIndex();
   RefVector otherClass(1);
   // A data object of an unrelated class: being a data object is not enough, the class has to fit
   // the parameter.
   otherClass[0] = MakeRef<Zynapi::VmLayoutSpec::Location>();
   EXPECT_THROW(dispatch(stub.GetPtr(), reserve, otherClass, result), Brakvel::TypeMismatchException);
   // The list was cleared before the four refused calls, so an empty one proves that none of them
   // reached the adapter.
   EXPECT_TRUE(canned->methods.empty());
}

} // namespace
