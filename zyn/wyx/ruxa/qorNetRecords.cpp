// The generic vector and map records of the network reservation entities.

#include "wyx/ruxa/qorNetRecords.h"

#include <cerrno>
#include <cstdlib>

namespace QorNetRecords {

namespace {

// The text of a map value up to its first white space: values are read
// back as single words.
std::string FirstWord(const std::string& line)
{
   const size_t end = line.find_first_of(" \t\r\n\v\f");
   return end == std::string::npos ? line : line.substr(0, end);
}

int64_t ParseInt64(FILE* file, const std::string& text)
{
   errno = 0;
   char* end = nullptr;
   const long long value = std::strtoll(text.c_str(), &end, 10);
   if (text.empty() || end == text.c_str() || *end != '\0' || errno == ERANGE) {
      throw QorException::AtFile(file, "MapSize", "map value '" + text + "' is not a decimal integer");
   }
   return value;
}

template <class Value, class Parse>
void LoadMapWith(FILE* file, std::map<std::string, Value>& values, Parse parse)
{
   const size_t count = QorDumpReadCount(file, "MapSize:%zu");
   QorDumpReadLineEnd(file, "MapSize:%zu\n");
   values.clear();
   for (size_t i = 0; i < count; i++) {
      std::string key = QorDumpReadLine(file, "map key");
      const std::string value = QorDumpReadLine(file, "map value");
      values[std::move(key)] = parse(value);
   }
}

} // namespace

void DumpVector(FILE* file, const std::vector<std::string>& values)
{
   QorDumpWrite(file, "VectorSize:%zu\n", values.size());
   for (const std::string& value : values) {
      QorDumpWrite(file, "%s\n", QorDumpStr(value));
   }
}

void LoadVector(FILE* file, std::vector<std::string>& values)
{
   const size_t count = QorDumpReadCount(file, "VectorSize:%zu");
   QorDumpReadLineEnd(file, "VectorSize:%zu\n");
   values.clear();
   for (size_t i = 0; i < count; i++) {
      values.push_back(QorDumpReadLine(file, "vector element"));
   }
}

void DumpMap(FILE* file, const std::map<std::string, std::string>& values)
{
   QorDumpWrite(file, "MapSize:%zu\n", values.size());
   for (const auto& entry : values) {
      QorDumpWrite(file, "%s\n%s\n", QorDumpStr(entry.first), QorDumpToken("map value", entry.second));
   }
}

void DumpMap(FILE* file, const std::map<std::string, int64_t>& values)
{
   QorDumpWrite(file, "MapSize:%zu\n", values.size());
   for (const auto& entry : values) {
      QorDumpWrite(file, "%s\n%ld\n", QorDumpStr(entry.first), entry.second);
   }
}

void LoadMap(FILE* file, std::map<std::string, std::string>& values)
{
   LoadMapWith(file, values, [](const std::string& line) { return FirstWord(line); });
}

void LoadMap(FILE* file, std::map<std::string, int64_t>& values)
{
   LoadMapWith(file, values, [file](const std::string& line) { return ParseInt64(file, line); });
}

} // namespace QorNetRecords
