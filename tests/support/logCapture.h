// The one log-capture helper of the tests: while it lives, every line the
// platform's loggers write goes to it (through the platform's log sink)
// instead of to standard output, with the logger's name, the level, the text
// as written and the writing thread's "opID" log context.
//
//    QorTest::LogCapture log;                      // loggers at their levels
//    QorTest::LogCapture all(QorTest::LogCapture::kAllLevels);  // every level
//    node.FixMin();
//    EXPECT_EQ(log.Count("FixMin: set min of node"), 1u);
//    EXPECT_TRUE(log.Contains("FixMin: set min of node n rsc cpu to its max, max 50, min 100"));
//    EXPECT_EQ(log.Texts(Brakvel::Service::Logger::warning), expectedLinesWithLineEnds);
//
// Tests run one at a time: a capture replaces whatever sink was installed and
// restores standard output when it goes; with kAllLevels the root logger
// (which every logger without a level of its own follows) admits every level
// while the capture lives.
#pragma once

#include "brakvel/log.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QorTest {

struct LogLine {
   std::string logger;
   int level;
   std::string text; // as written, with its line end
   std::string opId; // the writing thread's "opID" log context, "" when none

   // The text without its line end.
   std::string Bare() const
   {
      return !text.empty() && text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
   }
};

class LogCapture {
public:
   enum Levels { kLoggerLevels, kAllLevels };

   explicit LogCapture(Levels levels = kLoggerLevels)
      : _state(std::make_shared<State>()), _allLevels(levels == kAllLevels)
   {
      if (_allLevels) {
         Brakvel::Service::GetDefaultLogger()->SetLevel(Brakvel::Service::Logger::trivia);
      }
      // The sink holds the state too, so a line written by another thread
      // while the capture goes away touches live memory.
      std::shared_ptr<State> state = _state;
      Brakvel::Service::SetLogSink(
         [state](const Brakvel::Service::Logger& logger, int level, const std::string& line) {
            LogLine entry{logger.GetName(), level, line, Brakvel::Service::GetLogContext("opID")};
            std::lock_guard<std::mutex> lock(state->mutex);
            state->lines.push_back(std::move(entry));
            state->changed.notify_all();
         });
   }
   ~LogCapture()
   {
      Brakvel::Service::SetLogSink(nullptr);
      if (_allLevels) {
         Brakvel::Service::GetDefaultLogger()->ClearLevel();
      }
   }
   LogCapture(const LogCapture&) = delete;
   LogCapture& operator=(const LogCapture&) = delete;

   // The lines written so far, in order.
   std::vector<LogLine> Lines() const
   {
      std::lock_guard<std::mutex> lock(_state->mutex);
      return _state->lines;
   }

   // Their texts as written (line ends included), all or those of one level.
   std::vector<std::string> Texts() const
   {
      std::vector<std::string> texts;
      for (const LogLine& line : Lines()) {
         texts.push_back(line.text);
      }
      return texts;
   }
   std::vector<std::string> Texts(int level) const
   {
      std::vector<std::string> texts;
      for (const LogLine& line : Lines()) {
         if (line.level == level) {
            texts.push_back(line.text);
         }
      }
      return texts;
   }

   // The texts of one level, in order, without their line ends.
   std::vector<std::string> At(int level) const
   {
      std::vector<std::string> texts;
      for (const LogLine& line : Lines()) {
         if (line.level == level) {
            texts.push_back(line.Bare());
         }
      }
      return texts;
   }
   std::vector<std::string> Warnings() const { return At(Brakvel::Service::Logger::warning); }

   // True when a line reads exactly `text` (its line end aside).
   bool Contains(const std::string& text) const
   {
      for (const LogLine& line : Lines()) {
         if (line.Bare() == text) {
            return true;
         }
      }
      return false;
   }

   // How many lines contain `text` anywhere.
   size_t Count(const std::string& text) const
   {
      size_t count = 0;
      for (const LogLine& line : Lines()) {
         if (line.text.find(text) != std::string::npos) {
            count++;
         }
      }
      return count;
   }

   // Waits until a line reads exactly `text` (line end included), for lines
   // written by other threads; false after the time-out.
   bool WaitForText(const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
   {
      std::unique_lock<std::mutex> lock(_state->mutex);
      return _state->changed.wait_for(lock, timeout, [&] {
         for (const LogLine& line : _state->lines) {
            if (line.text == text) {
               return true;
            }
         }
         return false;
      });
   }

   // Forgets the lines written so far.
   void Clear()
   {
      std::lock_guard<std::mutex> lock(_state->mutex);
      _state->lines.clear();
   }

private:
   struct State {
      std::mutex mutex;
      std::condition_variable changed;
      std::vector<LogLine> lines;
   };
   std::shared_ptr<State> _state;
   bool _allLevels;
};

} // namespace QorTest
