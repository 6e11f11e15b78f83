// Fuzz target: the options section of a dump (QorOptions::Load).

#include "fuzzSupport.h"

#include "wyx/algo/qorOptions.h"

void QorFuzzOneInput(FILE* file)
{
   QorOptions options;
   options.Load(file);
   QorFuzz::CheckRoundTrip(
      "options section", [&](FILE* out) { options.Dump(out); },
      [](FILE* in, FILE* out) {
         QorOptions again;
         again.Load(in);
         again.Dump(out);
      });
}
