// Helpers of the VM, host, storage, network, options and statistics model
// tests: reading a record from text, damaging a record's text and checking
// that every damage raises, and capturing log lines with the component
// logger at its most verbose level.
#pragma once

#include "brakvel/log.h"
#include "logCapture.h"
#include "wyx/algo/base/qorException.h"
#include "wyx/algo/base/qorLog.h"
#include "testSupport/qorDumpTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Reads `text` with `read(FILE*)` and answers what was left unread.
template <class Read>
std::string H4ReadText(const std::string& text, Read read)
{
   QorTestInput input(text);
   read(input.File());
   return input.Rest();
}

// `text` with its first `from` replaced by `to`; the test fails when `from`
// does not occur.
inline std::string H4Replaced(std::string text, const std::string& from, const std::string& to)
{
   const size_t at = text.find(from);
   EXPECT_NE(at, std::string::npos) << "'" << from << "' not in the record";
   if (at != std::string::npos) {
      text.replace(at, from.size(), to);
   }
   return text;
}

// One damage of a record's text: the first `from` becomes `to`.
struct H4Damage {
   const char* what;
   const char* from;
   const char* to;
};

// Reading `good` with each damage applied raises QorException. `read(FILE*)`
// reads one record into a fresh object.
template <class Read, size_t N>
void H4ExpectDamagesRaise(const std::string& good, const H4Damage (&damages)[N], Read read)
{
   for (const H4Damage& d : damages) {
      SCOPED_TRACE(d.what);
      const std::string text = H4Replaced(good, d.from, d.to);
      EXPECT_THROW(H4ReadText(text, read), QorException);
   }
}

// Reading `text` cut after any of its lines but the last raises
// QorException; answers the number of cuts tried.
template <class Read>
size_t H4ExpectEveryCutRaises(const std::string& text, Read read)
{
   size_t cuts = 0;
   for (size_t end = text.find('\n'); end != std::string::npos && end + 1 < text.size();
        end = text.find('\n', end + 1)) {
      EXPECT_THROW(H4ReadText(text.substr(0, end + 1), read), QorException) << "cut after offset " << end;
      cuts++;
   }
   return cuts;
}

// Captures the lines logged while it lives and sets the component logger to
// the most verbose level for that time; afterwards the logger follows the
// default level again.
class H4LogCapture : public QorTest::LogCapture {
public:
   H4LogCapture()
   {
      WyxCreateLoggers();
      qorLogVar->SetLevel(Brakvel::Service::Logger::trivia);
   }
   ~H4LogCapture() { qorLogVar->ClearLevel(); }

   // The texts logged at one level, in order, without their line ends.
   std::vector<std::string> At(int level) const
   {
      std::vector<std::string> out;
      for (const QorTest::LogLine& line : Lines()) {
         if (line.level == level) {
            out.push_back(line.Bare());
         }
      }
      return out;
   }
   std::vector<std::string> Warnings() const { return At(Brakvel::Service::Logger::warning); }
};
