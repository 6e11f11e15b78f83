// A scratch directory for the fuzz targets that run programs' own file
// readers: made under the temporary directory ($TMPDIR, else /tmp) at the
// first input, holding one input's files at a time and removed when the
// process ends, so that a target never writes into the working directory
// (where the fuzzer keeps its corpus) and leaves nothing behind.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace QorFuzz {

class Scratch {
public:
   // Makes the directory on first use; the same one for the whole process.
   static const std::string& Dir();
   // Removes everything in the directory, keeping the directory.
   static void Empty();
   // Writes `text` to `relativePath` below the directory, making the folders
   // on its way.
   static void WriteFile(const std::string& relativePath, const std::string& text);
   // Makes the directory hold exactly `files` (relative path -> text), as
   // Empty and a WriteFile of each would, writing only what differs from
   // what the last call left: a file it wrote then with the same text, whose
   // size and modification time are still those it had, stays; every other
   // entry goes. One input after another mostly differs in one file.
   static void Hold(const std::map<std::string, std::string>& files);
};

// Enters the scratch directory while it lives and goes back to the
// fuzzer's working directory after: programs that read their files by
// relative names read them there.
class InScratch {
public:
   InScratch();
   ~InScratch();
   InScratch(const InScratch&) = delete;
   InScratch& operator=(const InScratch&) = delete;

private:
   std::string _old;
};

// The input's sections: a line "@@<name>" starts a section, whose text is
// the lines up to the next such line. Answers the (name, text) pairs in
// input order; text before the first section is dropped.
std::vector<std::pair<std::string, std::string>> Sections(const std::string& input);

// The whole stream as text.
std::string ReadAll(FILE* file);

} // namespace QorFuzz
