// The process-wide configuration lock.
#pragma once

#include "brakvel/object.h"

namespace Brakvel {
namespace System {
class RWLock;
}
} // namespace Brakvel

// Null until ZynConfig_Init.
extern Brakvel::Ref<Brakvel::System::RWLock> _zynConfigRWLock;

// Creates the configuration lock; called once by every program's start-up.
void ZynConfig_Init();
