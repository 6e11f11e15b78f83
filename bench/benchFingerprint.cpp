// Fingerprints of the benchmarked calls' answers and their check against the
// recorded table.

#include "benchFingerprint.h"

#include "sha256.h"

#include "brakvel/log.h"
#include "kox/faults.h"
#include "wyx/algo/engine/qorConsumer.h"
#include "wyx/algo/engine/qorMoveProp.h"
#include "wyx/algo/engine/qorProvider.h"
#include "wyx/algo/engine/qorSnapshot.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorModule.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

namespace QorBench {

// The recorded fingerprints by "<benchmark>/<args>" (benchFingerprints.cpp).
const std::map<std::string, std::string>& RecordedFingerprints();

namespace {

// The Results section QorResourceModule::DumpRecommendations writes, read
// back from a temporary file.
std::string ResultsText(QorStatus status, const QorRecList& recs)
{
   // mkstemp replaces the X's in place, so this must be a writable array; afterwards it holds the
   // real name that the dump, the read and the removal share.
   char path[] = "/tmp/qorbench-results-XXXXXX";
   const int fd = mkstemp(path);
   if (fd < 0) {
      return "cannot make a temporary file";
   }
   // Only the name is needed from here on, since the dump takes a path; the empty file stays
   // behind and keeps the name taken.
   close(fd);
   QorResourceModule::DumpRecommendations(path, status, recs);
   std::ifstream in(path, std::ios::binary);
   std::ostringstream text;
   text << in.rdbuf();
   std::remove(path);
   // "QorRecommendation\t<rating>\t<id>\t...": the id counts every
   // recommendation made before, in any benchmark.
   std::istringstream lines(text.str());
   std::string out;
   std::string line;
   const std::string head = "QorRecommendation\t";
   while (std::getline(lines, line)) {
      // For "QorRecommendation\t3\t57\tx" the head is 18 characters, the tab after the rating is
      // at 19 and the one after the id at 22, so two characters from 20 on are replaced and the
      // line reads "QorRecommendation\t3\t*\tx". Without this the hash would depend on which
      // benchmarks ran earlier.
      if (line.compare(0, head.size(), head) == 0) {
         const size_t rating = line.find('\t', head.size());
         const size_t id = rating == std::string::npos ? std::string::npos : line.find('\t', rating + 1);
         // A line with fewer than two tabs after the head is kept as it stands.
         if (id != std::string::npos) {
            line.replace(rating + 1, id - rating - 1, "*");
         }
      }
      // getline drops the newline, so it is put back; the last line gets one even if the file had
      // none.
      out += line + "\n";
   }
   return out;
}

} // namespace

std::string AnswerText(QorStatus status, const QorRecList& recs, const QorFaults& faults)
{
   std::string text = ResultsText(status, recs);
   for (const auto& byReason : faults._faults) {
      for (const auto& byVm : byReason.second) {
         for (const auto& byHost : byVm.second) {
            text += "fault\t" + ReasonCodeToIdentifier(byReason.first) + "\t" + std::to_string(byVm.first) + "\t" +
                    std::to_string(byHost.first) + "\t" + Brakvel::PrintFormatter(byHost.second._fault).ToString() +
                    "\n";
         }
      }
   }
   return text;
}

std::string SnapshotText(const QorSnapshot& snapshot)
{
   std::ostringstream text;
   // Nine significant digits tell any two different floats apart; the stream's default of six
   // could hide a small change in an entitlement.
   text.precision(9);
   for (const auto& entry : snapshot._rebalVms) {
      const QorRebalVm& vm = *entry.second;
      text << "vm\t" << entry.first << '\t' << vm.GetHostId();
      for (const QorResource r : snapshot._rscVec) {
         text << '\t' << vm.GetEntitledResource(r);
      }
      text << '\n';
   }
   for (const auto& entry : snapshot._resourceProviders) {
      const QorResourceProvider& host = *entry.second;
      text << "host\t" << entry.first;
      for (const QorResource r : snapshot._rscVec) {
         text << '\t' << host._entitledSum[r] << '\t' << host.GetNormEntitled(r, false, 0);
      }
      text << '\n';
   }
   return text.str();
}

std::string MoveText(const QorMoveProp& move)
{
   // Must come first: the target and destination are dereferenced below.
   if (!move.IsValid()) {
      return "none\n";
   }
   std::ostringstream text;
   text.precision(9);
   text << move._target->GetId() << '\t' << move._dest->GetId() << '\t' << ReasonCodeToIdentifier(move._reason)
        << '\t' << move._rating << '\t' << move._goodness << '\t' << move._costbenefit << '\n';
   return text.str();
}

std::string BenchKey(const char* name, std::initializer_list<int64_t> args)
{
   // BenchKey("BestMoveSearch", {64, 8000, 1}) gives "BestMoveSearch/64/8000/1", which must match
   // the table's key character for character.
   std::string key = name;
   for (const int64_t arg : args) {
      key += "/" + std::to_string(arg);
   }
   return key;
}

std::string Fingerprint(const std::string& text)
{
   QorTest::Sha256 hash;
   hash.Update(text);
   // 16 hex digits are 64 bits of the hash; the recorded rows have this length, so another length
   // would make every check fail.
   return hash.HexDigest().substr(0, 16);
}

bool CheckFingerprint(benchmark::State& state, const std::string& key, const std::string& fingerprint)
{
   // Being set is enough, even to an empty value. Answering true lets the caller's loop run on as
   // after a match, and the row has the form of the table's initializer.
   if (std::getenv("QOR_BENCH_RECORD") != nullptr) {
      std::cerr << "   {\"" << key << "\", \"" << fingerprint << "\"},\n";
      return true;
   }
   const auto& recorded = RecordedFingerprints();
   const auto found = recorded.find(key);
   if (found == recorded.end()) {
      state.SkipWithError(("no recorded fingerprint for " + key).c_str());
      return false;
   }
   if (found->second != fingerprint) {
      state.SkipWithError(("answer differs from the recorded one: fingerprint " + fingerprint + ", recorded " +
                           found->second)
                             .c_str());
      return false;
   }
   return true;
}

} // namespace QorBench
