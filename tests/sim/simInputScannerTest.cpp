// The opening and line reading shared by the simulator's input files: only
// regular files are opened, at once and without waiting, and a line is read
// up to its limit, never whole first.
#include "simTestSupport.h"

#include "wyx/algo/sim/simInputReport.h"
#include "wyx/algo/sim/simInputScanner.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using QorSimTest::ScratchDir;

// While it lives, an open or read that blocks longer than `seconds` is
// interrupted (a SIGALRM handler installed without SA_RESTART makes the call
// fail with EINTR), so that a reader that waits on a FIFO fails the test
// instead of hanging it.
class BlockingCallGuard {
public:
   explicit BlockingCallGuard(unsigned seconds)
   {
      struct sigaction action = {};
      action.sa_handler = [](int) {};
      sigemptyset(&action.sa_mask);
      action.sa_flags = 0;
      sigaction(SIGALRM, &action, &_old);
      alarm(seconds);
   }
   ~BlockingCallGuard()
   {
      alarm(0);
      sigaction(SIGALRM, &_old, nullptr);
   }
   BlockingCallGuard(const BlockingCallGuard&) = delete;
   BlockingCallGuard& operator=(const BlockingCallGuard&) = delete;

private:
   struct sigaction _old = {};
};

TEST(SimInputFileTest, OnlyRegularFilesOpenAndTheRestIsRefusedAtOnce)
{
   ScratchDir dir;
   dir.Write("plain.txt", "h1\n");
   ASSERT_EQ(symlink("plain.txt", "link.txt"), 0);
   ASSERT_EQ(mkdir("dir.txt", 0755), 0);
   ASSERT_EQ(mkfifo("fifo.txt", 0644), 0);
   ASSERT_EQ(symlink("fifo.txt", "fifolink.txt"), 0);
   ASSERT_EQ(symlink("/dev/zero", "zero.txt"), 0);
   ASSERT_EQ(symlink("self.txt", "self.txt"), 0);
   struct Case {
      const char* path;
      const char* why; // "" when it opens
   };
   const Case cases[] = {
      {"plain.txt", ""},
      {"link.txt", ""}, // a link counts as what it leads to
      {"dir.txt", "is a directory, not a regular file"},
      // Neither waits for a writer nor is read.
      {"fifo.txt", "is a FIFO, not a regular file"},
      {"fifolink.txt", "is a FIFO, not a regular file"},
      // Endless: a reader of lines would never see the end of the first.
      {"zero.txt", "is a character device, not a regular file"},
      {"missing.txt", "No such file or directory"},
      {"self.txt", "Too many levels of symbolic links"},
   };
   BlockingCallGuard guard(10);
   for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      std::string why;
      const int fd = QorSimOpenInput(c.path, why);
      EXPECT_EQ(fd >= 0, c.why[0] == '\0');
      EXPECT_EQ(why, c.why);
      if (fd >= 0) {
         close(fd);
      }
      QorSimInputFile file;
      EXPECT_EQ(file.Open(c.path, why), c.why[0] == '\0');
      if (c.why[0] == '\0') {
         EXPECT_EQ(file.ReadAll(), "h1\n");
      }
   }

   // The run stops naming the file and what it is, or why it did not open.
   for (const auto& [path, message] : std::vector<std::pair<std::string, std::string>>{
           {"zero.txt", "zero.txt is a character device, not a regular file"},
           {"fifo.txt", "fifo.txt is a FIFO, not a regular file"},
           {"missing.txt", "can't open hosts file missing.txt: No such file or directory"}}) {
      QorSimInputFile file;
      try {
         file.OpenOrStop(path, "hosts file");
         ADD_FAILURE() << path;
      } catch (const QorSimInputError& e) {
         EXPECT_EQ(std::string(e.what()), message);
      }
   }
}

// A line is kept up to its limit; the rest of a longer one is read past (and
// not kept), and the next line comes whole.
TEST(SimInputFileTest, LinesAreReadUpToTheirLimit)
{
   ScratchDir dir;
   const std::string huge(1 << 20, 'x');
   dir.Write("lines.txt", "abc\n\nabcdefgh\nabcd\n" + huge + "\nlast");
   struct Line {
      std::string text;
      bool cut;
   };
   const std::vector<Line> expected = {
      {"abc", false}, {"", false}, {"abcd", true}, {"abcd", false}, {"xxxx", true}, {"last", false}};
   QorSimInputFile file;
   std::string why;
   ASSERT_TRUE(file.Open("lines.txt", why)) << why;
   std::string line;
   bool cut = false;
   for (const Line& e : expected) {
      ASSERT_TRUE(file.ReadLine(line, 4, cut));
      EXPECT_EQ(line, e.text);
      EXPECT_EQ(cut, e.cut) << e.text;
      EXPECT_LE(line.capacity(), huge.size() / 2) << "the long line was held whole";
   }
   EXPECT_FALSE(file.ReadLine(line, 4, cut));
}

