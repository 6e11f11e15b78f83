// Helpers the placement code shares between its files: the host a placement
// recommendation gives a VM, and the consumer of an id in the algorithm
// object as it is now (after an adopted clone replaced every working VM).
#pragma once

#include "wyx/algo/engine/qorConsumer.h"
#include "wyx/algo/engine/qorEngineFwd.h"
#include "wyx/algo/qorRecommendation.h"
#include "wyx/algo/base/qorTypes.h"

#include <cstddef>

// The _hostId of the first placement action of the recommendation whose
// target is the VM; -1 when no action matches (or there is no
// recommendation).
QorId GetHostIdFromInitPlacementRec(const QorRecommendation* rec, QorId vmId);

// The working VM with the id, or its affinity group for a group consumer
// (when the VM has one); null when the algorithm object has no such VM.
QorResourceConsumerInfo* ResolvePlacementConsumer(const QorRebalanceAlgorithm& algo, QorId id, ConsumerType type);

// Whether the first placement recommendation (of numRecs) carries every
// action of the parent recommendation (the host power-ons made before the
// placement); a parent migration that packing sent to another destination
// takes that destination. False without either or with no actions.
bool CheckUpdateParentRec(size_t numRecs, const Brakvel::Ref<QorRecommendation>& first,
                          const Brakvel::Ref<QorRecommendation>& parent);
