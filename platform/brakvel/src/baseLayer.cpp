// Bounded formatting and file tests of the base layer.

#include "brakvel/baseLayer.h"

#include <cstdarg>
#include <cstdio>
#include <sys/stat.h>

// Thin wrappers over the C library that report failure through the return value, never by
// throwing. A null path gives -1 or false without a system call. The file tests use stat, which
// follows links, so a link counts as what it points to.
int Str_Sprintf(char* buf, size_t size, const char* fmt, ...)
{
   if (buf == nullptr || size == 0) {
      return -1;
   }
   va_list ap;
   va_start(ap, fmt);
   const int n = std::vsnprintf(buf, size, fmt, ap);
   va_end(ap);
   if (n < 0) {
      buf[0] = '\0';
      return -1;
   }
   // n is the length of the whole text without its terminator, so n equal to size is already cut:
   // 8 characters need a buffer of 9.
   if (static_cast<size_t>(n) >= size) {
      // vsnprintf has already terminated the cut text.
      return -1;
   }
   return n;
}

int64_t File_GetModTime(const char* path)
{
   struct stat st;
   if (path == nullptr || stat(path, &st) != 0) {
      return -1;
   }
   return static_cast<int64_t>(st.st_mtime);
}

bool File_Exists(const char* path)
{
   struct stat st;
   return path != nullptr && stat(path, &st) == 0;
}

bool File_IsDirectory(const char* path)
{
   struct stat st;
   return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool File_CreateDirectory(const char* path)
{
   // Also false when the directory already exists.
   return path != nullptr && mkdir(path, 0777) == 0;
}
