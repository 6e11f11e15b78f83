// The scheduler debug manager's module: three types in order, the nested
// enumeration (older than its manager) with its conversions and constants,
// the 29 method rows with their odd wire names and result versions, the
// dispatch of the enumeration argument, and array results that are never
// null through the stubs.

#include "serviceModulesTestSupport.h"
#include "zyn/zyn.wyx/types.h"

#include "brakvel/typeMismatch.h"
#include "nurvo/enumFuncs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Brakvel::MakeRef;
using Brakvel::Ref;
using Nurvo::Any;
using Nurvo::Array;
using Nurvo::DataArray;
using Nurvo::MoRef;
using Nurvo::Primitive;
using Nurvo::Type;
using namespace ZynModules;
using Manager = Zyn::Wyx::WyxDebugManager;
using CorrType = Zyn::Wyx::WyxDebugManager::DatastoreCorrelationType;


TEST(WyxTest, ThreeTypesInRegistrationOrder)
{
   // The enumeration comes before the manager it is nested in, and has no base type. Its version
   // is also its own: version1, while the manager around it carries kUnstable.
   CheckModuleTypes("zyn.wyx",
                    {
                       {"zyn.wyx.QorFtVmPowerOnInfo", Type::DATA_OBJECT, "ZynWyxQorFtVmPowerOnInfo", kDyn,
                        "zyn.version.version10", 2},
                       {"zyn.wyx.WyxDebugManager.DatastoreCorrelationType", Type::ENUM,
                        "ZynWyxWyxDebugManagerDatastoreCorrelationType", nullptr, "zyn.version.version1", 0},
                       {"zyn.wyx.WyxDebugManager", Type::MOREF, "ZynWyxWyxDebugManager", kMo, kUnstable, 0},
                    });
   CheckPrivileges("zyn.wyx");
   EXPECT_EQ(Property("zyn.wyx.QorFtVmPowerOnInfo", "disableFtAfterPowerOn").GetFlags(), 0);
   EXPECT_EQ(Property("zyn.wyx.QorFtVmPowerOnInfo", "causeForDisable").GetFlags(), Nurvo::F_OPTIONAL);
   EXPECT_STREQ(Property("zyn.wyx.QorFtVmPowerOnInfo", "causeForDisable").GetType()->GetName(), "yendl.MethodFault");
}

TEST(WyxTest, CorrelationTypeConversionsAndConstants)
{
   Nurvo::EnumType* type = Nurvo::GetEnumType<CorrType>();
   ASSERT_NE(type, nullptr);
   // Looking the type up by its C++ enumeration and by its name must lead to one and the same
   // object.
   EXPECT_EQ(type, Nurvo::FindEnumType("zyn.wyx.WyxDebugManager.DatastoreCorrelationType"));
   std::vector<std::string> values(type->GetValues().begin(), type->GetValues().end());
   // The order matters, not just the set of values: a value's position is the integer of its
   // enumerator, so storageRMOnly is 0, tobuOnly is 1 and all is 2.
   EXPECT_EQ(values, (std::vector<std::string>{Manager::DATASTORECORRELATIONTYPE_STORAGERMONLY,
                                               Manager::DATASTORECORRELATIONTYPE_TOBUONLY,
                                               Manager::DATASTORECORRELATIONTYPE_ALL}));
   EXPECT_STREQ(Manager::DATASTORECORRELATIONTYPE_STORAGERMONLY, "storageRMOnly");
   EXPECT_STREQ(Manager::DATASTORECORRELATIONTYPE_TOBUONLY, "tobuOnly");
   EXPECT_STREQ(Manager::DATASTORECORRELATIONTYPE_ALL, "all");
   EXPECT_EQ(type->StringToInt("tobuOnly"), 1);
   EXPECT_STREQ(type->IntToString(2), "all");
   EXPECT_EQ(Manager::storageRMOnly, 0);
   EXPECT_EQ(Manager::all, 2);
   // The value table ends with a null pointer. With three values at 0 to 2, that end mark is at
   // index 3.
   EXPECT_EQ(type->GetEnumTypeInfo()->values[3], nullptr);

   // The functions handed over with the type box and unbox the enumerator.
   const Nurvo::EnumFuncs& funcs = type->GetFuncs();
   // The box made from 1 must hold the enumeration's own primitive type and not an int32_t, since
   // the narrowing on the next line would otherwise fail. The dispatch of
   // queryDatastoreCorrelations depends on the same distinction.
   Ref<Any> boxed(funcs.intToEnum(1));
   EXPECT_EQ(Brakvel::NarrowToType<Primitive<CorrType>>(boxed.GetPtr())->GetValue(), Manager::tobuOnly);
   EXPECT_EQ(funcs.enumToInt(boxed.GetPtr()), 1);
}

