// The feature switches: fixed when the system is built, read where a feature
// applies. Only the switches this system reads are listed.
#pragma once

#include <cstdint>

struct FeatureStateList {
   const uint8_t* NetworkAwareWyx; // network-aware balancing
   const uint8_t* ProactiveWyx;    // proactive balancing
   const uint8_t* PMem;            // persistent-memory accounting
   const uint8_t* FT_INTEROP_WYX;  // fault-tolerant VMs in initial placement
   const uint8_t* TRZ_VSWITCH_WYX; // network-virtualization switch in vNIC reservations
   const uint8_t* Kaslo;           // forked VMs
};

extern const FeatureStateList FeatureList;

// True when the switch is on.
inline bool FeatureState_IsOn(const uint8_t* state)
{
   return *state != 0;
}

// Start-up hook of the feature switches. The switches are constants, so
// there is nothing to do.
void FeatureState_Init();
