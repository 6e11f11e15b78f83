// Helpers of the VM, host, storage and network model tests: reading a record
// from text, and capturing log lines with the component logger at its most
// verbose level.
#pragma once

#include "brakvel/log.h"
#include "qorLog.h"
#include "testSupport/qorDumpTestSupport.h"

#include <string>
#include <utility>
#include <vector>

// Reads `text` with `read(FILE*)` and answers what was left unread.
template <class Read>
std::string H4ReadText(const std::string& text, Read read)
{
   QorTestInput input(text);
   read(input.File());
   return input.Rest();
}

// Captures the lines logged while it lives, with their levels, and sets the
// component logger to the most verbose level for that time.
class H4LogCapture {
public:
   H4LogCapture()
   {
      WyxCreateLoggers();
      _oldLevel = qorLogVar->GetLevel();
      qorLogVar->SetLevel(Brakvel::Service::Logger::trivia);
      Brakvel::Service::SetLogSink([this](const Brakvel::Service::Logger&, int level, const std::string& line) {
         std::string text = line;
         if (!text.empty() && text.back() == '\n') {
            text.pop_back();
         }
         _lines.emplace_back(level, std::move(text));
      });
   }
   ~H4LogCapture()
   {
      Brakvel::Service::SetLogSink(nullptr);
      qorLogVar->SetLevel(_oldLevel);
   }
   H4LogCapture(const H4LogCapture&) = delete;
   H4LogCapture& operator=(const H4LogCapture&) = delete;

   // The texts logged at one level, in order.
   std::vector<std::string> At(int level) const
   {
      std::vector<std::string> out;
      for (const auto& entry : _lines) {
         if (entry.first == level) {
            out.push_back(entry.second);
         }
      }
      return out;
   }
   std::vector<std::string> Warnings() const { return At(Brakvel::Service::Logger::warning); }
   size_t Count() const { return _lines.size(); }
   void Clear() { _lines.clear(); }

private:
   int _oldLevel;
   std::vector<std::pair<int, std::string>> _lines;
};
