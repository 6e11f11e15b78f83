// qortyperegdump: prints what type libraries registered with the object
// model (format in registryDump.h). The libraries are those the program was
// linked with and those named by --load, which are loaded before the
// object model's types are initialised.
//
//   qortyperegdump [--load <shared library>]... <library name>...
//
// Exit status: 0 when the listings hold no error line, 1 when they do, 2 on
// a usage error or a library that cannot be loaded.

#include "registryDump.h"

#include "brakvel/exception.h"
#include "nurvo/staticTypes.h"

#include <dlfcn.h>

#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

int Usage()
{
   std::cerr << "usage: qortyperegdump [--load <shared library>]... <library name>...\n";
   return 2;
}

} // namespace

int main(int argc, char** argv)
{
   std::vector<std::string> names;
   for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--load") == 0) {
         if (i + 1 >= argc) {
            return Usage();
         }
         const char* path = argv[++i];
         // Never unloaded: the object model keeps the library's loaders and
         // records for the life of the process.
         if (dlopen(path, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE) == nullptr) {
            const char* why = dlerror();
            std::cerr << "qortyperegdump: cannot load " << path << ": " << (why != nullptr ? why : "unknown error")
                      << '\n';
            return 2;
         }
      } else if (argv[i][0] == '-' || argv[i][0] == '\0') {
         return Usage();
      } else {
         names.emplace_back(argv[i]);
      }
   }
   if (names.empty()) {
      return Usage();
   }
   try {
      Nurvo::InitializeStaticTypes();
      int errors = 0;
      for (const std::string& name : names) {
         errors += Qor::Types::DumpRegistry(std::cout, name);
      }
      std::cout.flush();
      if (!std::cout) {
         std::cerr << "qortyperegdump: cannot write the listing\n";
         return 2;
      }
      return errors == 0 ? 0 : 1;
   } catch (const std::exception& e) {
      std::cerr << "qortyperegdump: " << e.what() << '\n';
      return 2;
   }
}
