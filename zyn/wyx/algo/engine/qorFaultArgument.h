// The arguments the engine attaches to the faults it records: the amounts of
// a capacity shortfall (ResourceFaultArgument) and the rule behind a rule
// violation (RuleInfoArgument). QorFaults::Print logs them after their fault.
#pragma once

#include "wyx/algo/qorFaults.h"
#include "wyx/algo/base/qorTypes.h"

#include <cstdint>

// Kind of the rule a RuleInfoArgument names. The storage balancing turns
// the VM rules into their disk forms.
enum QorRuleType {
   QOR_AFFINITY = 0,
   QOR_ANTI_AFFINITY = 1,
   QOR_DISK_AFFINITY = 2,
   QOR_DISK_INTRA_ANTI_AFFINITY = 3,
   QOR_DISK_INTER_ANTI_AFFINITY = 4,
};

// The amount a host could give and the amount a consumer needed (units of
// the fault: MHz, or bytes for memory capacity faults, or counts).
class ResourceFaultArgument : public FaultArgument {
public:
   ResourceFaultArgument(int64_t available, int64_t required) : _available(available), _required(required) {}

   // "ResourceFaultArgument: %1 %2" on the default logger at the converted
   // level (an impossible component level panics).
   void Print(int componentLevel) const override;

   int64_t _available;
   int64_t _required;
};

// The rule a consumer would break: its kind, the VM concerned and, for an
// anti-affinity rule, the VM it may not meet (QOR_INVALID_ID for none).
class RuleInfoArgument : public FaultArgument {
public:
   RuleInfoArgument(QorRuleType ruleType, QorId vmId, QorId antiAffinVmId)
      : _ruleType(ruleType), _vmId(vmId), _antiAffinVmId(antiAffinVmId)
   {
   }

   // "RuleInfoArgument" on the default logger at the converted level.
   void Print(int componentLevel) const override;

   QorRuleType _ruleType;
   QorId _vmId;
   QorId _antiAffinVmId;
};
