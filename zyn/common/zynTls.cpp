// The per-thread record: made by the enlist callback or on first use, freed
// by the delist callback or when the thread ends.

#include "common/zynTls.h"

#include "brakvel/system.h"
#include "misc/random.h"

namespace {

// Frees a record that the delist callback did not free: threads that were
// never enlisted end without it.
struct ZynTLSReaper {
   ~ZynTLSReaper()
   {
      delete ZynTLS::_tls;
      ZynTLS::_tls = nullptr;
   }
};
thread_local ZynTLSReaper tReaper;

} // namespace

ZynTLS::ZynTLS()
{
   // The seed starts from the thread id and is stirred twice; Random_Fast's
   // increment is the seed word's address, so streams differ between threads
   // and between runs.
   _seed = static_cast<uint64_t>(Brakvel::System::GetThreadId());
   Random_Fast(&_seed);
   Random_Fast(&_seed);
}

void ZynTLS::CreateTLS()
{
   if (_tls == nullptr) {
      (void)&tReaper;  // constructs the reaper on this thread
      _tls = new ZynTLS();
   }
}

void ZynTLS::CleanupTLS()
{
   delete _tls;
   _tls = nullptr;
}

ZynTLS* ZynTLS::Get()
{
   if (_tls == nullptr) {
      CreateTLS();
   }
   return _tls;
}
