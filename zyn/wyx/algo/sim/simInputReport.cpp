// The count and the messages of input the simulator's readers left out.
#include "wyx/algo/sim/simInputReport.h"

#include "wyx/algo/sim/dummyZynd.h"

#include "wyx/algo/base/qorLog.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

namespace {
struct Noted {
   int line;
   std::string why;
};

// Everything here is written while the input files are read and by the
// scripted events, on the pass loop's thread; the lock keeps a test that
// reads files on other threads safe all the same.
std::mutex reportLock;
size_t droppedCount = 0;
std::map<std::pair<std::string, std::string>, Noted> refused;
std::map<std::pair<std::string, std::string>, int> declared;
} // namespace

namespace QorSimInput {

void Dropped(const std::string& file, int line, const std::string& what)
{
   {
      std::lock_guard<std::mutex> lock(reportLock);
      droppedCount++;
   }
   Told(file, line, what);
}

void Told(const std::string& file, int line, const std::string& what)
{
   std::lock_guard<std::mutex> lock(reportLock);
   if (line > 0) {
      std::fprintf(stderr, "%s line %d: %s\n", file.c_str(), line, what.c_str());
   } else {
      std::fprintf(stderr, "%s: %s\n", file.c_str(), what.c_str());
   }
}

void LoggedAndDropped(int level, const std::string& file, int line, const std::string& what)
{
   QOR_LOG(qorLogVar, level, "%1 line %2: %3", file, line, what);
   Dropped(file, line, what);
}

size_t DroppedCount()
{
   std::lock_guard<std::mutex> lock(reportLock);
   return droppedCount;
}

void Reset()
{
   std::lock_guard<std::mutex> lock(reportLock);
   droppedCount = 0;
   refused.clear();
   declared.clear();
}

void NoteRefused(const std::string& file, const std::string& name, int line, const std::string& why)
{
   std::lock_guard<std::mutex> lock(reportLock);
   refused.emplace(std::make_pair(file, name), Noted{line, why});
}

std::string Refusal(const std::string& file, const std::string& name)
{
   std::lock_guard<std::mutex> lock(reportLock);
   const auto it = refused.find(std::make_pair(file, name));
   if (it == refused.end()) {
      return std::string();
   }
   return "line " + std::to_string(it->second.line) + " of " + file + " was refused: " + it->second.why;
}

void NoteDeclared(const std::string& file, const std::string& name, int line)
{
   std::lock_guard<std::mutex> lock(reportLock);
   declared.emplace(std::make_pair(file, name), line);
}

int DeclaredAt(const std::string& file, const std::string& name)
{
   std::lock_guard<std::mutex> lock(reportLock);
   const auto it = declared.find(std::make_pair(file, name));
   return it == declared.end() ? 0 : it->second;
}

void RequireContent(bool any, const std::string& path, const std::string& what)
{
   if (!any) {
      throw QorSimInputError(path + " holds no " + what);
   }
}

} // namespace QorSimInput
