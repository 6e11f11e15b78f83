// The type libraries linked into one program: the object model's
// initialisation registers each library's types once, with the expected
// numbers of types and loaders, and every type is found under its name.

#include "typeLibraries.h"

#include "nurvo/staticTypes.h"
#include "nurvo/typeRegistry.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

TEST(AllLibrariesTest, EachLibraryRegistersItsTypesOnce)
{
   std::vector<AllTypes::Library> libraries = AllTypes::Libraries();
   ASSERT_FALSE(libraries.empty());
   Nurvo::InitializeStaticTypes();
   const std::vector<Nurvo::Type*> first = Nurvo::GetRegisteredTypes();
   // A second initialisation makes nothing new.
   Nurvo::InitializeStaticTypes();
   EXPECT_EQ(Nurvo::GetRegisteredTypes(), first);

   std::map<std::string, int> counts;
   std::set<std::string> names;
   for (Nurvo::Type* t : first) {
      EXPECT_TRUE(names.insert(t->GetName()).second) << "registered twice: " << t->GetName();
      EXPECT_EQ(Nurvo::FindType(t->GetName()), t) << t->GetName();
      for (const AllTypes::Library& lib : libraries) {
         if (AllTypes::InLibrary(t->GetName(), lib.name)) {
            ++counts[lib.name];
         }
      }
   }
   for (const AllTypes::Library& lib : libraries) {
      SCOPED_TRACE(lib.name);
      EXPECT_GT(counts[lib.name], 0);
      if (lib.types >= 0) {
         EXPECT_EQ(counts[lib.name], lib.types);
      }
      std::vector<const Nurvo::TypeInfoLoader*> loaders = Nurvo::TypeInfoLoader::GetLoaders(lib.name);
      if (lib.loaders >= 0) {
         EXPECT_EQ(static_cast<int>(loaders.size()), lib.loaders);
      }
      // Exactly one loader of a library carries its version table: the one
      // registered last.
      ASSERT_FALSE(loaders.empty());
      EXPECT_NE(loaders.back()->GetVersions(), nullptr);
      for (size_t i = 0; i + 1 < loaders.size(); ++i) {
         EXPECT_EQ(loaders[i]->GetVersions(), nullptr) << i;
      }
   }
}

} // namespace
