// See qorDumpReadFile.h.

#include "wyx/algo/tools/qorDumpReadFile.h"

#include "wyx/algo/base/qorLog.h"

#include <cerrno>
#include <cstring>
#include <utility>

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
