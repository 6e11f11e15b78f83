// Fuzz target: a recommendation graph as the results of a dump hold it, the
// count and then the recommendations with their positions (LoadGraph).

#include "fuzzSupport.h"

#include "wyx/algo/base/qorDumpIO.h"
#include "wyx/algo/qorRecommendation.h"

namespace {

void WriteGraph(const QorRecList& recs, FILE* out)
{
   SetPosInList(recs);
   QorDumpWrite(out, "%zu\n", recs.size());
   for (const auto& rec : recs) {
      rec->Dump(out);
   }
}

} // namespace

void QorFuzzOneInput(FILE* file)
{
   QorRecList recs;
   LoadGraph(recs, file);
   QorFuzz::CheckRoundTrip(
      "recommendation graph", [&](FILE* out) { WriteGraph(recs, out); },
      [](FILE* in, FILE* out) {
         QorRecList again;
         LoadGraph(again, in);
         WriteGraph(again, out);
      });
}
