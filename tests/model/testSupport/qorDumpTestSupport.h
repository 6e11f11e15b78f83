// Test helpers for dump records: write a record into memory and get its text,
// read a record from a given text, round trips, and a temporary directory.
//
//    std::string text = QorTestWriteText([&](FILE* f) { alloc.Dump(f); });
//    QorTestInput in("QorNode\t7\n...");
//    node.Load(in.File());
//    EXPECT_EQ(in.Rest(), "");                 // everything consumed
//    EXPECT_THROW(node.Load(in.File()), QorException);
#pragma once

#include "logCapture.h"

#include <cstdio>
#include <functional>
#include <vector>
#include <string>

// The records of a default allocation (shares 4000 and 163840 at level
// normal, no reservation set, expandable, unlimited): the golden text that
// every node's record carries until its allocation is changed.
inline constexpr const char* kQorDefaultAllocText = "QorAlloc\n"
                                                    "ResourceConfigSpec\n"
                                                    "ResourceAllocationInfo\t1\t0\t1\t1\t0\t0\t0\t0\n"
                                                    "SharesInfo\t4000\t1\n"
                                                    "ResourceAllocationInfo\t1\t0\t1\t1\t0\t0\t0\t0\n"
                                                    "SharesInfo\t163840\t1\n"
                                                    "empty\t0\t18446744073709551615\n";

// Runs the writer on a temporary file and answers everything it wrote.
std::string QorTestWriteText(const std::function<void(FILE*)>& writer);

// A temporary file holding the text, open for reading from its start (ftell
// gives real offsets); closed when the object goes.
class QorTestInput {
public:
   explicit QorTestInput(const std::string& text);
   ~QorTestInput();
   QorTestInput(const QorTestInput&) = delete;
   QorTestInput& operator=(const QorTestInput&) = delete;

   FILE* File() const { return _file; }
   // What is left to read (consumes it).
   std::string Rest();
   // The current offset.
   long Offset() const;

private:
   FILE* _file;
};

// write -> read -> write: writes `text` into a QorTestInput, runs the reader
// on it, then the writer, and answers what the writer wrote. The caller
// compares it with `text`. `rest` (when given) gets what the reader left.
std::string QorTestReadWrite(const std::string& text, const std::function<void(FILE*)>& reader,
                             const std::function<void(FILE*)>& writer, std::string* rest = nullptr);

// A fresh temporary directory, removed with its contents when the object
// goes.
class QorTestTempDir {
public:
   QorTestTempDir();
   ~QorTestTempDir();
   QorTestTempDir(const QorTestTempDir&) = delete;
   QorTestTempDir& operator=(const QorTestTempDir&) = delete;

   const std::string& Path() const { return _path; }
   // Creates (or overwrites) a file of `size` bytes in the directory, with
   // the modification time `mtimeSec` (seconds since the epoch) when it is
   // not negative; answers its path.
   std::string MakeFile(const std::string& name, long long size, long long mtimeSec = -1) const;
   bool Exists(const std::string& name) const;

private:
   std::string _path;
};

// Captures the log lines of all loggers while it lives: the shared capture
// of the tests (Lines, Texts, Contains, Count, WaitForText, Clear).
using QorTestLogCapture = QorTest::LogCapture;
