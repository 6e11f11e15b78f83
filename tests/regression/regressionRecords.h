// What the regression records compare: dumps with their work-item options
// set, qorlab's output in a form that does not depend on measured time or on
// the order in which the parallel best-move search's work items wrote their
// lines, and the table of recorded fingerprints.
#pragma once

#include "sha256.h"

#include "wyx/algo/qorOptions.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace QorRegression {

// The work-item options of the best-move search: at most `maxItems` work
// items, and one per candidate pair (so that a small cluster is split too).
struct WorkItems {
   int maxItems;
   int perItem;
};

// Sets the values of integer options in the first option section of a dump
// ("QorOptions::_intOpts\t<count>", then one "<id>\t<value>" line per
// option). False when the section or one of the ids is missing.
inline bool SetIntOptions(std::string& dump, const std::vector<std::pair<int, std::string>>& values)
{
   const std::string header = "QorOptions::_intOpts\t";
   size_t pos = dump.find(header);
   if (pos == std::string::npos || (pos != 0 && dump[pos - 1] != '\n')) {
      return false;
   }
   const long count = std::strtol(dump.c_str() + pos + header.size(), nullptr, 10);
   pos = dump.find('\n', pos);
   if (pos == std::string::npos) {
      return false;
   }
   size_t found = 0;
   ++pos;
   for (long i = 0; i < count && pos < dump.size(); ++i) {
      size_t end = dump.find('\n', pos);
      if (end == std::string::npos) {
         return false;
      }
      const size_t tab = dump.find('\t', pos);
      if (tab != std::string::npos && tab < end) {
         const int id = std::atoi(dump.substr(pos, tab - pos).c_str());
         for (const auto& value : values) {
            if (value.first == id) {
               dump.replace(tab + 1, end - tab - 1, value.second);
               end = tab + 1 + value.second.size();
               ++found;
               break;
            }
         }
      }
      pos = end + 1;
   }
   return found == values.size();
}

inline bool SetWorkItems(std::string& dump, const WorkItems& items)
{
   return SetIntOptions(dump, {{QOR_OPT_MAX_WYX_ALGO_THREADS, std::to_string(items.maxItems)},
                               {QOR_OPT_CALC_PER_THREAD, std::to_string(items.perItem)}});
}

// A dump as its fingerprint sees it: the work-item options, which the runs
// at different counts set differently, read "*".
inline std::string DumpWithoutWorkItems(std::string dump)
{
   if (!SetIntOptions(dump, {{QOR_OPT_MAX_WYX_ALGO_THREADS, "*"}, {QOR_OPT_CALC_PER_THREAD, "*"}})) {
      return "no work-item options in the dump\n" + dump;
   }
   return dump;
}

// qorlab's output line by line into a hash, canonical:
// - the measured times of the lines that report them read "<t>"; the
//   profiler's and the lock's "... took N ms" warnings, which appear only
//   when something took long, are left out;
// - the lines that set the work-item options are left out;
// - the lines a work item of the parallel best-move search writes (move
//   traces: "<kind> move: <scope>-rec|norec, move ..." with their resource
//   and "balanceImprove:" lines; "<host> doesn't have enough capacity" and
//   the few other lines of the move evaluation) count as a multiset within
//   each uninterrupted run of them: the work items finish in any order, and
//   a long item's lines come out in pieces of about a megabyte, which may
//   split a move trace. Each such run enters the hash as its line count and
//   the sum of its lines' SHA-256 digests, which no order changes. Runs of
//   such lines that the engine writes outside the search are taken the same
//   way, which loses only their order.
class OutputCanonicalizer {
public:
   explicit OutputCanonicalizer(QorTest::Sha256& hash) : _hash(hash) {}
   OutputCanonicalizer(const OutputCanonicalizer&) = delete;
   OutputCanonicalizer& operator=(const OutputCanonicalizer&) = delete;

   void Line(std::string_view line)
   {
      if (IsSearchLine(line)) {
         AddToRun(line);
         return;
      }
      // A left-out line does not end a run: a work item that took long
      // writes its timer's warning in the middle of the search's lines.
      if (IsLeftOut(line)) {
         return;
      }
      FlushRun();
      std::string text(line);
      MaskTime(text);
      text += '\n';
      _hash.Update(text);
   }

   void Finish() { FlushRun(); }

private:
   static bool StartsWith(std::string_view text, std::string_view prefix)
   {
      return text.substr(0, prefix.size()) == prefix;
   }

   static bool EndsWith(std::string_view text, std::string_view suffix)
   {
      return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
   }

