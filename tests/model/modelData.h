// The path of a file in the model tests' data directory.
#pragma once

#include <string>

inline std::string DataPath(const std::string& name)
{
   std::string here = __FILE__;
   return here.substr(0, here.find_last_of('/')) + "/data/" + name;
}