// The line files (simhosts.txt, simvms.txt, simdatastores.txt): a line over
// the limit is told and left out, and stands as a comment so that the lines
// after it keep their numbers; its first word is noted as refused.
TEST(SimInputFileTest, OverlongLineOfALineFileIsLeftOut)
{
   ScratchDir dir;
   const std::string longLine = "h2 " + std::string(kSimMaxLineLen, '9');
   dir.Write("simhosts.txt", "h1 1\n" + longLine + "\nh3 3\n");
   QorSimInput::Reset();
   testing::internal::CaptureStderr();
   const std::vector<std::string> lines = QorSimReadLines("simhosts.txt");
   EXPECT_EQ(testing::internal::GetCapturedStderr(),
             "simhosts.txt line 2: longer than 8191 characters, the line is left out\n");
   EXPECT_EQ(lines, (std::vector<std::string>{"h1 1", "#", "h3 3"}));
   EXPECT_EQ(QorSimInput::DroppedCount(), 1u);
   EXPECT_EQ(QorSimInput::Refusal("simhosts.txt", "h2"),
             "line 2 of simhosts.txt was refused: longer than 8191 characters, the line is left out");
   // A line of the limit is read whole.
   dir.Write("simhosts.txt", std::string(kSimMaxLineLen, '9') + "\n");
   EXPECT_EQ(QorSimReadLines("simhosts.txt").front().size(), kSimMaxLineLen);
   QorSimInput::Reset();
}

// A record of a word stream refused where its conversion stopped (or at its
// end, for a value) takes the rest of its words, but not the next line: the
// next record is read from its first word whatever the layout (one record a
// line, several on one line, a record short of a word, a conversion stopped
// inside a word or on a word too long). A record that ran on into the next
// line (a stray word before it, a word missing from it) ends with the line
// it started on, and says so. Digits followed by more are no number, nor
// is a real followed by more.
TEST(SimInputScannerTest, ARefusedRecordTakesItsRestAndNotTheNextLine)
{
   const std::string tooLong(300, 'n');
   struct Case {
      std::string text;
      const char* pattern;
      int converted;
      const char* leftOut; // what the refusal adds, "" for nothing
   };
   const Case cases[] = {
      {"a lots k u\nb 2 k u\n", "sdss", 1, ""},
      {"a lots k u b 2 k u", "sdss", 1, ""},
      {"a 2147483648 k u\nb 2 k u", "sdss", 1, ""},
      {"a 100x k u\nb 2 k u", "sdss", 1, ""},
      // Short of its last words: the word that did not convert is the next
      // record's first.
      {"a\nb 2 k u", "sdss", 1, ""},
      {"a 1.5x 2\nb 1 2", "sff", 1, ""},
      {"a 0.82.0 1\nb 1 2", "sff", 1, ""},
      {"a " + tooLong + " k\nb 2 k u", "sss", 1, ""},
      // Run on into the next line: a stray word, then a record that stops
      // converting on the next line; a record short of a word in its middle,
      // which converts with the next line's first word and is refused for
      // its value.
      {"x\nb c x u\nd", "ssds", 2,
       " (the record ran on into line 2: only 'x' of line 1 is left out, and line 2 starts the next record)"},
      {"a 1 all\nb 2 k u", "sdss", 4,
       " (the record ran on into line 2: only 'a 1 all' of line 1 is left out, and line 2 starts the next record)"},
      // The next record after a blank line.
      {"a 1 all\n\nb 2 k u", "sdss", 4,
       " (the record ran on into line 3: only 'a 1 all' of line 1 is left out, and line 3 starts the next record)"},
      // A record written over two lines, read whole and refused for what it
      // names: its second line is its own, not a record of its own.
      {"a 100\n7 all \nb 2 k u", "sdss", 4, ""},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.text.substr(0, 40));
      QorSimScanner in(c.text);
      std::vector<QorSimField> fields;
      EXPECT_EQ(QorSimScanFields(in, c.pattern, fields), c.converted);
      EXPECT_EQ(in.SkipRecord(0, std::string(c.pattern).size()), c.leftOut);
      std::string next;
      ASSERT_EQ(in.ReadWord(next, kSimMaxWordLen), QorSimScanner::kOk);
      EXPECT_EQ(next, "b");
   }
}

} // namespace
