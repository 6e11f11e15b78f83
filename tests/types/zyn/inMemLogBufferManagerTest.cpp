// The in-memory log buffer manager: nine methods registered with their
// mixed spellings, and the task-name lists through a stub.

#include "serviceModulesTestSupport.h"
#include "zyn/zyn.inMemLogBufferManager/types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Brakvel::MakeRef;
using Brakvel::Ref;
using Nurvo::Any;
using Nurvo::Array;
using Nurvo::Primitive;
using namespace ZynModules;
using LogManager = Zyn::InMemLogBufferManager::InMemLogBufferManager;


// Checks the manager's nine method rows, then runs calls from a stub through a loopback adapter
// into a small served object that keeps two name lists. The lists are filled, queried and cleared
// through the stub alone, and the test looks at what comes back and at the adapter's call log. The
// log is checked by position, so adding or moving a stub call shifts the indexes expected at the
// end.
TEST(InMemLogBufferManagerTest, NineMethodsWithTheirSpellings)
{
   CheckModuleTypes("zyn.inMemLogBufferManager",
                    {{"zyn.inMemLogBufferManager.InMemLogBufferManager", Nurvo::Type::MOREF,
                      "ZynInMemLogBufferManagerInMemLogBufferManager", kMo, kV6, 0}});
   CheckPrivileges("zyn.inMemLogBufferManager");
   // Both bits are expected on the two query results: they are arrays, and they may be absent.
   const int32_t strings = Nurvo::F_ARRAY | Nurvo::F_OPTIONAL;
   // The clear and query methods write WhiteList and BlackList with a capital L, while the add and
   // remove methods do not. Names are compared exactly, so evening out the spelling here fails the
   // test. Nine methods and no properties give 9 + 0 + 1 = 10 slots.
   CheckMethods(MoType("zyn.inMemLogBufferManager.InMemLogBufferManager"),
                {
                   {"EnableModule", "EnableModule", 0, kV6, nullptr, 0, kV0, 1},
                   {"AddTaskNamesToWhitelist", "AddTaskNamesToWhitelist", 0, kV6, nullptr, 0, kV0, 1},
                   {"RemoveTaskNamesFromWhitelist", "RemoveTaskNamesFromWhitelist", 0, kV6, nullptr, 0, kV0, 1},
                   {"ClearWhiteList", "ClearWhiteList", 0, kV6, nullptr, 0, kV0, 0},
                   {"AddTaskNamesToBlacklist", "AddTaskNamesToBlacklist", 0, kV6, nullptr, 0, kV0, 1},
                   {"RemoveTaskNamesFromBlacklist", "RemoveTaskNamesFromBlacklist", 0, kV6, nullptr, 0, kV0, 1},
                   {"ClearBlackList", "ClearBlackList", 0, kV6, nullptr, 0, kV0, 0},
                   {"QueryBlackList", "QueryBlackList", 0, kV6, "string", strings, kV0, 0},
                   {"QueryWhiteList", "QueryWhiteList", 0, kV6, "string", strings, kV0, 0},
                },
                std::size(gZynInMemLogBufferManagerInMemLogBufferManagerMethodObjects));
   EXPECT_STREQ(LogManager::METHOD_CLEARWHITELIST, "zyn.inMemLogBufferManager.InMemLogBufferManager.ClearWhiteList");
}

