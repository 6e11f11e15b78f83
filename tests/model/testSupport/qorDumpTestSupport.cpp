// Test helpers for dump records (see qorDumpTestSupport.h).
#include "testSupport/qorDumpTestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Reads from the current position to the end, not from the start, so a caller that wants the whole
// file rewinds first. The file stays open and belongs to the caller.
std::string ReadAll(FILE* file)
{
   std::string text;
   char buf[4096];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, file)) > 0) {
      // The explicit length keeps NUL bytes, which the tests of damaged string fields need.
      text.append(buf, n);
   }
   return text;
}

} // namespace

std::string QorTestWriteText(const std::function<void(FILE*)>& writer)
{
   FILE* file = tmpfile();
   if (file == nullptr) {
      throw std::runtime_error("tmpfile failed");
   }
   try {
      writer(file);
   } catch (...) {
      // A record writer may raise; the file is closed first so that the exception does not leak
      // it.
      fclose(file);
      throw;
   }
   fflush(file);
   // The position is behind the written text here; without the rewind ReadAll would answer
   // nothing.
   rewind(file);
   std::string text = ReadAll(file);
   fclose(file);
   return text;
}

QorTestInput::QorTestInput(const std::string& text)
   : _file(tmpfile())
{
   if (_file == nullptr) {
      throw std::runtime_error("tmpfile failed");
   }
   fwrite(text.data(), 1, text.size(), _file);
   fflush(_file);
   rewind(_file);
}

QorTestInput::~QorTestInput()
{
   fclose(_file);
}

std::string QorTestInput::Rest()
{
   return ReadAll(_file);
}

long QorTestInput::Offset() const
{
   return ftell(_file);
}

std::string QorTestReadWrite(const std::string& text, const std::function<void(FILE*)>& reader,
                             const std::function<void(FILE*)>& writer, std::string* rest)
{
   QorTestInput in(text);
   reader(in.File());
   // Taken before the writer runs, while the input is still open.
   if (rest != nullptr) {
      *rest = in.Rest();
   }
   return QorTestWriteText(writer);
}

QorTestTempDir::QorTestTempDir()
{
   std::string templ = (std::filesystem::temp_directory_path() / "qortest-XXXXXX").string();
   // mkdtemp replaces the X characters in place, so templ holds the real path only after this
   // call.
   if (mkdtemp(templ.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
   }
   _path = templ;
}

QorTestTempDir::~QorTestTempDir()
{
   std::error_code ec;
   // The error_code form does not throw on a file system error, which matters in a destructor.
   std::filesystem::remove_all(_path, ec);
}

std::string QorTestTempDir::MakeFile(const std::string& name, long long size, long long mtimeSec) const
{
   std::string path = _path + "/" + name;
   FILE* file = fopen(path.c_str(), "wb");
   if (file == nullptr) {
      throw std::runtime_error("cannot create " + path);
   }
   fclose(file);
   // Sets the size without writing any data, so a test can ask for a file of 3000 MB.
   if (truncate(path.c_str(), size) != 0) {
      throw std::runtime_error("cannot size " + path);
   }
   if (mtimeSec >= 0) {
      struct timeval times[2];
      // Entry 0 is the access time and entry 1 the modification time; both get the same value.
      times[0].tv_sec = mtimeSec;
      times[0].tv_usec = 0;
      times[1] = times[0];
      utimes(path.c_str(), times);
   }
   return path;
}

bool QorTestTempDir::Exists(const std::string& name) const
{
   struct stat st;
   return stat((_path + "/" + name).c_str(), &st) == 0;
}

