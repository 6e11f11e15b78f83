// The generic vector and map records of the network reservation entities.

#include "wyx/ruxa/qorNetRecords.h"

#include <cstdio>

namespace QorNetRecords {

namespace {

// The text of a map value up to its first white space: values are read
// back as single words.
std::string FirstWord(const std::string& line)
{
   const size_t end = line.find_first_of(" \t\r\n\v\f");
   return end == std::string::npos ? line : line.substr(0, end);
}

// Reads a number value: the number alone on its line, within `field`. An
// empty line is an empty field (the number is not taken from the next line).
int64_t ReadNumberLine(FILE* file, const QorDumpField& field)
{
   const int c = std::fgetc(file);
   if (c != EOF) {
      std::ungetc(c, file);
   }
   if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      throw QorException::AtFile(file, field.name, "empty field: the line holds no number");
   }
   long value = 0;
   QorDumpReadFields(file, {field}, "%ld", &value);
   QorDumpReadLineEnd(file, field.name);
   return value;
}

template <class Value, class Read>
void LoadMapWith(FILE* file, std::map<std::string, Value>& values, Read read)
{
   const size_t count = QorDumpReadCount(file, "MapSize:%zu");
   QorDumpReadLineEnd(file, "MapSize:%zu\n");
   values.clear();
   for (size_t i = 0; i < count; i++) {
      std::string key = QorDumpReadLine(file, "map key");
      values[std::move(key)] = read();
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
   LoadMapWith(file, values, [file]() { return FirstWord(QorDumpReadLine(file, "map value")); });
}

void LoadMap(FILE* file, std::map<std::string, int64_t>& values, const QorDumpField& field)
{
   LoadMapWith(file, values, [file, &field]() { return ReadNumberLine(file, field); });
}

} // namespace QorNetRecords
