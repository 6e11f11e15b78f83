// Fuzz target: one datastore record (QorDatastore::Load).

#include "fuzzSupport.h"

#include "wyx/algo/qorDatastore.h"

// Loads a datastore from the input and gives the round-trip check two callbacks, one dumping it,
// one reloading a stream into a fresh datastore before dumping.
void QorFuzzOneInput(FILE* file)
{
   const Brakvel::Ref<QorDatastore> ds = Brakvel::MakeRef<QorDatastore>();
   ds->Load(file);
   QorFuzz::CheckRoundTrip(
      "datastore record", [&](FILE* out) { ds->Dump(out); },
      [](FILE* in, FILE* out) {
         const Brakvel::Ref<QorDatastore> again = Brakvel::MakeRef<QorDatastore>();
         again->Load(in);
         again->Dump(out);
      });
}
