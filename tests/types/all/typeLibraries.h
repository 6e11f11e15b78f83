// The type libraries of this build, in one list: each with its loader name,
// the number of types and loaders it registers (-1 where no fixed number is
// promised), a type record it exports, and its shared-object file. A library
// that this build does not make is not in the list.
#pragma once

#include <string>
#include <vector>

namespace AllTypes {

struct Library {
   const char* name;  // the loader name, also the first segment of its IDL names
   int types;         // registered types, or -1
   int loaders;       // module loaders, or -1
   const char* path;  // the shared object
};

inline std::vector<Library> Libraries()
{
   std::vector<Library> out;
#ifdef QOR_TYPELIB_KOX
   out.push_back({"kox", -1, -1, QOR_TYPELIB_KOX});
#endif
#ifdef QOR_TYPELIB_QIP
   out.push_back({"qip", 29, 1, QOR_TYPELIB_QIP});
#endif
#ifdef QOR_TYPELIB_ZYN
   out.push_back({"zyn", 157, 19, QOR_TYPELIB_ZYN});
#endif
#ifdef QOR_TYPELIB_ZYNAPI
   out.push_back({"zynapi", 102, 2, QOR_TYPELIB_ZYNAPI});
#endif
   return out;
}

// Whether the IDL name `type` belongs to the library `name`.
inline bool InLibrary(const std::string& type, const std::string& name)
{
   return type.size() > name.size() && type.compare(0, name.size(), name) == 0 && type[name.size()] == '.';
}

} // namespace AllTypes
