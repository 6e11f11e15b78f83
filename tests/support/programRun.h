// Runs a program of the tree as a subprocess in a test: its exit status and
// what it wrote to standard output and error.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace QorTest {

// The whole of a file; empty when it cannot be read.
inline std::string ReadWholeFile(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   std::ostringstream text;
   text << in.rdbuf();
   return text.str();
}

// One run: the exit status (255 for an exit with -1; -1 when the program did
// not exit) and its output.
struct ProgramRun {
   int status = -1;
   std::string out;
   std::string err;
};

// `program` and `args`, each quoted for the shell.
inline std::string QuotedCommand(const std::string& program, const std::vector<std::string>& args)
{
   std::string command = "'" + program + "'";
   for (const std::string& arg : args) {
      command += " '" + arg + "'";
   }
   return command;
}

// Runs the shell command line `command` (already quoted) in `dir`, or here
// when `dir` is empty, with no input; its output goes through the files
// `outPath` and `errPath`, which are read back.
inline ProgramRun RunCommand(const std::string& command, const std::string& dir, const std::string& outPath,
                             const std::string& errPath)
{
   std::string line;
   if (!dir.empty()) {
      line = "cd '" + dir + "' || exit 99; ";
   }
   line += command + " >'" + outPath + "' 2>'" + errPath + "' </dev/null";
   const int rc = std::system(line.c_str());
   ProgramRun run;
   run.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
   run.out = ReadWholeFile(outPath);
   run.err = ReadWholeFile(errPath);
   return run;
}

} // namespace QorTest
