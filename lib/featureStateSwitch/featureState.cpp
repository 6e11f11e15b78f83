// The constant feature-switch table.

#include "featureStateSwitch/featureState.h"

namespace {
constexpr uint8_t kOn = 1;
constexpr uint8_t kOff = 0;

constexpr uint8_t kNetworkAwareWyx = kOn;
constexpr uint8_t kProactiveWyx = kOn;
constexpr uint8_t kPMem = kOff;
constexpr uint8_t kFtInteropWyx = kOn;
constexpr uint8_t kTrzVswitchWyx = kOn;
constexpr uint8_t kKaslo = kOff;
} // namespace

// The entries are matched to the fields of FeatureStateList by position alone; all share one
// pointer type, so a swapped pair compiles and silently exchanges two switches.
const FeatureStateList FeatureList = {
   &kNetworkAwareWyx, &kProactiveWyx, &kPMem, &kFtInteropWyx, &kTrzVswitchWyx, &kKaslo,
};

void FeatureState_Init() {}
