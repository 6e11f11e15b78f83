// File objects and the base layer's file tests on a temporary directory:
// listing by pattern (regular files only), sizes, modification times,
// deletion of entries (never of a link's target) and errors naming the path.

#include "brakvel/baseLayer.h"
#include "brakvel/exception.h"
#include "brakvel/system.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Brakvel::Ref;
using Brakvel::System::File;
using Brakvel::System::GetSystemFactory;

// Gives each test an empty directory of its own, so entries made by one test can't show up in
// another's listing. SetUp makes the directory and keeps its path in _dir, which PathOf puts
// before each name; Write and SetModTime then change the disk directly, while FileOf makes the
// File objects under test. TearDown removes the tree with whatever the test left in it.
class FileTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // mkdtemp replaces the six X characters in place with a unique suffix, so it needs this
      // writable string, which afterwards holds the directory's real path.
      std::string pattern = ::testing::TempDir() + "brakvelFileTest.XXXXXX";
      ASSERT_NE(mkdtemp(pattern.data()), nullptr);
      _dir = pattern;
   }
   void TearDown() override { std::filesystem::remove_all(_dir); }

   std::string PathOf(const std::string& name) const { return _dir + "/" + name; }

   void Write(const std::string& name, size_t bytes) const
   {
      // The stream is a temporary that closes at the end of the statement, so the bytes are on
      // record before a test asks for the size. With zero bytes the file is still created.
      std::ofstream(PathOf(name), std::ios::binary) << std::string(bytes, 'x');
   }

   void SetModTime(const std::string& name, time_t seconds, long nanos) const
   {
      // The pair is access time, then modification time. AT_SYMLINK_NOFOLLOW stamps a link itself,
      // which the link checks in SizesAndModificationTimes depend on.
      const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
      ASSERT_EQ(utimensat(AT_FDCWD, PathOf(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
   }

   Ref<File> FileOf(const std::string& path) const { return GetSystemFactory()->CreateFile(path); }

   // Keeps the order of the listing, so comparing the result checks the sorting as well as the
   // contents.
   static std::vector<std::string> Paths(const std::vector<Ref<File>>& files)
   {
      std::vector<std::string> paths;
      for (const Ref<File>& file : files) {
         paths.push_back(file->GetPath());
      }
      return paths;
   }

   std::string _dir;
};

TEST_F(FileTest, ListsRegularFilesMatchingAnyPatternByName)
{
   Write("b.dump.gz", 3);
   Write("a.dump", 1);
   Write("c.txt", 1);
   Write(".hidden.dump", 1);
   // From here on come entries whose names match "*.dump" but which aren't regular files: a
   // directory, a link to a regular file, a dangling link and a FIFO. None may be listed.
   ASSERT_EQ(mkdir(PathOf("d.dump").c_str(), 0777), 0);
   ASSERT_EQ(symlink("a.dump", PathOf("e.dump").c_str()), 0);
   ASSERT_EQ(symlink("missing", PathOf("f.dump").c_str()), 0);
   ASSERT_EQ(mkfifo(PathOf("g.dump").c_str(), 0666), 0);

   struct Case {
      std::vector<std::string> patterns;
      std::vector<std::string> names;
   };
   // A pattern must cover the whole name, so "*.dump" leaves out b.dump.gz, and a leading dot must
   // be matched by a literal dot, so "*.dump*" leaves out .hidden.dump. Results follow name order,
   // not pattern order: "*.txt" before "a.*" still gives a.dump first. An empty pattern list
   // matches nothing.
   const Case cases[] = {
      {{"*.dump*"}, {"a.dump", "b.dump.gz"}},
      {{"*.txt", "a.*"}, {"a.dump", "c.txt"}},
      {{"*.dump"}, {"a.dump"}},
      {{".*"}, {".hidden.dump"}},
      {{"?.txt"}, {"c.txt"}},
      {{"*.none"}, {}},
      {{}, {}},
   };
   for (const Case& c : cases) {
      std::vector<std::string> expected;
      for (const std::string& name : c.names) {
         expected.push_back(PathOf(name));
      }
      EXPECT_EQ(Paths(FileOf(_dir)->ListFiles(c.patterns)), expected) << c.patterns.size();
   }
   // A directory path given with its slash makes the same paths.
   EXPECT_EQ(Paths(FileOf(_dir + "/")->ListFiles({"a.*"})), std::vector<std::string>{PathOf("a.dump")});
}

TEST_F(FileTest, SizesAndModificationTimes)
{
   Write("ten", 10);
   Write("empty", 0);
   // GetUtcTime counts microseconds: 1600000000 s and 250000000 ns give 1600000000250000, while
   // the 999 ns of the other file are less than one microsecond and are dropped.
   SetModTime("ten", 1600000000, 250000000);
   SetModTime("empty", 1500000000, 999);
   EXPECT_EQ(FileOf(PathOf("ten"))->GetSize(), 10);
   EXPECT_EQ(FileOf(PathOf("empty"))->GetSize(), 0);
   EXPECT_EQ(FileOf(PathOf("ten"))->GetModificationTime().GetUtcTime(), 1600000000250000);
   EXPECT_EQ(FileOf(PathOf("empty"))->GetModificationTime().GetUtcTime(), 1500000000000000);
   EXPECT_EQ(File_GetModTime(PathOf("ten").c_str()), 1600000000);
   EXPECT_EQ(File_GetModTime(PathOf("missing").c_str()), -1);

   // A link answers for itself, never for its target.
   Write("big", 1000);
   ASSERT_EQ(symlink("big", PathOf("link").c_str()), 0);
   SetModTime("link", 1400000000, 0);
   // A link's size is the length of its target text, here the 3 characters of "big", not the
   // target's 1000 bytes.
   EXPECT_EQ(FileOf(PathOf("link"))->GetSize(), 3);
   EXPECT_EQ(FileOf(PathOf("link"))->GetModificationTime().GetUtcTime(), 1400000000000000);
}

TEST_F(FileTest, DeletionRemovesTheEntryOnly)
{
   Write("a.dump", 5);
   Write("target", 5);
   ASSERT_EQ(symlink("target", PathOf("link.dump").c_str()), 0);

   Ref<File> file = FileOf(PathOf("a.dump"));
   EXPECT_TRUE(file->Exists());
   file->Delete();
   EXPECT_FALSE(file->Exists());
   // Gone already (say, pruned by another process): still deleted.
   EXPECT_NO_THROW(file->Delete());

   FileOf(PathOf("link.dump"))->Delete();
   struct stat st;
   // lstat looks at the link itself, so its failure shows that the entry is gone.
   EXPECT_NE(lstat(PathOf("link.dump").c_str(), &st), 0);
   EXPECT_TRUE(FileOf(PathOf("target"))->Exists());
   EXPECT_EQ(FileOf(PathOf("target"))->GetSize(), 5);
}

TEST_F(FileTest, ListedFilesThatVanishDeleteFine)
{
   Write("1.dump", 1);
   Write("2.dump", 1);
   std::vector<Ref<File>> files = FileOf(_dir)->ListFiles({"*.dump"});
   ASSERT_EQ(files.size(), 2u);
   // Removes one file behind the listing's back; its File object is still in the vector and must
   // delete without throwing.
   ASSERT_EQ(unlink(PathOf("1.dump").c_str()), 0);
   for (const Ref<File>& file : files) {
      EXPECT_NO_THROW(file->Delete());
   }
   EXPECT_TRUE(FileOf(_dir)->ListFiles({"*"}).empty());
}

TEST_F(FileTest, CreatesDirectories)
{
   Ref<File> dir = FileOf(PathOf("dumps"));
   EXPECT_FALSE(dir->Exists());
   dir->CreateDirectory();
   EXPECT_TRUE(dir->Exists());
   EXPECT_NO_THROW(dir->CreateDirectory());  // an existing directory is fine
   EXPECT_TRUE(File_IsDirectory(PathOf("dumps").c_str()));
}

TEST_F(FileTest, FailuresThrowNamingThePathAndTheReason)
{
   Write("plain", 1);
   ASSERT_EQ(mkdir(PathOf("dir").c_str(), 0777), 0);
   struct Case {
      std::string path;
      std::function<void(File&)> action;
      // Matched as a part of the message, so a row may give just a fragment, as the one deleting a
      // directory does.
      const char* reason;
   };
   const Case cases[] = {
      {PathOf("missing"), [](File& f) { f.ListFiles({"*"}); }, "No such file or directory"},
      {PathOf("plain"), [](File& f) { f.ListFiles({"*"}); }, "Not a directory"},
      {PathOf("missing"), [](File& f) { f.GetSize(); }, "No such file or directory"},
      {PathOf("missing"), [](File& f) { f.GetModificationTime(); }, "No such file or directory"},
      {PathOf("dir"), [](File& f) { f.Delete(); }, "directory"},
      {PathOf("missing/sub"), [](File& f) { f.CreateDirectory(); }, "No such file or directory"},
      {PathOf("plain"), [](File& f) { f.CreateDirectory(); }, "File exists"},
   };
   for (const Case& c : cases) {
      Ref<File> file = FileOf(c.path);
      try {
         c.action(*file);
         // Not fatal, so the remaining cases still run.
         ADD_FAILURE() << "no exception for " << c.path;
      } catch (const Brakvel::Exception& e) {
         const std::string message = e.what();
         // The quotes make sure the message holds the exact path, not merely a longer one that
         // contains it.
         EXPECT_NE(message.find("'" + c.path + "'"), std::string::npos) << message;
         EXPECT_NE(message.find(c.reason), std::string::npos) << message;
      }
   }
   // The refused Delete must have left the directory in place.
   EXPECT_TRUE(File_IsDirectory(PathOf("dir").c_str()));
}

TEST_F(FileTest, BaseLayerFileTests)
{
   Write("plain", 1);
   ASSERT_EQ(symlink(_dir.c_str(), PathOf("dirlink").c_str()), 0);
   EXPECT_TRUE(File_Exists(PathOf("plain").c_str()));
   EXPECT_TRUE(File_Exists(_dir.c_str()));
   EXPECT_FALSE(File_Exists(PathOf("missing").c_str()));
   EXPECT_FALSE(File_Exists(nullptr));
   EXPECT_TRUE(File_IsDirectory(_dir.c_str()));
   // Unlike File's size and time, this test follows links, so a link to a directory counts as one.
   EXPECT_TRUE(File_IsDirectory(PathOf("dirlink").c_str()));
   EXPECT_FALSE(File_IsDirectory(PathOf("plain").c_str()));
   EXPECT_FALSE(File_IsDirectory(PathOf("missing").c_str()));

   // True only when this call made the directory.
   EXPECT_TRUE(File_CreateDirectory(PathOf("new").c_str()));
   // False also covers a directory that already exists, where File's CreateDirectory returns
   // normally; callers can't take false to mean that the directory is absent.
   EXPECT_FALSE(File_CreateDirectory(PathOf("new").c_str()));
   // Missing parents aren't created.
   EXPECT_FALSE(File_CreateDirectory(PathOf("missing/new").c_str()));
   EXPECT_FALSE(File_CreateDirectory(PathOf("plain").c_str()));
   EXPECT_TRUE(File_IsDirectory(PathOf("new").c_str()));
}

} // namespace
