// Fuzz target: the configuration section of a dump (QorDomainConfig::Load).

#include "fuzzSupport.h"

#include "kox/referenceTypes.h"
#include "nurvo/moRef.h"
#include "wyx/algo/qorDomainConfig.h"

namespace {

Brakvel::Ref<QorDomainConfig> NewConfig()
{
   return Brakvel::MakeRef<QorDomainConfig>(
      Nurvo::MakeMoRef(Nurvo::GetMoType<Kox::ComputeResource>(), "domain-c1"));
}

// Reads the section as a dump reader does; the configuration lets go of
// its objects afterwards, also when the read failed half-way.
void ReadThen(FILE* file, const std::function<void(QorDomainConfig&)>& use)
{
   const Brakvel::Ref<QorDomainConfig> config = NewConfig();
   try {
      config->Load(file);
      use(*config);
   } catch (...) {
      config->Cleanup();
      throw;
   }
   config->Cleanup();
}

} // namespace

void QorFuzzOneInput(FILE* file)
{
   ReadThen(file, [](QorDomainConfig& config) {
      QorFuzz::CheckRoundTrip(
         "configuration section", [&](FILE* out) { config.Dump(out, false); },
         [](FILE* in, FILE* out) { ReadThen(in, [&](QorDomainConfig& again) { again.Dump(out, false); }); });
   });
}
