// The generic vector and map records of the network reservation entities:
// "VectorSize:%zu\n" and "MapSize:%zu\n" headers followed by one element (or
// one key and one value) per line.
#pragma once

#include "wyx/algo/base/qorDumpIO.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace QorNetRecords {

// "VectorSize:%zu\n", then each element on its own line.
void DumpVector(FILE* file, const std::vector<std::string>& values);
// Each element is read as the rest of its line (blanks included).
void LoadVector(FILE* file, std::vector<std::string>& values);

// "MapSize:%zu\n", then per entry in key order the key on one line and the
// value on the next. A text value holding white space raises QorException
// (it would read back as its first word only).
void DumpMap(FILE* file, const std::map<std::string, std::string>& values);
void DumpMap(FILE* file, const std::map<std::string, int64_t>& values);
// Keys and values are read as whole lines; a text value keeps only its first
// word (an empty value stays empty), a number value must be a decimal
// integer alone on its line and within the range of `field`, which names it
// in the message otherwise.
void LoadMap(FILE* file, std::map<std::string, std::string>& values);
void LoadMap(FILE* file, std::map<std::string, int64_t>& values, const QorDumpField& field);

} // namespace QorNetRecords
