// The data-object serialisation manager: its one type, its three methods'
// records, and the dispatch of loadDataObject (index 2) with the integer id
// and the type name, answering the object or null.

#include "serviceModulesTestSupport.h"
#include "zyn/zyn.dbSerializer/types.h"

#include "brakvel/typeMismatch.h"
#include "nurvo/faults.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Brakvel::MakeRef;
using Brakvel::Ref;
using Nurvo::Any;
using namespace ZynModules;
namespace DS = Zyn::DbSerializer;


class ServedSerializer : public DS::DbSerializerManager, public Recorder {
public:
   using Recorder::Recorder;
   ZYN_SERVED_OBJECT
   void SaveDataObject(int32_t id, Any* dataObject) override
   {
      Note("save");
      gotId = id;
      gotObject = Ref<Any>(dataObject);
   }
   void RemoveDataObject(int32_t id, Any*) override
   {
      Note("remove");
      gotId = id;
   }
   void LoadDataObject(int32_t id, const Nurvo::String& yendlType, Ref<Any>& result) override
   {
      Note("load");
      gotId = id;
      gotType = yendlType;
      result = stored;
   }
   int32_t gotId = 0;
   std::string gotType;
   Ref<Any> gotObject;
   Ref<Any> stored;
};

TEST(DbSerializerTest, OneManagerWithThreeMethods)
{
   CheckModuleTypes("zyn.dbSerializer", {{"zyn.dbSerializer.DbSerializerManager", Nurvo::Type::MOREF,
                                          "ZynDbSerializerDbSerializerManager", kMo, kV1, 0}});
   CheckPrivileges("zyn.dbSerializer");
   CheckMethods(MoType("zyn.dbSerializer.DbSerializerManager"),
                {
                   {"saveDataObject", "SaveDataObject", 0, kV1, nullptr, 0, kV0, 2},
                   {"removeDataObject", "RemoveDataObject", 0, kV1, nullptr, 0, kV0, 2},
                   {"loadDataObject", "LoadDataObject", 0, kV1, "any", Nurvo::F_OPTIONAL, kV0, 2},
                },
                std::size(gZynDbSerializerDbSerializerManagerMethodObjects));
}

TEST(DbSerializerTest, LoadAnswersTheObjectOrNull)
{
   Nurvo::ManagedObjectType* type = MoType("zyn.dbSerializer.DbSerializerManager");
   auto served = MakeRef<ServedSerializer>();
   Ref<Any> result = Str("stale");
   Dispatch(type, served.GetPtr(), 2, {Box<int32_t>(17), Str("zyn.ft.FtVmInfo")}, result);
   EXPECT_EQ(result.GetPtr(), nullptr) << "nothing stored under the id";
   EXPECT_EQ(served->gotId, 17);
   EXPECT_EQ(served->gotType, "zyn.ft.FtVmInfo");

   served->stored = DoType("zyn.ft.FtVmInfo")->CreateInstance();
   Dispatch(type, served.GetPtr(), 2, {Box<int32_t>(18), Str("zyn.ft.FtVmInfo")}, result);
   EXPECT_EQ(result.GetPtr(), served->stored.GetPtr());

   // Any value is taken where `any` is declared; the void calls answer null.
   Dispatch(type, served.GetPtr(), 0, {Box<int32_t>(3), Str("text")}, result);
   EXPECT_EQ(result.GetPtr(), nullptr);
   EXPECT_EQ(Brakvel::NarrowToType<Nurvo::Primitive<std::string>>(served->gotObject.GetPtr())->GetValue(), "text");
   EXPECT_EQ(served->calls, (std::vector<std::string>{"load", "load", "save"}));

   // The id is required: a missing or wrongly boxed id is refused before the call.
   served->calls.clear();
   EXPECT_THROW(Dispatch(type, served.GetPtr(), 2, {nullptr, Str("t")}, result), Nurvo::Fault::InvalidArgument::Exception);
   EXPECT_THROW(Dispatch(type, served.GetPtr(), 1, {Str("1"), nullptr}, result), Brakvel::TypeMismatchException);
   EXPECT_TRUE(served->calls.empty());

   // Through a stub: the any reply is kept as it comes.
   auto adapter = MakeRef<Nurvo::LoopbackAdapter>();
   Ref<Nurvo::MoRef> ref = Nurvo::MakeMoRef(type, "db-1");
   adapter->Register(ref.GetPtr(), served.GetPtr());
   Ref<DS::DbSerializerManagerStub> stub =
      StubOf<DS::DbSerializerManagerStub>("zyn.dbSerializer.DbSerializerManager", adapter.GetPtr(), "db-1");
   Ref<Any> loaded;
   stub->LoadDataObject(5, "zyn.ft.FtVmInfo", loaded);
   EXPECT_EQ(loaded.GetPtr(), served->stored.GetPtr());
}

} // namespace
