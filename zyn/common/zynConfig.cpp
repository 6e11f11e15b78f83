// The process-wide configuration lock.

#include "common/zynConfig.h"

#include "brakvel/system.h"

// Holds the one configuration lock; ZynConfig_Init must run before its first use.
Brakvel::Ref<Brakvel::System::RWLock> _zynConfigRWLock;

void ZynConfig_Init()
{
   _zynConfigRWLock = Brakvel::System::GetSystemFactory()->CreateRWLock();
}
