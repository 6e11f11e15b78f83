// What the best-move search learns about each candidate move that only the
// consumer and the move's two hosts decide: whether the destination refuses
// the consumer (and with which fault), whether its down time is too long,
// and the move's cost-benefit. One pass loop keeps it from pass to pass, so
// that a pass evaluates in full only the candidates that the moves applied
// since touch: consumers on a host that changed or that moved themselves,
// and destinations that changed. Everything that reads the cluster as a
// whole (the goodness against the metrics, the weights, the ratings, the
// filters) is found again in every pass, from the destination's entitlement
// after the move that a cell keeps: with the trace on, for every candidate;
// without it, not for the candidates of a consumer that a bound of their
// goodness shows cannot become the best or be counted.
#pragma once

#include "wyx/algo/engine/qorEngineFwd.h"
#include "wyx/algo/base/qorTypes.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "wyx/algo/engine/qorGoodness.h"

class QorMoveProp;

// The figures of one candidate's goodness that the search finds once per
// host or consumer and pass: the normalized entitlements of the two hosts
// before and after the move, per balanced resource, and the pass's rules.
struct QorMoveFigures {
   EntitledChange change[QOR_RESOURCE_NUM];
   const QorMoveRules* rules = nullptr;
};

// One candidate: a consumer (by the VM that lists it) and a destination.
struct QorCandidateMemo {
   enum Kind : uint8_t {
      UNKNOWN = 0,       // to be evaluated in full
      NOT_PERMITTED,     // the consumer's affinity refuses the destination
      NO_BASIC_CAPACITY, // the destination's hard constraints refuse it
      NO_CAPACITY,       // the destination's reservations refuse it
      DOWN_TIME,         // the consumer's down time exceeds the limit
      EVALUATED,         // possible: the cost-benefit below holds once rated
   };
   // The most balanced resources whose figures a cell keeps.
   static constexpr int kKeptResources = 2;

   union {
      const char* faultKey = nullptr; // histogram key of the refusal, if any
      // The destination's normalized entitlement after the move, per
      // balanced resource in the algorithm's order; set when `kept` is.
      float destAfter[kKeptResources];
   };
   float costBenefit = 0.0f;
   Kind kind = UNKNOWN;
   // The rating of a possible move's cost-benefit; a cost-benefit not
   // found yet (and rated when the goodness asks for it).
   static constexpr int8_t kRatingUnknown = -128;

   int8_t costBenefitRating = 0; // RateMoveCostBenefit of costBenefit, for EVALUATED
   bool kept = false;            // an EVALUATED cell whose figures above are set
   // Whether the consumer's compatible hosts hold the destination: 1 or 0,
   // -1 when not asked yet. Kept when the destination changes (the set is
   // the consumer's).
   int8_t compatible = -1;
};

class QorMoveSearchMemo {
public:
   QorMoveSearchMemo() = default;
   ~QorMoveSearchMemo();
   QorMoveSearchMemo(const QorMoveSearchMemo&) = delete;
   QorMoveSearchMemo& operator=(const QorMoveSearchMemo&) = delete;

   // Called on the calling thread before each pass: takes the hosts of the
   // algorithm object and its VMs (`vms`: its VM list's ids and VMs, in
   // order) and finds the hosts that changed since the last pass (those of
   // the moves noted and any whose sums differ).
   void BeginPass(const QorRebalanceAlgorithm& algo, const std::vector<std::pair<QorId, QorRebalVm*>>& vms);
   // Called before a move is applied: its consumer's hosts and the
   // destination count as changed, its VMs as moved.
   void NoteMove(const QorMoveProp& move);

   // The index of the host in the pass's hosts (ascending id); -1 when it
   // is not one of them.
   int HostIndex(QorId hostId) const;
   size_t NumHosts() const { return _hosts.size(); }
   // The row of the VM at the position in the algorithm's VM list (its
   // ascending ids), made ready for this pass: every cell forgotten when the
   // VM's consumer, its host, or that host changed, else only the cells of
   // the changed destinations. Work items call it for their own VMs only.
   // `hostIndex` receives the index of the consumer's host (HostIndex).
   QorCandidateMemo* Row(size_t vmIndex, const QorRebalVm* vm, const QorResourceConsumerInfo* consumer,
                         int& hostIndex);

private:
   struct VmRow {
      const QorRebalVm* vm = nullptr;
      const QorResourceConsumerInfo* consumer = nullptr;
      QorId hostId = QOR_INVALID_ID;
      int hostIndex = -1; // of hostId, while vm is set
      bool moved = false;
      bool used = false; // asked for in the last pass
   };

   std::vector<const QorResourceProvider*> _hosts;
   std::vector<QorId> _hostIds;
   std::vector<uint64_t> _signatures;
   std::vector<int> _changedHosts;       // indices of the hosts changed since the last pass
   std::vector<char> _hostChanged;       // per host index
   std::vector<QorId> _notedHosts;       // hosts of the moves noted since the last pass
   std::vector<QorId> _notedVms;         // VMs of those moves
   std::vector<QorId> _vmIds;            // the VM list's ids, ascending
   std::vector<const QorRebalVm*> _vms;  // the VM list's VMs, in the same order
   // Storage of rows x cells, left unwritten until a row is first asked
   // for: a search that asks for few rows (one over manual consumers when
   // all are automatic) touches little of it. Owned by the memo; when it
   // goes, the process keeps one spare block (the largest storage of a memo
   // that went, never more than one) for the next memo, which so writes to
   // memory already mapped instead of faulting it in page by page; the
   // spare is freed when the program ends.
   void TakeStorage(size_t cells);

   std::vector<VmRow> _rows;
   QorCandidateMemo* _cells = nullptr; // rows x hosts
   size_t _capacity = 0;               // cells of the storage
};
