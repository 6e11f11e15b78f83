// The directory helpers of the replay program.
#include "dumpTestSupport.h"

#include "wyx/algo/tools/zynFileUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

// Checks path classification and single-level directory creation, the latter by return value, by
// the reported prior existence and by what is on disk afterwards.
TEST(ZynFileUtil, RootAndParent)
{
   EXPECT_TRUE(ZynFileUtil::IsRootDir("/"));
   EXPECT_FALSE(ZynFileUtil::IsRootDir(""));
   EXPECT_FALSE(ZynFileUtil::IsRootDir("//"));
   EXPECT_TRUE(ZynFileUtil::ParentIsRoot("/tmp"));
   EXPECT_TRUE(ZynFileUtil::ParentIsRoot("/tmp/"));
   EXPECT_FALSE(ZynFileUtil::ParentIsRoot("/tmp/a"));
   // The root does not count as its own parent, and a relative name has no root parent even with a
   // single component.
   EXPECT_FALSE(ZynFileUtil::ParentIsRoot("/"));
   EXPECT_FALSE(ZynFileUtil::ParentIsRoot("tmp"));
}

// The cases share one temporary directory and run in order, so a repeated path expects success
// with existed set. An existing plain file also sets existed, but the call fails.
TEST(ZynFileUtil, CreatesTheLastComponentOnly)
{
   QorTest::TempDir tmp;
   const std::string file = tmp.MakeFile("plain", 1);
   struct Case {
      std::string dir;
      bool ok;
      bool existed;
   } const cases[] = {
      {tmp.Path() + "/new", true, false},
      {tmp.Path() + "/new", true, true}, // made by the case before
      {tmp.Path() + "/a/b", false, false},
      {tmp.Path() + "/slash/", true, false},
      {tmp.Path() + "/slash//", true, true}, // the slashes at the end name the same directory
      {"relative/dir", false, false},
      {"", false, false},
      {file, false, true},
      {file + "/below", false, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.dir);
      // Starts as the opposite of the expected value, so a call that leaves the flag unwritten
      // fails the check, on the failing paths too.
      bool existed = !c.existed;
      EXPECT_EQ(c.ok, ZynFileUtil::CreateOneDirectory(c.dir, &existed));
      EXPECT_EQ(c.existed, existed);
   }
   EXPECT_TRUE(fs::is_directory(tmp.Path() + "/new"));
   // The failed "/a/b" case must not leave its missing parent behind.
   EXPECT_FALSE(fs::exists(tmp.Path() + "/a"));
   EXPECT_TRUE(fs::is_directory(tmp.Path() + "/slash"));
}
