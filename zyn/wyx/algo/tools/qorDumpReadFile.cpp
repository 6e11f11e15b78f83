// See qorDumpReadFile.h.

#include "wyx/algo/tools/qorDumpReadFile.h"

#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/base/qorLog.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// The start of the configuration's first line.
constexpr char kConfigStart[] = "QorDomainConfig\t";
// The model part before the configuration (class key, module record with
// the options, server record) takes some 140 lines; a file that has not
// come to the configuration by this line is left to the readers.
constexpr int kLinesBeforeConfig = 1000;

// Whether the dump, read from after its version line, was written minimal.
bool WrittenMinimal(FILE* file)
{
   char piece[256];
   bool lineStart = true;
   bool configNext = false;
   for (int lines = 0; lines < kLinesBeforeConfig && fgets(piece, sizeof piece, file) != nullptr;) {
      if (lineStart && configNext) {
         return std::strcmp(piece, kQorMinimalDumpMarker) == 0;
      }
      configNext = configNext || (lineStart && std::strncmp(piece, kConfigStart, sizeof kConfigStart - 1) == 0);
      lineStart = std::strchr(piece, '\n') != nullptr;
      lines += lineStart ? 1 : 0;
   }
   return false;
}

} // namespace

QorDumpReadFile::QorDumpReadFile(std::string path)
   : _path(std::move(path)), _file(fopen(_path.c_str(), "r")), _error(_file == nullptr ? errno : 0)
{
   if (_file != nullptr) {
      _name = std::make_unique<QorDumpFileName>(_file, _path);
   }
}

QorDumpReadFile::~QorDumpReadFile()
{
   Close();
}

std::string QorDumpReadFile::ErrorText() const
{
   return strerror(_error);
}

std::string QorDumpReadFile::StartProblem()
{
   if (_file == nullptr) {
      return "cannot be opened: " + ErrorText();
   }
   // A directory opens for reading, and then reads as nothing.
   struct stat info;
   if (fstat(fileno(_file), &info) == 0 && S_ISDIR(info.st_mode)) {
      return "is a directory";
   }
   std::string problem;
   fseek(_file, 0, SEEK_SET);
   // As much of the first line as a version line can take.
   char line[64];
   if (fgets(line, sizeof line, _file) == nullptr) {
      problem = ferror(_file) != 0 ? std::string("cannot be read: ") + strerror(errno) : "is empty";
   } else {
      // The version reader's own pattern, so that what passes here reads.
      int version = 0;
      if (sscanf(line, "VERSION\t%d", &version) != 1) {
         problem = "is not a dump: it does not begin with a VERSION line";
      } else if (WrittenMinimal(_file)) {
         problem = "was written minimal (EnableMinimalDumping = 1): it holds only the VMs being powered on, no hosts "
                   "and no statistics, so it cannot be read back";
      }
   }
   clearerr(_file);
   fseek(_file, 0, SEEK_SET);
   return problem;
}

bool QorDumpReadFile::Seek(int64_t pos)
{
   if (_file == nullptr || pos < 0 || fseek(_file, static_cast<long>(pos), SEEK_SET) != 0) {
      QOR_LOG(qorLogVar, QorLevel::error, "Cannot move to offset %1 of the dump %2", pos, _path);
      return false;
   }
   return true;
}

int64_t QorDumpReadFile::Tell() const
{
   return _file != nullptr ? static_cast<int64_t>(ftell(_file)) : -1;
}

void QorDumpReadFile::Close()
{
   if (_file == nullptr) {
      return;
   }
   _name.reset();
   FILE* file = std::exchange(_file, nullptr);
   if (fclose(file) != 0) {
      const int error = errno;
      QOR_LOG(qorLogVar, QorLevel::warning, "Closing the dump %1 after reading it failed with error %2", _path,
              strerror(error));
   }
}

std::string QorDumpFileProblem(const std::string& path)
{
   QorDumpReadFile dump(path);
   return dump.StartProblem();
}