   static bool IsMoveHeader(std::string_view line)
   {
      const size_t move = line.find(" move: ");
      if (move == std::string_view::npos || line.substr(0, move).find(' ') != std::string_view::npos) {
         return false;
      }
      const std::string_view rest = line.substr(move + 7);
      const size_t comma = rest.find(", move ");
      if (comma == std::string_view::npos) {
         return false;
      }
      const std::string_view scope = rest.substr(0, comma);
      return (scope.size() > 4 && EndsWith(scope, "-rec")) || (scope.size() > 6 && EndsWith(scope, "-norec"));
   }

   static bool IsSearchLine(std::string_view line)
   {
      static const char* const kPrefixes[] = {"cpu: ",
                                              "mem: ",
                                              "sio: ",
                                              "reserv_iops: ",
                                              "disk: ",
                                              "invalid: ",
                                              "balanceImprove: ",
                                              "Filtered a non-spare AffinityGroup ",
                                              "Check memory overcommit ",
                                              "AdjustActiveMhz: "};
      for (const char* prefix : kPrefixes) {
         if (StartsWith(line, prefix)) {
            return true;
         }
      }
      static const std::string_view kNoCapacity = " doesn't have enough capacity";
      if (EndsWith(line, kNoCapacity) &&
          line.substr(0, line.size() - kNoCapacity.size()).find(' ') == std::string_view::npos) {
         return true;
      }
      return IsMoveHeader(line);
   }

   static bool IsLeftOut(std::string_view line)
   {
      if (StartsWith(line, "set option MaxWyxCalcThreads = ") || StartsWith(line, "set option WyxCalcPerThread = ")) {
         return true;
      }
      return line.find(" took ") != std::string_view::npos && EndsWith(line, " ms");
   }

   // The word after `marker` (spaces before it skipped) becomes "<t>" when
   // the line starts with `start`.
   static void MaskTime(std::string& line)
   {
      struct TimeField {
         const char* start;
         const char* marker;
      };
      static const TimeField kFields[] = {
         {"got ", " action proposals in "},
         {"implementing proposals took ", "implementing proposals took "},
         {"MapVm took ", "MapVm took "},
         {"ProposeResAction proposals in ", "ProposeResAction proposals in "},
         {"avgPropTime:", "avgPropTime:"},
         {"minPropTime:", "minPropTime:"},
         {"maxPropTime:", "maxPropTime:"},
      };
      for (const TimeField& field : kFields) {
         if (!StartsWith(line, field.start)) {
            continue;
         }
         const size_t marker = line.find(field.marker);
         if (marker == std::string::npos) {
            continue;
         }
         size_t begin = marker + std::string_view(field.marker).size();
         while (begin < line.size() && line[begin] == ' ') {
            ++begin;
         }
         size_t end = line.find(' ', begin);
         if (end == std::string::npos) {
            end = line.size();
         }
         line.replace(begin, end - begin, "<t>");
         return;
      }
   }

   void AddToRun(std::string_view line)
   {
      QorTest::Sha256 lineHash;
      lineHash.Update(line);
      const std::array<uint8_t, 32> digest = lineHash.Digest();
      for (size_t lane = 0; lane < _runSum.size(); ++lane) {
         uint64_t word = 0;
         for (size_t b = 0; b < 8; ++b) {
            word = (word << 8) | digest[8 * lane + b];
         }
         _runSum[lane] += word;
      }
      ++_runLines;
   }

   void FlushRun()
   {
      if (_runLines == 0) {
         return;
      }
      std::ostringstream run;
      run << "<search lines " << _runLines << std::hex;
      for (const uint64_t word : _runSum) {
         run << ' ' << word;
      }
      run << ">\n";
      _hash.Update(run.str());
      _runLines = 0;
      _runSum = {};
   }

   QorTest::Sha256& _hash;
   // The current run of search lines: its line count and the lane-wise sum
   // of its lines' digests.
   uint64_t _runLines = 0;
   std::array<uint64_t, 4> _runSum{};
};

// The recorded fingerprints: "<scenario>\t<file>\t<sha256>" lines, '#'
// starting a comment. Answers the entries of one scenario by file.
inline std::map<std::string, std::string> RecordedFingerprints(const std::string& path, const std::string& scenario)
{
   std::map<std::string, std::string> entries;
   std::ifstream in(path);
   std::string line;
   while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') {
         continue;
      }
      std::istringstream fields(line);
      std::string name;
      std::string file;
      std::string hash;
      if (std::getline(fields, name, '\t') && std::getline(fields, file, '\t') && std::getline(fields, hash) &&
          name == scenario) {
         entries[file] = hash;
      }
   }
   return entries;
}

} // namespace QorRegression
