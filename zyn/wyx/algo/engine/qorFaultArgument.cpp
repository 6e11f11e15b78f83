// The fault arguments of capacity shortfalls and rule violations: what
// QorFaults::Print logs after their fault.

#include "wyx/algo/engine/qorFaultArgument.h"

#include "wyx/algo/base/qorLog.h"

#include "brakvel/log.h"

void ResourceFaultArgument::Print(int componentLevel) const
{
   const int level = ConvertQorLogLevel(componentLevel);
   BRAKVEL_LOG(Brakvel::Service::GetDefaultLogger(), level, "ResourceFaultArgument: %1 %2", _available, _required);
}

void RuleInfoArgument::Print(int componentLevel) const
{
   const int level = ConvertQorLogLevel(componentLevel);
   BRAKVEL_LOG(Brakvel::Service::GetDefaultLogger(), level, "RuleInfoArgument");
}
