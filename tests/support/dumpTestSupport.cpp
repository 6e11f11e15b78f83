// Helpers for tests of dump records (see dumpTestSupport.h).
#include "dumpTestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace QorTest {

namespace {

// Carries record text between strings and stdio streams, so that code which writes to or reads
// from a FILE* can be tested on plain text. Text goes in through FileWithText, whose stream
// TextInput owns, and comes out through ReadAll, which reads from the current offset to the end.
// ReadText and ReadWrite put a caller's functions between the two, and ExpectEveryCutRaises
// repeats ReadText on shortened texts. TempDir works apart from these, on named files.
std::string ReadAll(FILE* file)
{
   std::string text;
   char buf[4096];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, file)) > 0) {
      text.append(buf, n);
   }
   return text;
}

} // namespace

std::string WriteText(const std::function<void(FILE*)>& writer)
{
   FILE* file = tmpfile();
   if (file == nullptr) {
      throw std::runtime_error("tmpfile failed");
   }
   // No object owns this stream, so a throwing writer is caught just long enough to close it.
   try {
      writer(file);
   } catch (...) {
      fclose(file);
      throw;
   }
   fflush(file);
   rewind(file);
   std::string text = ReadAll(file);
   fclose(file);
   return text;
}

FILE* FileWithText(const std::string& text)
{
   FILE* file = tmpfile();
   if (file == nullptr) {
      throw std::runtime_error("tmpfile failed");
   }
   fwrite(text.data(), 1, text.size(), file);
   fflush(file);
   rewind(file);
   return file;
}

TextInput::TextInput(const std::string& text)
   : _file(FileWithText(text))
{
}

TextInput::~TextInput()
{
   fclose(_file);
}

std::string TextInput::Rest()
{
   return ReadAll(_file);
}

long TextInput::Offset() const
{
   return ftell(_file);
}

std::string ReadText(const std::string& text, const std::function<void(FILE*)>& read)
{
   TextInput input(text);
   read(input.File());
   return input.Rest();
}

std::string ReadWrite(const std::string& text, const std::function<void(FILE*)>& reader,
                      const std::function<void(FILE*)>& writer, std::string* rest)
{
   TextInput in(text);
   reader(in.File());
   if (rest != nullptr) {
      *rest = in.Rest();
   }
   return WriteText(writer);
}

std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
   const size_t at = text.find(from);
   EXPECT_NE(at, std::string::npos) << "'" << from << "' not in the record";
   // EXPECT_NE records the failure but does not return, and replace at npos would throw
   // std::out_of_range.
   if (at != std::string::npos) {
      text.replace(at, from.size(), to);
   }
   return text;
}

size_t ExpectEveryCutRaises(const std::string& text, const std::function<void(FILE*)>& read)
{
   size_t cuts = 0;
   // A cut keeps its newline, and the size test leaves out the uncut text: "a\nb\n" has newlines
   // at 1 and 3, so only "a\n" is tried and the answer is 1.
   for (size_t end = text.find('\n'); end != std::string::npos && end + 1 < text.size();
        end = text.find('\n', end + 1)) {
      EXPECT_THROW(ReadText(text.substr(0, end + 1), read), QorException) << "cut after offset " << end;
      cuts++;
   }
   return cuts;
}

TempDir::TempDir()
{
   std::string templ = (std::filesystem::temp_directory_path() / "qortest-XXXXXX").string();
   // mkdtemp writes the real name over the X's, so it needs a writable buffer.
   if (mkdtemp(templ.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
   }
   _path = templ;
}

TempDir::~TempDir()
{
   // With an error code, remove_all reports file system errors there instead of throwing from the
   // destructor.
   std::error_code ec;
   std::filesystem::remove_all(_path, ec);
}

std::string TempDir::MakeFile(const std::string& name, long long size, long long mtimeSec) const
{
   std::string path = _path + "/" + name;
   FILE* file = fopen(path.c_str(), "wb");
   if (file == nullptr) {
      throw std::runtime_error("cannot create " + path);
   }
   fclose(file);
   // Growing the empty file this way gives zero bytes without writing them.
   if (truncate(path.c_str(), size) != 0) {
      throw std::runtime_error("cannot size " + path);
   }
   if (mtimeSec >= 0) {
      struct timeval times[2];
      times[0].tv_sec = mtimeSec;
      times[0].tv_usec = 0;
      times[1] = times[0];
      utimes(path.c_str(), times);
   }
   return path;
}

bool TempDir::Exists(const std::string& name) const
{
   struct stat st;
   return stat((_path + "/" + name).c_str(), &st) == 0;
}

} // namespace QorTest
