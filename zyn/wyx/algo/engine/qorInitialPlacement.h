// Helpers the placement code shares between its files: the host a placement
// recommendation gives a VM, the consumer of an id in the algorithm object
// as it is now (after an adopted clone replaced every working VM), and the
// choice among the runs that place a forked VM.
#pragma once

#include "wyx/algo/engine/qorConsumer.h"
#include "wyx/algo/engine/qorEngineFwd.h"
#include "wyx/algo/qorFaults.h"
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

// The outcome of a placement call over several consumers (host or disk
// placement), tried once or again on the same algorithm object. A working VM
// that an earlier try of the call placed (it has a recommended host) keeps
// that placement: it counts as placed in the call and is not tried again.
bool PlacedByEarlierTry(const QorRebalVm& vm);
// What the call answers: QOR_OK when no consumer was refused (or there was
// none), QOR_SUCCESS_AT_LEAST_ONE when some were placed (by any try) and some
// refused, QOR_FAILURE when every one was refused. A consumer refused never
// takes the others' placements with it.
QorStatus PlacementCallStatus(bool placedAny, bool failedAny);

// Whether the first placement recommendation (of numRecs) carries every
// action of the parent recommendation (the host power-ons made before the
// placement); a parent migration that packing sent to another destination
// takes that destination. False without either or with no actions.
bool CheckUpdateParentRec(size_t numRecs, const Brakvel::Ref<QorRecommendation>& first,
                          const Brakvel::Ref<QorRecommendation>& parent);

// The _maxRscNormEntitled of the first placement action in list order, 0
// when there is none.
float CheckMaxRscNormEntitled(const QorRecList& list);

// Which run places a forked VM. A run on the hosts of a parent's fork group
// that has no faults is taken at once when its largest normalized
// entitlement (CheckMaxRscNormEntitled) is at most one half; of the other
// such runs the one with the lowest figure is kept, the first among equals.
// The final run over the remaining hosts gives way to the kept run when it
// failed or its figure is above the kept run's. Placements carry the figure
// only while the forked-VM switch is on; otherwise it is 0 and the first
// such run is taken.
class QorForkRunChoice {
public:
   // A parent group's run without faults (parents' placements removed):
   // true when it is taken at once, else it is kept when it is the first or
   // below the one kept.
   bool TakeAtOnce(const QorRecList& list, const QorFaults& faults);
   // The final run's status, list and faults, replaced by the kept run
   // (status QOR_OK) where that is better.
   QorStatus Finish(QorStatus status, QorRecList& list, QorFaults& faults) const;

private:
   bool _haveSaved = false;
   QorRecList _savedList;
   QorFaults _savedFaults;
   float _savedRatio = 1.0f;
};
