// Test helper: captures the log lines written while it lives.
#pragma once

#include "brakvel/log.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct CapturedLine {
   std::string logger;
   int level;
   std::string text;  // as written, with its line end
};

class LogCapture {
public:
   LogCapture()
   {
      Brakvel::Service::SetLogSink(
         [this](const Brakvel::Service::Logger& logger, int level, const std::string& line) {
            std::lock_guard<std::mutex> lock(_mutex);
            _lines.push_back(CapturedLine{logger.GetName(), level, line});
            _changed.notify_all();
         });
   }
   ~LogCapture() { Brakvel::Service::SetLogSink(nullptr); }
   LogCapture(const LogCapture&) = delete;
   LogCapture& operator=(const LogCapture&) = delete;

   std::vector<CapturedLine> Lines() const
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _lines;
   }

   // The texts of the lines of one level, in order.
   std::vector<std::string> Texts(int level) const
   {
      std::vector<std::string> texts;
      for (const CapturedLine& line : Lines()) {
         if (line.level == level) {
            texts.push_back(line.text);
         }
      }
      return texts;
   }

   // Waits until a line with exactly this text (line end included) has been
   // written; false after the time-out.
   bool WaitForText(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10))
   {
      std::unique_lock<std::mutex> lock(_mutex);
      return _changed.wait_for(lock, timeout, [&] {
         for (const CapturedLine& line : _lines) {
            if (line.text == text) {
               return true;
            }
         }
         return false;
      });
   }

private:
   mutable std::mutex _mutex;
   std::condition_variable _changed;
   std::vector<CapturedLine> _lines;
};
