// File objects: existence, directory creation, listing by shell patterns,
// size, modification time and deletion. Listing and deletion act on the
// entries themselves: links are never followed, so pruning a directory can
// never remove or count anything outside it.

#include "brakvel/system.h"

#include "brakvel/exception.h"
#include "fileImpl.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace Brakvel {
namespace System {
namespace {

[[noreturn]] void ThrowSystemError(const char* what, const std::string& path, int error)
{
   throw Exception(std::string(what) + " '" + path + "': " +
                   std::error_code(error, std::generic_category()).message());
}

// Times from the file system, in microseconds since the epoch.
int64_t ToMicros(const timespec& ts)
{
   return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

class FileImpl : public File {
public:
   explicit FileImpl(std::string path) : _path(std::move(path)) {}

   const std::string& GetPath() const override { return _path; }

   bool Exists() const override
   {
      struct stat st;
      if (stat(_path.c_str(), &st) == 0) {
         return true;
      }
      if (errno == ENOENT || errno == ENOTDIR) {
         return false;
      }
      ThrowSystemError("Cannot check", _path, errno);
   }

   void CreateDirectory() override
   {
      if (mkdir(_path.c_str(), 0777) == 0) {
         return;
      }
      const int error = errno;
      struct stat st;
      if (error == EEXIST && stat(_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
         return;
      }
      ThrowSystemError("Cannot create directory", _path, error);
   }

   std::vector<Ref<File>> ListFiles(const std::vector<std::string>& patterns) const override
   {
      DIR* dir = opendir(_path.c_str());
      if (dir == nullptr) {
         ThrowSystemError("Cannot list directory", _path, errno);
      }
      std::vector<std::string> names;
      const int dirFd = dirfd(dir);
      for (;;) {
         errno = 0;
         const dirent* entry = readdir(dir);
         if (entry == nullptr) {
            const int error = errno;
            if (error != 0) {
               closedir(dir);
               ThrowSystemError("Cannot list directory", _path, error);
            }
            break;
         }
         const char* name = entry->d_name;
         if (!MatchesAny(name, patterns)) {
            continue;
         }
         // Only regular files count; a link is skipped whatever it points to,
         // and an entry that vanished since readdir is simply not listed.
         struct stat st;
         if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
         }
         names.emplace_back(name);
      }
      closedir(dir);
      std::sort(names.begin(), names.end());
      std::vector<Ref<File>> files;
      files.reserve(names.size());
      const std::string prefix = _path.empty() || _path.back() == '/' ? _path : _path + "/";
      for (const std::string& name : names) {
         files.push_back(MakeRef<FileImpl>(prefix + name));
      }
      return files;
   }

   int64_t GetSize() const override { return static_cast<int64_t>(Stat().st_size); }

   DateTime GetModificationTime() const override { return DateTime(ToMicros(Stat().st_mtim)); }

   void Delete() override
   {
      // A file that is gone already has reached the state asked for.
      if (unlink(_path.c_str()) != 0 && errno != ENOENT) {
         ThrowSystemError("Cannot delete", _path, errno);
      }
   }

private:
   // Shell-style matching: a leading "." must be matched explicitly.
   static bool MatchesAny(const char* name, const std::vector<std::string>& patterns)
   {
      for (const std::string& pattern : patterns) {
         if (fnmatch(pattern.c_str(), name, FNM_PERIOD) == 0) {
            return true;
         }
      }
      return false;
   }

   struct stat Stat() const
   {
      struct stat st;
      if (lstat(_path.c_str(), &st) != 0) {
         ThrowSystemError("Cannot read attributes of", _path, errno);
      }
      return st;
   }

   std::string _path;
};

} // namespace

namespace Internal {

Ref<File> CreateFileObject(const std::string& path)
{
   return MakeRef<FileImpl>(path);
}

} // namespace Internal
} // namespace System
} // namespace Brakvel
