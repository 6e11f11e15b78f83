// Fuzz target: one VM record (QorVm::Load), its disks' backing chains then
// attached to one datastore as the configuration reader does (files of the
// same content id and path are shared between the disks).

#include "fuzzSupport.h"

#include "wyx/algo/qorDatastore.h"
#include "wyx/algo/qorDisk.h"
#include "wyx/algo/qorVm.h"

namespace {

Brakvel::Ref<QorVm> ReadVm(FILE* file)
{
   const Brakvel::Ref<QorVm> vm = Brakvel::MakeRef<QorVm>();
   vm->Load(file);
   const Brakvel::Ref<QorDatastore> ds = Brakvel::MakeRef<QorDatastore>();
   for (const auto& disk : vm->_disks) {
      ds->AttachDiskBackings(disk.GetPtr());
   }
   return vm;
}

} // namespace

void QorFuzzOneInput(FILE* file)
{
   const Brakvel::Ref<QorVm> vm = ReadVm(file);
   QorFuzz::CheckRoundTrip(
      "VM record", [&](FILE* out) { vm->Dump(out); }, [](FILE* in, FILE* out) { ReadVm(in)->Dump(out); });
}