// A row's position is its member index, counted from 0, and the dispatch tests below use those
// numbers directly. Inserting or moving a row therefore shifts indices such as 23 for
// GetCurrentOffset and 26 for queryDatastoreCorrelations.
TEST(WyxTest, TwentyNineMethodsWithTheirWireNames)
{
   const char* const str = "string";
   // Each row starts with the member name and the wire name, which often differ: ComputeQuantiles
   // travels as WyxGetQuantiles. A null result type stands for void, and the last number counts
   // the parameters. The two results of kox types carry kKox1, while the others, void included,
   // carry kV0.
   std::vector<ExpectedMethod> expected = {
      {"AskAndRefreshQorRecommendations", "WyxDebugAskAndRefreshQorRecommendations", 0, kUnstable, nullptr, 0, kV0, 1},
      {"AskSwyxRecommendations", "WyxDebugAskSwyxRecommendationsDo", 0, kUnstable, nullptr, 0, kV0, 1},
      {"ForceIOStatsCollection", "WyxForceIOStatsCollection", 0, kUnstable, nullptr, 0, kV0, 1},
      {"ForceSpaceStatsCollection", "WyxForceSpaceStatsCollection", 0, kUnstable, nullptr, 0, kV0, 1},
      {"ProcessSWYXStats", "WyxProcessSWYXStats", 0, kUnstable, nullptr, 0, kV0, 1},
      {"RolloverStats", "WyxRolloverStats", 0, kUnstable, nullptr, 0, kV0, 0},
      {"GetStatsKeys", "WyxGetStatsKeys", 0, kUnstable, "kox.option.OptionValue", Nurvo::F_ARRAY, kKox1, 0},
      {"GetQorDatastoreStats", "WyxGetQorDatastoreStats", 0, kUnstable, str, 0, kV0, 1},
      {"GetQorTulkStats", "WyxGetQorTulkStats", 0, kUnstable, str, 0, kV0, 3},
      {"GetQorVmCpuMemStats", "WyxGetQorVmCpuMemStats", 0, kUnstable, str, 0, kV0, 1},
      {"GetQorDatastoreStatsHist", "WyxGetQorDatastoreStatsHist", 0, kUnstable, str, 0, kV0, 2},
      {"GetQorTulkStatsHist", "WyxGetQorTulkStatsHist", 0, kUnstable, str, 0, kV0, 3},
      {"RewindDatastoreStatsClock", "RewindDatastoreStatsClock", 0, kUnstable, nullptr, 0, kV0, 2},
      {"RewindTulkStatsClock", "RewindTulkStatsClock", 0, kUnstable, nullptr, 0, kV0, 2},
      {"ClearDatastoreStats", "ClearDatastoreStats", 0, kUnstable, nullptr, 0, kV0, 1},
      {"ClearVmStats", "ClearVmStats", 0, kUnstable, nullptr, 0, kV0, 1},
      {"ClearSpaceStats", "WyxClearSpaceStats", 0, kUnstable, nullptr, 0, kV0, 1},
      {"ComputeQuantiles", "WyxGetQuantiles", 0, kUnstable, "double", Nurvo::F_ARRAY, kV0, 1},
      {"AddTagToDatastore", "WyxAddDatastoreTag", 0, kUnstable, "boolean", 0, kV0, 2},
      {"RemoveTagFromDatastore", "WyxRemoveDatastoreTag", 0, kUnstable, "boolean", 0, kV0, 2},
      {"QueryDatastoreTags", "WyxQueryDatastoreTags", 0, kUnstable, str, Nurvo::F_ARRAY, kV0, 1},
      {"SetDisableStatsCollection", "WyxSetDisableStatsCollection", 0, kUnstable, nullptr, 0, kV0, 1},
      {"ReloadStats", "WyxReloadStats", 0, kUnstable, nullptr, 0, kV0, 0},
      {"GetCurrentOffset", "WyxGetAdditionalOffset", 0, kUnstable, "long", 0, kV0, 0},
      {"GetCurrentRolloverHour", "WyxGetCurrentRolloverHour", 0, kUnstable, "int", 0, kV0, 0},
      {"SendReservationViolationSignal", "SendReservationViolationSignal", 0, kUnstable, nullptr, 0, kV0, 1},
      {"queryDatastoreCorrelations", "WyxQueryDatastoreCorrelations", 0, kUnstable, "kox.Datastore",
       Nurvo::F_ARRAY | Nurvo::F_OPTIONAL, kKox1, 2},
      {"DeleteOMMHost", "WyxDeleteOMMHost", 0, kUnstable, nullptr, 0, kV0, 1},
      {"RefetchOMMHostBlobs", "WyxRefetchOMMHostBlobs", 0, kUnstable, nullptr, 0, kV0, 1},
   };
   Nurvo::ManagedObjectType* type = MoType("zyn.wyx.WyxDebugManager");
   CheckMethods(type, expected, std::size(gZynWyxWyxDebugManagerMethodObjects));
   // FindMethod accepts the wire name as well as the member name. This one is the wire name of
   // GetCurrentOffset, row 23; the two lookups that follow use member names.
   EXPECT_EQ(type->FindMethod("WyxGetAdditionalOffset"), type->GetMethodObject(23));
   EXPECT_EQ(type->FindMethod("queryDatastoreCorrelations"), type->GetMethodObject(26));
   EXPECT_EQ(type->FindMethod("RefetchOMMHostBlobs"), type->GetMethodObject(28));
   // The text of the constant is built from the member name, with its small q, and not from the
   // wire name WyxQueryDatastoreCorrelations.
   EXPECT_STREQ(Manager::METHOD_QUERYDATASTORECORRELATIONS, "zyn.wyx.WyxDebugManager.queryDatastoreCorrelations");
   EXPECT_STREQ(Manager::METHOD_COMPUTEQUANTILES, "zyn.wyx.WyxDebugManager.ComputeQuantiles");
   // The parameters have versions of their own, apart from those of the method and its result, so
   // they are walked separately.
   for (const Nurvo::ManagedMethod* m : type->GetOwnMethods()) {
      for (const Nurvo::ParamInfo& p : m->GetParams()) {
         EXPECT_STREQ(p.GetVersionName(), kUnstable) << m->GetName() << "." << p.GetName();
      }
   }
}

