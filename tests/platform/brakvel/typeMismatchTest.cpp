// Narrowing with a type test, the type-mismatch exception, callables with
// arguments, and scheduled items.

#include "brakvel/functor.h"
#include "brakvel/scheduledItem.h"
#include "brakvel/typeMismatch.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Brakvel::MakeRef;
using Brakvel::Ref;

// Ring is two steps below Shape and Square sits beside Circle, so narrowing a Shape to Circle can
// meet both a deeper class and an unrelated one.
class Shape : public Brakvel::ObjectImpl {};
class Circle : public Shape {};
class Ring : public Circle {};
class Square : public Shape {};

TEST(NarrowToTypeTest, NullSelfOrMismatch)
{
   Ref<Shape> ring = MakeRef<Ring>();
   Ref<Shape> square = MakeRef<Square>();
   // Null is passed through as null and does not count as a mismatch.
   EXPECT_EQ(Brakvel::NarrowToType<Circle>(static_cast<Shape*>(nullptr)), nullptr);
   EXPECT_EQ(Brakvel::NarrowToType<Circle>(ring.GetPtr()), static_cast<Circle*>(static_cast<Ring*>(ring.GetPtr())))
      << "a derived class is taken";
   Ref<Circle> narrowed = Brakvel::NarrowToType<Circle>(ring);
   EXPECT_EQ(narrowed.GetPtr(), static_cast<Ring*>(ring.GetPtr()));
   // The narrowed reference shares ownership with the original, so the object now has two owners.
   EXPECT_EQ(ring->GetRefCount(), 2);
   try {
      Brakvel::NarrowToType<Circle>(square);
      FAIL() << "a square is no circle";
   } catch (const Brakvel::TypeMismatchException& e) {
      // Only part of the name is looked for, since the text of a type's name differs between
      // compilers.
      EXPECT_NE(e.GetExpected().find("Circle"), std::string::npos) << e.what();
      EXPECT_NE(e.GetActual().find("Square"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("Type mismatch"), std::string::npos);
   }
   // A missing value names what was expected.
   try {
      // Only the expected type is given here, so the message has no actual type to name.
      Brakvel::ThrowTypeMismatchException(typeid(Circle));
   } catch (const Brakvel::Exception& e) {
      EXPECT_NE(std::string(e.what()).find("no value"), std::string::npos) << e.what();
   }
}

TEST(FunctorTest, TakesArgumentsOrNone)
{
   int calls = 0;
   Brakvel::Functor<> work = [&calls] { ++calls; };
   work();
   // The first template argument is the return type and the rest are the parameters: 2 plus the
   // length of "abc" gives 5.
   Brakvel::Functor<int, int, const std::string&> measure = [](int base, const std::string& text) {
      return base + static_cast<int>(text.size());
   };
   EXPECT_EQ(calls, 1);
   EXPECT_EQ(measure(2, "abc"), 5);
}

// Whichever of Complete and Cancel comes first decides the state for good; the other then answers
// false and changes nothing. Each order therefore needs a fresh item.
TEST(ScheduledItemTest, CompletesOrCancelsOnce)
{
   using Item = Brakvel::System::ScheduledItem;
   auto done = MakeRef<Item>();
   EXPECT_FALSE(done->IsDone());
   EXPECT_TRUE(done->Complete());
   EXPECT_FALSE(done->Cancel()) << "too late to cancel";
   EXPECT_EQ(done->GetState(), Item::completed);

   auto cancelled = MakeRef<Item>();
   EXPECT_TRUE(cancelled->Cancel());
   EXPECT_FALSE(cancelled->Complete()) << "a cancelled item does not complete";
   EXPECT_EQ(cancelled->GetState(), Item::cancelled);
}

} // namespace
