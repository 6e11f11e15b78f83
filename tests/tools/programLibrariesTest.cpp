// The four programs name the host agent's and the management server's API
// type libraries among the libraries they need, and the dynamic loader runs
// those libraries' initialisers (which register their types) when a program
// starts, although no code of a program refers to them.

#include "dumpTestSupport.h"
#include "programRun.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <set>
#include <string>

namespace {

struct Program {
   const char* name;
   const char* path;
};

const Program kPrograms[] = {
   {"qorlab", QORLAB_PATH},
   {"qorrerun", QOR_RERUN_PATH},
   {"qorexamine", QOR_EXAMINE_PATH},
   {"qordumpview", QOR_DUMPVIEW_PATH},
};

const char* const kTypeLibraries[] = {"libzyn-types.so", "libzynapi-types.so"};

// The DT_NEEDED entries of a 64-bit ELF file, read from its dynamic section
// and the string table that section links; empty when it has none.
std::set<std::string> NeededLibraries(const std::string& path)
{
   const std::string image = QorTest::ReadWholeFile(path);
   std::set<std::string> needed;
   if (image.size() < sizeof(Elf64_Ehdr) || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0 ||
       image[EI_CLASS] != ELFCLASS64) {
      ADD_FAILURE() << path << " is not a 64-bit ELF file";
      return needed;
   }
   Elf64_Ehdr header;
   std::memcpy(&header, image.data(), sizeof header);
   const auto section = [&](size_t index, Elf64_Shdr& out) {
      const size_t at = header.e_shoff + index * header.e_shentsize;
      if (index >= header.e_shnum || at + sizeof out > image.size()) {
         return false;
      }
      std::memcpy(&out, image.data() + at, sizeof out);
      return out.sh_offset + out.sh_size <= image.size();
   };
   for (size_t i = 0; i < header.e_shnum; ++i) {
      Elf64_Shdr dynamic;
      Elf64_Shdr strings;
      if (!section(i, dynamic) || dynamic.sh_type != SHT_DYNAMIC || !section(dynamic.sh_link, strings)) {
         continue;
      }
      for (size_t at = dynamic.sh_offset; at + sizeof(Elf64_Dyn) <= dynamic.sh_offset + dynamic.sh_size;
           at += sizeof(Elf64_Dyn)) {
         Elf64_Dyn entry;
         std::memcpy(&entry, image.data() + at, sizeof entry);
         if (entry.d_tag == DT_NULL) {
            break;
         }
         if (entry.d_tag == DT_NEEDED && entry.d_un.d_val < strings.sh_size) {
            needed.insert(std::string(image.c_str() + strings.sh_offset + entry.d_un.d_val));
         }
      }
   }
   return needed;
}

TEST(ProgramLibraries, EveryProgramNeedsBothTypeLibraries)
{
   for (const Program& program : kPrograms) {
      SCOPED_TRACE(program.name);
      const std::set<std::string> needed = NeededLibraries(program.path);
      ASSERT_FALSE(needed.empty());
      for (const char* library : kTypeLibraries) {
         EXPECT_EQ(1u, needed.count(library)) << library;
      }
   }
}

// The loader's trace of a start that ends at once (each program is called
// without arguments, which reads no input): the initialisers of both
// libraries ran before the program's own code.
TEST(ProgramLibraries, TypeLibrariesAreInitialisedAtStart)
{
   QorTest::TempDir tmp;
   for (const Program& program : kPrograms) {
      SCOPED_TRACE(program.name);
      const QorTest::ProgramRun run = QorTest::RunCommand("LD_DEBUG=libs '" + std::string(program.path) + "'",
                                                          tmp.Path(), tmp.Path() + "/out", tmp.Path() + "/err");
      for (const char* library : kTypeLibraries) {
         bool initialised = false;
         for (size_t at = run.err.find("calling init: "); at != std::string::npos && !initialised;
              at = run.err.find("calling init: ", at + 1)) {
            const size_t end = run.err.find('\n', at);
            const std::string path = run.err.substr(at, end == std::string::npos ? end : end - at);
            initialised = path.size() > std::strlen(library) &&
                          path.compare(path.size() - std::strlen(library) - 1, std::string::npos,
                                       std::string("/") + library) == 0;
         }
         EXPECT_TRUE(initialised) << library << "\n" << run.err.substr(0, 4000);
      }
   }
}

} // namespace
