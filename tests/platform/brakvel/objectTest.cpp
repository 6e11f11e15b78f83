// Counted objects: counts under concurrent copies, destruction exactly once,
// narrowing by type, objects combining several counted interfaces, and
// counted references to `this`.

#include "brakvel/object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// The thread sanitizer makes atomic operations and thread starts many times
// slower: stress loops run a tenth of the rounds there, with the same threads
// and the same operations per round.
#if defined(__SANITIZE_THREAD__)
constexpr int kStressDivisor = 10;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kStressDivisor = 10;
#else
constexpr int kStressDivisor = 1;
#endif
#else
constexpr int kStressDivisor = 1;
#endif

using Brakvel::MakeRef;
using Brakvel::Narrow;
using Brakvel::Ref;

std::atomic<int> gDestroyed{0};

class Tracked : public Brakvel::ObjectImpl {
public:
   ~Tracked() override { ++gDestroyed; }
};

class OtherKind : public Brakvel::ObjectImpl {};

// Two counted interfaces joined in one class share one count.
class Consumer : public virtual Brakvel::Object {
public:
   virtual int Demand() const = 0;
};
class Node : public virtual Brakvel::Object {
public:
   virtual int Id() const = 0;
};
class WorkingVm : public Brakvel::ObjectImpl, public Consumer, public Node {
public:
   int Demand() const override { return 5; }
   int Id() const override { return 7; }
   ~WorkingVm() override { ++gDestroyed; }
};

TEST(ObjectTest, ConcurrentCopiesDestroyTheObjectExactlyOnce)
{
   gDestroyed = 0;
   constexpr int kThreads = 8;
   constexpr int kRounds = 20000 / kStressDivisor;
   {
      Ref<Tracked> shared = MakeRef<Tracked>();
      std::vector<std::thread> threads;
      std::atomic<bool> go{false};
      for (int t = 0; t < kThreads; ++t) {
         threads.emplace_back([&shared, &go] {
            while (!go.load()) {
               std::this_thread::yield();
            }
            for (int i = 0; i < kRounds; ++i) {
               Ref<Tracked> copy = shared;
               Ref<Brakvel::Object> widened = copy;
               Ref<Tracked> moved = std::move(copy);
               ASSERT_GE(moved->GetRefCount(), 2);
            }
         });
      }
      go = true;
      for (std::thread& thread : threads) {
         thread.join();
      }
      EXPECT_EQ(shared->GetRefCount(), 1);
      EXPECT_EQ(gDestroyed.load(), 0);
   }
   EXPECT_EQ(gDestroyed.load(), 1);
}

TEST(ObjectTest, LastOfManyThreadsDroppingTheirRefsDestroys)
{
   gDestroyed = 0;
   constexpr int kThreads = 8;
   constexpr int kRounds = 200 / kStressDivisor;
   for (int round = 0; round < kRounds; ++round) {
      Ref<Tracked> original = MakeRef<Tracked>();
      std::vector<Ref<Tracked>> copies(kThreads, original);
      original = nullptr;
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
         threads.emplace_back([&copies, t] { copies[t].Reset(); });
      }
      for (std::thread& thread : threads) {
         thread.join();
      }
   }
   EXPECT_EQ(gDestroyed.load(), kRounds);
}

TEST(ObjectTest, NarrowingGivesNullForAnotherType)
{
   Ref<Brakvel::Object> object = MakeRef<Tracked>();
   EXPECT_TRUE(Narrow<Tracked>(object));
   EXPECT_EQ(Narrow<Tracked>(object).GetPtr()->GetRefCount(), 2);
   EXPECT_FALSE(Narrow<OtherKind>(object));
   EXPECT_TRUE(Narrow<OtherKind>(Ref<Brakvel::Object>()).IsNull());
   EXPECT_EQ(Narrow<OtherKind>(object.GetPtr()), nullptr);
}

TEST(ObjectTest, InterfacesOfOneObjectShareOneCount)
{
   gDestroyed = 0;
   {
      Ref<WorkingVm> vm = MakeRef<WorkingVm>();
      Ref<Consumer> consumer = vm;
      Ref<Node> node = Narrow<Node>(consumer);
      ASSERT_TRUE(node);
      EXPECT_EQ(node->Id(), 7);
      EXPECT_EQ(consumer->Demand(), 5);
      EXPECT_EQ(vm->GetRefCount(), 3);
      vm = nullptr;
      consumer = nullptr;
      EXPECT_EQ(node->GetRefCount(), 1);
      EXPECT_EQ(gDestroyed.load(), 0);
   }
   EXPECT_EQ(gDestroyed.load(), 1);
}

TEST(ObjectTest, AssignmentsKeepCountsRight)
{
   Ref<Tracked> a = MakeRef<Tracked>();
   Ref<Tracked> b = a;
   Ref<Tracked>& alias = a;
   a = alias;  // self-assignment keeps the object
   EXPECT_EQ(a->GetRefCount(), 2);
   Ref<Tracked> c = MakeRef<Tracked>();
   gDestroyed = 0;
   c = a;  // the old object of c goes away
   EXPECT_EQ(gDestroyed.load(), 1);
   EXPECT_EQ(a->GetRefCount(), 3);
   EXPECT_TRUE(a == c);
   Tracked* raw = c.Release();
   EXPECT_EQ(raw->GetRefCount(), 3);
   raw->DecRef();
   EXPECT_EQ(a->GetRefCount(), 2);
}

// Hands out counted references to itself, as model objects do when they put
// themselves into a list of the caller's.
class SelfListing : public Brakvel::ObjectImpl {
public:
   Ref<SelfListing> Self() { return Brakvel::RefToThis(this); }
   ~SelfListing() override { ++gDestroyed; }
};

// An object that holds another by value: the inner one is never counted.
struct Holder {
   SelfListing inner;
};

TEST(RefToThisTest, CountedObjectGivesAnotherCountAndLivesOn)
{
   gDestroyed = 0;
   Ref<SelfListing> owner = MakeRef<SelfListing>();
   {
      const Ref<SelfListing> self = owner->Self();
      EXPECT_EQ(self, owner);
      EXPECT_EQ(owner->GetRefCount(), 2);
      owner = nullptr;
      EXPECT_EQ(self->GetRefCount(), 1) << "the reference to itself keeps the object";
      EXPECT_EQ(gDestroyed.load(), 0);
   }
   EXPECT_EQ(gDestroyed.load(), 1);
}

TEST(RefToThisDeathTest, UncountedObjectPanicsNamingItsClass)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   const char* const expected = "RefToThis on a \\(anonymous namespace\\)::SelfListing that no reference owns";
   EXPECT_DEATH(
      {
         SelfListing onStack;
         onStack.Self();
      },
      expected);
   EXPECT_DEATH(
      {
         Holder holder;
         holder.inner.Self();
      },
      expected);
   EXPECT_DEATH(
      {
         // Made but not yet owned by a reference.
         std::unique_ptr<SelfListing> unowned(new SelfListing());
         unowned->Self();
      },
      expected);
}

} // namespace
