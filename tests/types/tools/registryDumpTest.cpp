// The registry listing: which types belong to a library, and the error lines
// for records that contradict what the registry made of them.

#include "registryDump.h"

#include "qip/qip/types.h"

#include "nurvo/staticTypes.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Lines(const std::string& text)
{
   std::vector<std::string> lines;
   std::istringstream in(text);
   for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
   }
   return lines;
}

std::vector<std::string> Dump(const std::string& name, int& errors)
{
   Nurvo::InitializeStaticTypes();
   std::ostringstream out;
   errors = Qor::Types::DumpRegistry(out, name);
   return Lines(out.str());
}

TEST(RegistryDumpTest, ALibraryIsItsLoadersNameAndTheNamesBelowIt)
{
   struct Case {
      const char* name;
      size_t loaders;
      size_t types;
   };
   const Case cases[] = {
      {"qip", 1, 29},
      // A name that only begins like the library's names none of its types;
      // a type's name selects it and the types nested in it.
      {"qi", 0, 0},
      {"qip.CopySpec", 0, 8},
      {"nothing", 0, 0},
   };
   for (const Case& c : cases) {
      int errors = -1;
      std::vector<std::string> lines = Dump(c.name, errors);
      EXPECT_EQ(errors, 0) << c.name;
      ASSERT_FALSE(lines.empty()) << c.name;
      EXPECT_EQ(lines[0], std::string("library \"") + c.name + "\"");
      size_t loaders = 0;
      size_t types = 0;
      for (const std::string& line : lines) {
         loaders += line.rfind("loader ", 0) == 0 ? 1 : 0;
         types += line.rfind("type ", 0) == 0 ? 1 : 0;
      }
      EXPECT_EQ(loaders, c.loaders) << c.name;
      EXPECT_EQ(types, c.types) << c.name;
   }
}

TEST(RegistryDumpTest, AMethodObjectOutOfItsSlotIsAnError)
{
   int errors = -1;
   std::vector<std::string> faithful = Dump("qip", errors);
   ASSERT_EQ(errors, 0);

   // The object model filled the slot; a record that no longer holds the
   // registered member there is reported, and the rest of the listing stays.
   Nurvo::ManagedMethod* copy = gQipQipManagerMethodObjects[0];
   ASSERT_NE(copy, nullptr);
   gQipQipManagerMethodObjects[0] = nullptr;
   std::vector<std::string> broken = Dump("qip", errors);
   gQipQipManagerMethodObjects[0] = copy;

   EXPECT_EQ(errors, 1);
   ASSERT_EQ(broken.size(), faithful.size() + 1);
   EXPECT_EQ(broken.back(), "error \"qip.QipManager: method object 0 is not the registered member\"");
   broken.pop_back();
   EXPECT_EQ(broken, faithful);
}

} // namespace
