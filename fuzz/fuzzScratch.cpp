// The scratch directory and the section format of the whole-file targets.

#include "fuzzScratch.h"

#include "fuzzSupport.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace QorFuzz {

namespace {

void RemoveAtExit()
{
   std::error_code ec;
   fs::remove_all(Scratch::Dir(), ec);
}

} // namespace

const std::string& Scratch::Dir()
{
   static const std::string dir = [] {
      const char* tmp = getenv("TMPDIR");
      std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qorfuzz-XXXXXX";
      if (mkdtemp(pattern.data()) == nullptr) {
         Fail("cannot make a scratch directory", pattern);
      }
      return pattern;
   }();
   static const bool registered = (atexit(RemoveAtExit), true);
   (void)registered;
   return dir;
}

void Scratch::Empty()
{
   std::error_code ec;
   for (const auto& entry : fs::directory_iterator(Dir(), ec)) {
      fs::remove_all(entry.path(), ec);
   }
}

void Scratch::WriteFile(const std::string& relativePath, const std::string& text)
{
   const fs::path path = fs::path(Dir()) / relativePath;
   std::error_code ec;
   fs::create_directories(path.parent_path(), ec);
   std::ofstream out(path, std::ios::trunc | std::ios::binary);
   out << text;
}

InScratch::InScratch()
{
   char cwd[4096];
   if (getcwd(cwd, sizeof cwd) == nullptr || chdir(Scratch::Dir().c_str()) != 0) {
      Fail("cannot enter the scratch directory", Scratch::Dir());
   }
   _old = cwd;
}

InScratch::~InScratch()
{
   if (chdir(_old.c_str()) != 0) {
      Fail("cannot leave the scratch directory", _old);
   }
}

std::vector<std::pair<std::string, std::string>> Sections(const std::string& input)
{
   std::vector<std::pair<std::string, std::string>> sections;
   size_t start = 0;
   while (start < input.size()) {
      size_t end = input.find('\n', start);
      end = end == std::string::npos ? input.size() : end + 1;
      if (input.compare(start, 2, "@@") == 0) {
         std::string name = input.substr(start + 2, end - start - 2);
         if (!name.empty() && name.back() == '\n') {
            name.pop_back();
         }
         sections.emplace_back(name, std::string());
      } else if (!sections.empty()) {
         sections.back().second.append(input, start, end - start);
      }
      start = end;
   }
   return sections;
}

std::string ReadAll(FILE* file)
{
   std::string text;
   char buffer[4096];
   size_t n;
   while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) {
      text.append(buffer, n);
   }
   return text;
}

} // namespace QorFuzz