// A manager implementation that notes the name of each call and keeps selected arguments, so a
// test can tell which member a dispatch index reached and what was unboxed. Results come from
// fixed values, from the arguments or from the fields at the end, which a test fills beforehand.
class ServedManager : public Manager, public Recorder {
public:
   using Recorder::Recorder;
   ZYN_SERVED_OBJECT
   void AskAndRefreshQorRecommendations(MoRef*) override { Note("AskAndRefreshQorRecommendations"); }
   void AskSwyxRecommendations(MoRef*) override { Note("AskSwyxRecommendations"); }
   void ForceIOStatsCollection(MoRef*) override { Note("ForceIOStatsCollection"); }
   void ForceSpaceStatsCollection(MoRef*) override { Note("ForceSpaceStatsCollection"); }
   void ProcessSWYXStats(DataArray<Kox::PerformanceManager::EntityMetric>*) override { Note("ProcessSWYXStats"); }
   void RolloverStats() override { Note("RolloverStats"); }
   void GetStatsKeys(Ref<DataArray<Kox::Option::OptionValue>>& result) override
   {
      Note("GetStatsKeys");
      // Answers null on purpose: the stub test relies on it to show that the caller still receives
      // an empty array.
      result = nullptr;
   }
   Nurvo::String GetQorDatastoreStats(const Nurvo::String& instance) override
   {
      // The comma operator notes the call first and then yields the string. The instance is echoed
      // in the result so that the caller can see the argument arrived.
      return Note("GetQorDatastoreStats"), "ds:" + instance;
   }
   Nurvo::String GetQorTulkStats(MoRef*, Array<int32_t>* fileKeys, const Nurvo::String&) override
   {
      // Returns the number of file keys as text, so a caller sees whether the array came through
      // with its elements. A null array counts as 0.
      return Note("GetQorTulkStats"), std::to_string(fileKeys != nullptr ? fileKeys->size() : 0);
   }
   Nurvo::String GetQorVmCpuMemStats(MoRef*) override { return Note("GetQorVmCpuMemStats"), ""; }
   Nurvo::String GetQorDatastoreStatsHist(const Nurvo::String&, int32_t day) override
   {
      // Echoes the day, which shows that the second argument was unboxed to the right number.
      return Note("GetQorDatastoreStatsHist"), std::to_string(day);
   }
   Nurvo::String GetQorTulkStatsHist(MoRef*, const Nurvo::String&, int32_t) override
   {
      return Note("GetQorTulkStatsHist"), "";
   }
   void RewindDatastoreStatsClock(const Nurvo::String&, int32_t numIntervals) override
   {
      Note("RewindDatastoreStatsClock");
      gotInt = numIntervals;
   }
   void RewindTulkStatsClock(MoRef*, int32_t) override { Note("RewindTulkStatsClock"); }
   void ClearDatastoreStats(const Nurvo::String&) override { Note("ClearDatastoreStats"); }
   void ClearVmStats(MoRef*) override { Note("ClearVmStats"); }
   void ClearSpaceStats(MoRef*) override { Note("ClearSpaceStats"); }
   void ComputeQuantiles(Array<int32_t>*, Ref<Array<double>>& result) override
   {
      Note("ComputeQuantiles");
      // Hands out whatever the field holds. No test fills it, so the result is null and the stub
      // has to supply the empty array.
      result = quantiles;
   }
   // Adding answers true and removing answers false, so between them the two members cover both
   // boxed booleans.
   bool AddTagToDatastore(MoRef*, const Nurvo::String&) override { return Note("AddTagToDatastore"), true; }
   bool RemoveTagFromDatastore(MoRef*, const Nurvo::String&) override { return Note("RemoveTagFromDatastore"), false; }
   void QueryDatastoreTags(MoRef*, Ref<Array<std::string>>& result) override
   {
      Note("QueryDatastoreTags");
      result = nullptr;
   }
   void SetDisableStatsCollection(bool isDisabled) override
   {
      Note("SetDisableStatsCollection");
      gotBool = isDisabled;
   }
   void ReloadStats() override { Note("ReloadStats"); }
   // The value needs more than 32 bits, so a result narrowed to int on the way would show. The 1
   // is widened before the shift because shifting a 32-bit int by 40 is undefined.
   int64_t GetCurrentOffset() override { return Note("GetCurrentOffset"), int64_t(1) << 40; }
   int32_t GetCurrentRolloverHour() override { return Note("GetCurrentRolloverHour"), 3; }
   void SendReservationViolationSignal(MoRef*) override { Note("SendReservationViolationSignal"); }
   void QueryDatastoreCorrelations(MoRef* ds, CorrType corrType, Ref<DataArray<MoRef>>& result) override
   {
      // The name is noted with the small q of the member name, while the C++ method begins with a
      // capital.
      Note("queryDatastoreCorrelations");
      // The argument arrives as a plain pointer, so a counted reference is taken to keep the
      // object alive until the test looks at it.
      gotDs = Ref<MoRef>(ds);
      gotCorr = corrType;
      result = correlated;
   }
   void DeleteOMMHost(MoRef*) override { Note("DeleteOMMHost"); }
   void RefetchOMMHostBlobs(MoRef*) override { Note("RefetchOMMHostBlobs"); }

