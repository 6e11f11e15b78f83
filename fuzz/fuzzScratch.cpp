// The scratch directory and the section format of the whole-file targets.

#include "fuzzScratch.h"

#include "fuzzSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace QorFuzz {

namespace {

// What Hold wrote: the text of each file and its size and modification time
// right after. An entry stays when its file goes (marked absent) and its
// text is assigned in place, so that a call allocates no more than it frees
// once the names have been seen: the fuzzer runs an input again, and then
// looks for leaks, after every run that allocates more than it frees.
struct HeldFile {
   bool present = false;
   std::string text;
   off_t size = 0;
   timespec modified{};
};
std::map<std::string, HeldFile> gHeld;

bool SameStat(const HeldFile& held, const struct stat& st)
{
   return st.st_size == held.size && st.st_mtim.tv_sec == held.modified.tv_sec &&
          st.st_mtim.tv_nsec == held.modified.tv_nsec && S_ISREG(st.st_mode);
}

// The first component of a relative path.
std::string TopName(const std::string& relativePath)
{
   return relativePath.substr(0, relativePath.find('/'));
}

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
   for (auto& [path, held] : gHeld) {
      held.present = false;
   }
   std::error_code ec;
   for (const auto& entry : fs::directory_iterator(Dir(), ec)) {
      fs::remove_all(entry.path(), ec);
   }
}

void Scratch::Hold(const std::map<std::string, std::string>& files)
{
   const fs::path dir(Dir());
   std::error_code ec;
   // Entries of the top level that no file of `files` lies in go whole,
   // whoever made them.
   std::map<std::string, bool> tops;
   for (const auto& [path, text] : files) {
      tops[TopName(path)] = true;
   }
   for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (tops.count(entry.path().filename().string()) == 0) {
         fs::remove_all(entry.path(), ec);
      }
   }
   for (auto& [path, held] : gHeld) {
      if (held.present && files.count(path) == 0) {
         fs::remove(dir / path, ec);
         held.present = false;
      }
   }
   for (const auto& [path, text] : files) {
      const std::string full = (dir / path).string();
      struct stat st {};
      const bool exists = lstat(full.c_str(), &st) == 0;
      HeldFile& held = gHeld[path];
      if (exists && held.present && held.text == text && SameStat(held, st)) {
         continue;
      }
      held.present = false;
      if (exists && !S_ISREG(st.st_mode)) {
         fs::remove_all(full, ec);
      }
      fs::create_directories(fs::path(full).parent_path(), ec);
      const int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) {
         Fail("cannot write a scratch file", full);
      }
      size_t done = 0;
      while (done < text.size()) {
         const ssize_t n = write(fd, text.data() + done, text.size() - done);
         if (n <= 0) {
            Fail("cannot write a scratch file", full);
         }
         done += static_cast<size_t>(n);
      }
      if (fstat(fd, &st) != 0 || close(fd) != 0) {
         Fail("cannot write a scratch file", full);
      }
      held.present = true;
      held.text = text;
      held.size = st.st_size;
      held.modified = st.st_mtim;
   }
   // A series folder whose files all went (below the top level, which the
   // listing above cleared): subfolders hold only files that Hold wrote.
   for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (entry.is_directory(ec)) {
         for (const auto& inner : fs::recursive_directory_iterator(entry.path(), ec)) {
            const std::string relative = fs::relative(inner.path(), dir, ec).string();
            if (!inner.is_directory(ec) && files.count(relative) == 0) {
               fs::remove(inner.path(), ec);
            }
         }
      }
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
   // A section's text is one span of the input: it is copied once, when the
   // next section starts or the input ends, instead of line by line.
   size_t textBegin = 0;
   const auto close = [&](size_t textEnd) {
      if (!sections.empty()) {
         sections.back().second.assign(input, textBegin, textEnd - textBegin);
      }
   };
   size_t start = 0;
   while (start < input.size()) {
      size_t end = input.find('\n', start);
      end = end == std::string::npos ? input.size() : end + 1;
      if (input.compare(start, 2, "@@") == 0) {
         close(start);
         std::string name = input.substr(start + 2, end - start - 2);
         if (!name.empty() && name.back() == '\n') {
            name.pop_back();
         }
         sections.emplace_back(name, std::string());
         textBegin = end;
      }
      start = end;
   }
   close(input.size());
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
