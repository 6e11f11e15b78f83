// The platform exception's account of itself: the place that raised it
// (Where), the call stack at that moment (GetBacktrace) and the whole account
// written out (Dump), kept by copies as exceptions are copied when thrown.

#include "brakvel/exception.h"
#include "brakvel/system.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// Throws from a line that the test names.
const int kThrowLine = __LINE__ + 3;
[[noreturn]] void RaiseNoHost()
{
   throw Brakvel::Exception("no host left");
}

// A derived exception that passes its creators' place on.
class LocatedError : public Brakvel::Exception {
public:
   explicit LocatedError(std::string message, const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                         const char* function = __builtin_FUNCTION())
      : Brakvel::Exception(std::move(message), file, line, function)
   {
   }
};

TEST(ExceptionTest, WhereNamesTheRaisingFunctionFileAndLine)
{
   try {
      RaiseNoHost();
      FAIL() << "nothing raised";
   } catch (const Brakvel::Exception& e) {
      EXPECT_STREQ("no host left", e.what());
      EXPECT_EQ(std::string("RaiseNoHost (") + __FILE__ + ":" + std::to_string(kThrowLine) + ")", e.Where());
   }
   const int line = __LINE__ + 1;
   const LocatedError located("bad record");
   EXPECT_EQ(std::string(__FUNCTION__) + " (" + __FILE__ + ":" + std::to_string(line) + ")", located.Where());
}

TEST(ExceptionTest, BacktraceAndDump)
{
   try {
      RaiseNoHost();
   } catch (const Brakvel::Throwable& e) {
      ASSERT_TRUE(e.GetBacktrace());
      const std::string frames = e.GetBacktrace()->ToString();
      EXPECT_EQ(0u, frames.find("#0 ")) << frames;
      std::ostringstream out;
      e.Dump(out);
      EXPECT_EQ("Brakvel::Exception: no host left\n   raised at " + e.Where() + "\n" + frames, out.str());
   }
   std::ostringstream out;
   LocatedError("bad record").Dump(out);
   EXPECT_EQ(0u, out.str().find("(anonymous namespace)::LocatedError: bad record\n   raised at ")) << out.str();
}

// A copy (and an assignment) tells the same account, with the same stack.
TEST(ExceptionTest, CopiesKeepThePlaceAndTheStack)
{
   try {
      RaiseNoHost();
   } catch (const Brakvel::Exception& e) {
      const Brakvel::Exception copy(e);
      EXPECT_EQ(e.Where(), copy.Where());
      EXPECT_EQ(e.GetBacktrace().GetPtr(), copy.GetBacktrace().GetPtr());
      Brakvel::Exception assigned("other");
      assigned = copy;
      EXPECT_STREQ("no host left", assigned.what());
      EXPECT_EQ(e.Where(), assigned.Where());
      EXPECT_EQ(e.GetBacktrace().GetPtr(), assigned.GetBacktrace().GetPtr());
      // Assigning an exception to itself keeps its stack.
      const Brakvel::Exception& same = assigned;
      assigned = same;
      EXPECT_TRUE(assigned.GetBacktrace());
   }
}

} // namespace
