// Fuzz target: one disk record (QorDisk::Load), its backing chain then
// attached to a datastore as the configuration reader does (which turns the
// chain back and derives the uncommitted size).

#include "fuzzSupport.h"

#include "wyx/algo/qorDatastore.h"
#include "wyx/algo/qorDisk.h"

namespace {

Brakvel::Ref<QorDisk> ReadDisk(FILE* file)
{
   const Brakvel::Ref<QorDisk> disk = Brakvel::MakeRef<QorDisk>();
   disk->Load(file);
   Brakvel::MakeRef<QorDatastore>()->AttachDiskBackings(disk.GetPtr());
   return disk;
}

} // namespace

void QorFuzzOneInput(FILE* file)
{
   const Brakvel::Ref<QorDisk> disk = ReadDisk(file);
   QorFuzz::CheckRoundTrip(
      "disk record", [&](FILE* out) { disk->Dump(out); }, [](FILE* in, FILE* out) { ReadDisk(in)->Dump(out); });
}
