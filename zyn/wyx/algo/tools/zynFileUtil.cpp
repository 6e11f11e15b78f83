// See zynFileUtil.h.

#include "wyx/algo/tools/zynFileUtil.h"

#include "brakvel/baseLayer.h"
#include "misc/util.h"

namespace ZynFileUtil {

bool IsRootDir(const std::string& dir)
{
   // The equality with "/" decides alone: "//" or "/a" gives false, and so does an empty string.
   return !dir.empty() && Util_IsAbsolutePath(dir.c_str()) && dir == "/";
}

bool ParentIsRoot(const std::string& dir)
{
   // The root has no parent, so "/" answers false here, as do relative and empty paths.
   if (dir.empty() || !Util_IsAbsolutePath(dir.c_str()) || IsRootDir(dir)) {
      return false;
   }
   const std::string parent = dir.substr(0, dir.find('/') + 1);
   if (!File_Exists(parent.c_str())) {
      return false;
   }
   // For "/a/" the rest is "a/", cut to "a", so true; "/a/b" leaves "a/b", whose slash means a
   // deeper path.
   std::string rest = dir.substr(dir.find('/') + 1);
   if (!rest.empty() && rest.back() == '/') {
      rest.pop_back();
   }
   return rest.find('/') == std::string::npos;
}

bool CreateOneDirectory(const std::string& written, bool* alreadyExists)
{
   if (alreadyExists != nullptr) {
      *alreadyExists = false;
   }
   // "/a/b/" names the directory "/a/b".
   std::string dir = written;
   // The size test keeps the last slash, so "/" and "//" both end as "/" rather than as an empty
   // path.
   while (dir.size() > 1 && dir.back() == '/') {
      dir.pop_back();
   }
   if (dir.empty() || !Util_IsAbsolutePath(dir.c_str())) {
      return false;
   }
   if (File_Exists(dir.c_str())) {
      if (alreadyExists != nullptr) {
         *alreadyExists = true;
      }
      // A plain file of that name sets alreadyExists to true and still returns false.
      return File_IsDirectory(dir.c_str());
   }
   // For "/a" the text before the last slash is empty and would fail the parent test below, so
   // ParentIsRoot handles that case.
   if (!ParentIsRoot(dir)) {
      const std::string parent = dir.substr(0, dir.rfind('/'));
      if (!File_Exists(parent.c_str()) || !File_IsDirectory(parent.c_str())) {
         return false;
      }
   }
   if (File_CreateDirectory(dir.c_str())) {
      if (alreadyExists != nullptr) {
         *alreadyExists = false;
      }
      return true;
   }
   // Someone else may have made it in between.
   if (File_Exists(dir.c_str()) && File_IsDirectory(dir.c_str())) {
      if (alreadyExists != nullptr) {
         *alreadyExists = true;
      }
      return true;
   }
   return false;
}

} // namespace ZynFileUtil
