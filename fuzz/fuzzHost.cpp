// Fuzz target: one host record (QorHost::Load).

#include "fuzzSupport.h"

#include "wyx/algo/qorHost.h"

// Parses the input into a host, which one callback dumps; the other captures nothing, so its dump
// comes from a new host loaded from its stream.
void QorFuzzOneInput(FILE* file)
{
   const Brakvel::Ref<QorHost> host = Brakvel::MakeRef<QorHost>();
   host->Load(file);
   QorFuzz::CheckRoundTrip(
      "host record", [&](FILE* out) { host->Dump(out); },
      [](FILE* in, FILE* out) {
         const Brakvel::Ref<QorHost> again = Brakvel::MakeRef<QorHost>();
         again->Load(in);
         again->Dump(out);
      });
}