   // The initial values of this field and the next differ from what the dispatch test passes, 4
   // and true, so an argument that was not delivered is noticed.
   int32_t gotInt = 0;
   bool gotBool = false;
   Ref<MoRef> gotDs;
   // Starts at an enumerator that neither test sends; they use all and tobuOnly.
   CorrType gotCorr = Manager::storageRMOnly;
   Ref<Array<double>> quantiles;
   // The dispatch test sets an empty array here and expects that very object back. The stub test
   // leaves it null.
   Ref<DataArray<MoRef>> correlated;
};

// Calls the type's dispatch directly with boxed arguments, without an adapter or stub in between,
// so boxing and narrowing are tested on their own.
TEST(WyxTest, DispatchUnboxesTheEnumerationAndBoxesResults)
{
   Nurvo::ManagedObjectType* type = MoType("zyn.wyx.WyxDebugManager");
   auto served = MakeRef<ServedManager>();
   Ref<Any> ds = Nurvo::MakeMoRef(MoType("kox.Datastore"), "ds-1");
   served->correlated = MakeRef<DataArray<MoRef>>();
   Ref<Any> result;
   Dispatch(type, served.GetPtr(), 26, {ds, Box(Manager::all)}, result);
   // The pointers are compared, since the dispatch must pass on the array that the served object
   // returned and not a copy.
   EXPECT_EQ(result.GetPtr(), served->correlated.GetPtr());
   EXPECT_EQ(served->gotCorr, Manager::all);
   EXPECT_EQ(served->gotDs.GetPtr(), ds.GetPtr());

   // Forgets the successful call above, so that the check after the loop speaks only of the
   // refused ones.
   served->calls.clear();
   // Two of the wrong boxes look plausible: 1 is the integer of tobuOnly and "all" is a valid
   // value name. Neither is converted; only a box of the enumeration type itself is accepted.
   for (const Ref<Any>& wrong : {Box<int32_t>(1), Str("all"), Ref<Any>(Primitive<bool>::Factory::sTrue)}) {
      EXPECT_THROW(Dispatch(type, served.GetPtr(), 26, {ds, wrong}, result), Brakvel::TypeMismatchException);
      // In the first round the result still held the array from the call above. Finding null after
      // the throw shows that the old result is dropped even when the arguments are refused.
      EXPECT_EQ(result.GetPtr(), nullptr);
   }
   EXPECT_TRUE(served->calls.empty()) << "refused before the call";

   Dispatch(type, served.GetPtr(), 23, {}, result);
   EXPECT_EQ(Brakvel::NarrowToType<Primitive<int64_t>>(result.GetPtr())->GetValue(), int64_t(1) << 40);
   Dispatch(type, served.GetPtr(), 24, {}, result);
   EXPECT_EQ(Brakvel::NarrowToType<Primitive<int32_t>>(result.GetPtr())->GetValue(), 3);
   Dispatch(type, served.GetPtr(), 18, {ds, Str("gold")}, result);
   // Boxed booleans are two shared objects, so comparing pointers is enough and no narrowing is
   // needed.
   EXPECT_EQ(result.GetPtr(), Primitive<bool>::Factory::sTrue);
   Dispatch(type, served.GetPtr(), 19, {ds, Str("gold")}, result);
   EXPECT_EQ(result.GetPtr(), Primitive<bool>::Factory::sFalse);
   Dispatch(type, served.GetPtr(), 21, {Ref<Any>(Primitive<bool>::Factory::sTrue)}, result);
   EXPECT_TRUE(served->gotBool);
   // A void member clears the result; the boxed false of the call before it must not remain.
   EXPECT_EQ(result.GetPtr(), nullptr);
   Dispatch(type, served.GetPtr(), 10, {Str("ds1"), Box<int32_t>(6)}, result);
   EXPECT_EQ(Brakvel::NarrowToType<Primitive<std::string>>(result.GetPtr())->GetValue(), "6");
   Dispatch(type, served.GetPtr(), 12, {Str("ds1"), Box<int32_t>(4)}, result);
   EXPECT_EQ(served->gotInt, 4);
   // The last member is 28, so 29 is the first index out of range. It is ignored without a throw,
   // and the list below shows that it reached no method.
   Dispatch(type, served.GetPtr(), 29, {}, result);
   EXPECT_EQ(result.GetPtr(), nullptr) << "no member 29";
   EXPECT_EQ(served->calls, (std::vector<std::string>{"GetCurrentOffset", "GetCurrentRolloverHour", "AddTagToDatastore",
                                                      "RemoveTagFromDatastore", "SetDisableStatsCollection",
                                                      "GetQorDatastoreStatsHist", "RewindDatastoreStatsClock"}));
}