// Served side of the loopback test. A null list stands for one that was never filled or has been
// cleared, and the queries hand that null on unchanged, which lets the test see what the stub
// makes of it.
class ServedBuffer : public LogManager, public Recorder {
public:
   using Recorder::Recorder;
   // The macro's _GetRef returns the _ref member inherited from Recorder, so a class that uses it
   // needs that base or a member of the same name.
   ZYN_SERVED_OBJECT
   void EnableModule(bool enabled) override
   {
      Note("EnableModule");
      this->enabled = enabled;
   }
   void AddTaskNamesToWhitelist(Array<std::string>* name) override { Add(white, name); }
   // Removal is just noted; the list keeps its names.
   void RemoveTaskNamesFromWhitelist(Array<std::string>*) override { Note("RemoveTaskNamesFromWhitelist"); }
   void ClearWhiteList() override { white = nullptr; }
   void AddTaskNamesToBlacklist(Array<std::string>* name) override { Add(black, name); }
   void RemoveTaskNamesFromBlacklist(Array<std::string>*) override { Note("RemoveTaskNamesFromBlacklist"); }
   void ClearBlackList() override { black = nullptr; }
   // Hands out the list itself, not a copy, so a later Add to the same list would show through
   // this result.
   void QueryBlackList(Ref<Array<std::string>>& result) override { result = black; }
   void QueryWhiteList(Ref<Array<std::string>>& result) override { result = white; }

   // Appends in order and keeps duplicates: adding CloneVm twice leaves two entries. The names
   // pointer is dereferenced unchecked, so callers must pass an array.
   static void Add(Ref<Array<std::string>>& list, Array<std::string>* names)
   {
      if (!list) {
         list = MakeRef<Array<std::string>>();
      }
      for (const std::string& n : names->GetItems()) {
         list->Append(n);
      }
   }
   bool enabled = false;
   Ref<Array<std::string>> white;
   Ref<Array<std::string>> black;
};

TEST(InMemLogBufferManagerTest, ListsThroughAStub)
{
   Nurvo::ManagedObjectType* type = MoType("zyn.inMemLogBufferManager.InMemLogBufferManager");
   // The stub below is built with the same type and the same id, log-1, which is how its calls
   // reach the object registered under this reference.
   Ref<Nurvo::MoRef> ref = Nurvo::MakeMoRef(type, "log-1");
   auto served = MakeRef<ServedBuffer>(ref);
   auto adapter = MakeRef<Nurvo::LoopbackAdapter>();
   adapter->Register(ref.GetPtr(), served.GetPtr());
   Ref<Zyn::InMemLogBufferManager::InMemLogBufferManagerStub> stub =
      StubOf<Zyn::InMemLogBufferManager::InMemLogBufferManagerStub>("zyn.inMemLogBufferManager.InMemLogBufferManager",
                                                                      adapter.GetPtr(), "log-1");
   stub->EnableModule(true);
   EXPECT_TRUE(served->enabled);
   EXPECT_EQ(adapter->GetCalls().back().args[0].GetPtr(), Primitive<bool>::Factory::sTrue);
   auto names = MakeRef<Array<std::string>>();
   names->Append("CloneVm");
   stub->AddTaskNamesToBlacklist(names.GetPtr());
   Ref<Array<std::string>> black;
   stub->QueryBlackList(black);
   ASSERT_NE(black.GetPtr(), nullptr);
   EXPECT_EQ(black->GetItems(), std::vector<std::string>{"CloneVm"});
   stub->ClearBlackList();
   // Reuses the variable that held CloneVm, so the stub has to replace the old array as well as
   // turn the served null into an empty one.
   stub->QueryBlackList(black);
   ASSERT_NE(black.GetPtr(), nullptr) << "an empty list, never null";
   EXPECT_TRUE(black->IsEmpty());
   Ref<Array<std::string>> white;
   stub->QueryWhiteList(white);
   EXPECT_TRUE(white->IsEmpty());
   std::vector<Nurvo::LoopbackAdapter::Call> calls = adapter->GetCalls();
   // The six calls are EnableModule, add, query, clear, query and the white list query. Entries 1,
   // 3 and 5 are therefore the add, the clear and the last query, in method slots 4, 6 and 8.
   ASSERT_EQ(calls.size(), 6u);
   EXPECT_EQ(calls[1].method, type->GetMethodObject(4));
   EXPECT_EQ(calls[3].method, type->GetMethodObject(6));
   EXPECT_EQ(calls[5].method, type->GetMethodObject(8));
}

} // namespace
