// A log sink that keeps every line written while it is installed, with the
// logger's name, the level and the writing thread's "opID" context.
#pragma once

#include "brakvel/log.h"

#include <mutex>
#include <string>
#include <vector>

namespace BrakvelTest {

struct CapturedLine {
   std::string logger;
   int level;
   std::string text;
   std::string opId;
};

class LogSinkCapture {
public:
   LogSinkCapture()
   {
      Brakvel::Service::SetLogSink(
         [this](const Brakvel::Service::Logger& logger, int level, const std::string& line) {
            std::lock_guard<std::mutex> lock(_mutex);
            _lines.push_back({logger.GetName(), level, line, Brakvel::Service::GetLogContext("opID")});
         });
   }
   ~LogSinkCapture() { Brakvel::Service::SetLogSink(nullptr); }
   LogSinkCapture(const LogSinkCapture&) = delete;
   LogSinkCapture& operator=(const LogSinkCapture&) = delete;

   std::vector<CapturedLine> Lines() const
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _lines;
   }
   std::vector<std::string> Texts() const
   {
      std::vector<std::string> texts;
      for (const CapturedLine& line : Lines()) {
         texts.push_back(line.text);
      }
      return texts;
   }

private:
   mutable std::mutex _mutex;
   std::vector<CapturedLine> _lines;
};

} // namespace BrakvelTest