// Sends calls through a real stub and the loopback adapter to a served manager, so the boxing of
// the stub and the unboxing of the dispatch have to agree.
TEST(WyxTest, StubsBoxTheEnumerationAndNeverAnswerANullArray)
{
   auto adapter = MakeRef<Nurvo::LoopbackAdapter>();
   Nurvo::ManagedObjectType* type = MoType("zyn.wyx.WyxDebugManager");
   Ref<MoRef> ref = Nurvo::MakeMoRef(type, "wyx-1");
   auto served = MakeRef<ServedManager>(ref);
   // Registration has to come before the first call through the stub, and the stub must be made
   // with the same id, "wyx-1", because the adapter finds the served object by its reference.
   adapter->Register(ref.GetPtr(), served.GetPtr());
   Ref<Zyn::Wyx::WyxDebugManagerStub> stub =
      StubOf<Zyn::Wyx::WyxDebugManagerStub>("zyn.wyx.WyxDebugManager", adapter.GetPtr(), "wyx-1");
   Ref<MoRef> ds = Nurvo::MakeMoRef(MoType("kox.Datastore"), "ds-2");

   Ref<DataArray<MoRef>> correlated;
   stub->QueryDatastoreCorrelations(ds.GetPtr(), Manager::tobuOnly, correlated);
   // The served object left its field null, so the empty array must have been supplied on the way
   // back. Callers may therefore use the result without a null check.
   ASSERT_NE(correlated.GetPtr(), nullptr) << "an optional array result is still never null";
   EXPECT_TRUE(correlated->IsEmpty());
   EXPECT_EQ(served->gotCorr, Manager::tobuOnly);
   std::vector<Nurvo::LoopbackAdapter::Call> calls = adapter->GetCalls();
   // Asserted rather than expected because the next lines index into the list.
   ASSERT_EQ(calls.size(), 1u);
   EXPECT_EQ(calls[0].method, type->GetMethodObject(26));
   ASSERT_EQ(calls[0].args.size(), 2u);
   // The recorded argument is a box of the enumeration type, the only kind that the dispatch test
   // found to be accepted.
   EXPECT_EQ(Brakvel::NarrowToType<Primitive<CorrType>>(calls[0].args[1].GetPtr())->GetValue(), Manager::tobuOnly);

   Ref<DataArray<Kox::Option::OptionValue>> keys;
   stub->GetStatsKeys(keys);
   ASSERT_NE(keys.GetPtr(), nullptr);
   EXPECT_TRUE(keys->IsEmpty());
   Ref<Array<double>> quantiles;
   // The null passed here is the argument array. The result must be an array all the same,
   // although the served object answers null.
   stub->ComputeQuantiles(nullptr, quantiles);
   ASSERT_NE(quantiles.GetPtr(), nullptr);
   EXPECT_TRUE(quantiles->IsEmpty());
   Ref<Array<std::string>> tags;
   stub->QueryDatastoreTags(ds.GetPtr(), tags);
   ASSERT_NE(tags.GetPtr(), nullptr);
   EXPECT_TRUE(tags->IsEmpty());

   // Compares the full 64-bit value after the trip through box and stub.
   EXPECT_EQ(stub->GetCurrentOffset(), int64_t(1) << 40);
   EXPECT_TRUE(stub->AddTagToDatastore(ds.GetPtr(), "t"));
   EXPECT_EQ(stub->GetQorDatastoreStats("x"), "ds:x");
   auto keysIn = MakeRef<Array<int32_t>>();
   keysIn->Append(1);
   keysIn->Append(2);
   // The array holds two keys, so the served object answers "2". The null reference in front of it
   // passes through without disturbing the arguments that follow.
   EXPECT_EQ(stub->GetQorTulkStats(nullptr, keysIn.GetPtr(), "i"), "2");
   stub->SetDisableStatsCollection(false);
   // The last recorded call is the one just made, and its single argument must be the shared false
   // object.
   EXPECT_EQ(adapter->GetCalls().back().args[0].GetPtr(), Primitive<bool>::Factory::sFalse);
}

} // namespace
