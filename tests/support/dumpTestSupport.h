// Helpers for tests of dump records: write a record into memory and get its
// text, read a record from a given text, round trips, damaged texts that must
// be refused, texts cut after every line, and a temporary directory.
//
//    std::string text = QorTest::WriteText([&](FILE* f) { alloc.Dump(f); });
//    EXPECT_EQ(QorTest::ReadText(text, [&](FILE* f) { node.Load(f); }), "");
//    QorTest::TextInput in("QorNode\t7\n...");
//    EXPECT_THROW(node.Load(in.File()), QorException);
#pragma once

#include "wyx/algo/base/qorException.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

namespace QorTest {

// The records of a default allocation (shares 4000 and 163840 at level
// normal, no reservation set, expandable, unlimited): the text that every
// node's record carries until its allocation is changed.
inline constexpr const char* kDefaultAllocText = "QorAlloc\n"
                                                 "ResourceConfigSpec\n"
                                                 "ResourceAllocationInfo\t1\t0\t1\t1\t0\t0\t0\t0\n"
                                                 "SharesInfo\t4000\t1\n"
                                                 "ResourceAllocationInfo\t1\t0\t1\t1\t0\t0\t0\t0\n"
                                                 "SharesInfo\t163840\t1\n"
                                                 "empty\t0\t18446744073709551615\n";

// Runs the writer on a temporary file and answers everything it wrote.
std::string WriteText(const std::function<void(FILE*)>& writer);

// A temporary file holding the text, open for reading from its start (ftell
// gives real offsets); closed when the object goes.
class TextInput {
public:
   explicit TextInput(const std::string& text);
   ~TextInput();
   TextInput(const TextInput&) = delete;
   TextInput& operator=(const TextInput&) = delete;

   FILE* File() const { return _file; }
   // What is left to read (consumes it).
   std::string Rest();
   // The current offset.
   long Offset() const;

private:
   FILE* _file;
};

// A temporary file holding the text, positioned at its start; the caller
// closes it.
FILE* FileWithText(const std::string& text);

// Reads `text` with `read(FILE*)` and answers what was left unread.
std::string ReadText(const std::string& text, const std::function<void(FILE*)>& read);

// write -> read -> write: writes `text` into a TextInput, runs the reader on
// it, then the writer, and answers what the writer wrote. The caller compares
// it with `text`. `rest` (when given) gets what the reader left.
std::string ReadWrite(const std::string& text, const std::function<void(FILE*)>& reader,
                      const std::function<void(FILE*)>& writer, std::string* rest = nullptr);

// `text` with its first `from` replaced by `to`; the test fails when `from`
// does not occur.
std::string Replaced(std::string text, const std::string& from, const std::string& to);

// One damage of a record's text: the first `from` becomes `to`.
struct Damage {
   const char* what;
   const char* from;
   const char* to;
};

// Reading `good` with each damage applied raises QorException. `read(FILE*)`
// reads one record into a fresh object.
template <size_t N>
void ExpectDamagesRaise(const std::string& good, const Damage (&damages)[N], const std::function<void(FILE*)>& read)
{
   for (const Damage& d : damages) {
      SCOPED_TRACE(d.what);
      const std::string text = Replaced(good, d.from, d.to);
      EXPECT_THROW(ReadText(text, read), QorException);
   }
}

// Reading `text` cut after any of its lines but the last raises
// QorException; answers the number of cuts tried.
size_t ExpectEveryCutRaises(const std::string& text, const std::function<void(FILE*)>& read);

// A fresh temporary directory, removed with its contents when the object
// goes.
class TempDir {
public:
   TempDir();
   ~TempDir();
   TempDir(const TempDir&) = delete;
   TempDir& operator=(const TempDir&) = delete;

   const std::string& Path() const { return _path; }
   // Creates (or overwrites) a file of `size` bytes in the directory, with
   // the modification time `mtimeSec` (seconds since the epoch) when it is
   // not negative; answers its path.
   std::string MakeFile(const std::string& name, long long size, long long mtimeSec = -1) const;
   bool Exists(const std::string& name) const;

private:
   std::string _path;
};

} // namespace QorTest
