// One proposed move: a consumer, its destination host, why it moves, and
// what the move is worth (goodness, star rating, cost-benefit); with the
// order in which candidate moves are ranked.
#pragma once

#include "wyx/algo/engine/qorEngineFwd.h"
#include "wyx/algo/engine/qorGoodness.h"
#include "wyx/algo/engine/wyxConstraintsManager.h"
#include "wyx/algo/qorFaults.h"

#include <cstdint>
#include <memory>
#include <string>

// What the goodness of a move computed per resource (the resource's
// before-and-after entitlements and its goodness), kept for the move trace.
struct QorMoveTrace {
   EntitledChange change[QOR_RESOURCE_NUM];
   float goodness[QOR_RESOURCE_NUM] = {};
};

// The two ends of a candidate move as its evaluation reads them, found once
// per consumer and destination instead of at every use.
struct QorMoveEnds {
   const QorResourceProvider* src = nullptr; // the consumer's current host; none when it has none
   const QorRebalHost* srcHost = nullptr;    // src as a working host
   const QorRebalHost* dstHost = nullptr;    // the destination as a working host

   // What the full evaluation reads of the consumer alone, found at its
   // first evaluated candidate and reused for its other destinations (the
   // ends belong to one consumer, which nothing changes meanwhile).
   struct ConsumerSide {
      bool known = false;
      // DownTimeTooLong of the consumer (its down time, whether it is
      // fault tolerant, the two down-time options), found when a candidate
      // first asks (DownTimeVerdict); nothing changes those while the ends
      // serve the consumer. The checking build asks DownTimeTooLong again.
      bool downTimeKnown = false;
      bool downTimeTooLong = false;
      int64_t migrationMs = 0;      // the migration time in ms, negative when unknown
      int64_t downMs = 0;           // the down time in ms
      int64_t entitled[2] = {};     // CPU and memory entitlements that move
      double relieved[2] = {};      // the share of them the source is relieved of
      int64_t worstSrcExtra[2] = {}; // entitlement above the minimum statistic
      bool constraintsKnown = false;
      WyxConsumerFigures constraints; // what the host checks read of it

      // The cost-benefit's terms that read only the consumer, its source
      // host and the options, found at the first cost-benefit for the
      // source `costSrc`: a destination adds its own terms to them. The
      // checking build compares each cost-benefit computed from them (and
      // from the figures above) with one that keeps nothing.
      struct SourceTerms {
         int64_t cap = 0;          // the source's capacity
         float ratio = 0.0f;       // its entitlement over capacity now
         float stableSec = 0.0f;   // its shortest stable duration
         int64_t steady[2] = {};      // the source's load within capacity after the move and before, usual loads
         int64_t worstSteady[2] = {}; // the same at the worst loads
         int64_t mig = 0;          // what the migration squeezes out there, usual loads
         int64_t worstMig = 0;     // the same at the worst loads
         int64_t down = 0;         // the same with the down time's loss taken off
         int64_t worstDown = 0;
         int64_t loss = 0;         // entitlement lost while down
         int64_t worstLoss = 0;
      };
      bool costKnown = false;
      const QorResourceProvider* costSrc = nullptr;
      bool costBenefitOn = false;
      bool downTimeCounted = false;  // the down time option is on and not relaxed
      int64_t ignoredDownMs = 0;     // shorter down times count as none
      int64_t pollMs = 0;            // the poll interval
      int64_t memMigCostMB = 0;      // memory the migration copies to its destination
      SourceTerms source[2];         // CPU and memory
   };
   mutable ConsumerSide consumer;
};

class QorMoveProp {
public:
   QorMoveProp() = default;
   QorMoveProp(QorResourceConsumerInfo* target, QorResourceProvider* dest, QorReasonCode reason, float goodness,
               int rating, float costbenefit)
      : _target(target), _dest(dest), _reason(reason), _goodness(goodness), _rating(rating),
        _costbenefit(costbenefit)
   {
   }
   // The goodness of a proposal not yet rated: below any that a move can
   // have.
   static constexpr float kUnratedGoodness = -2147483648.0f;
   // A proposal not yet rated, as an evaluation starts from: the unrated
   // goodness, no star rating and no cost-benefit.
   static QorMoveProp Unrated(QorResourceConsumerInfo* target, QorResourceProvider* dest,
                              QorReasonCode reason = QOR_REASON_INVALID)
   {
      return QorMoveProp(target, dest, reason, kUnratedGoodness, -1, 0.0f);
   }
   // A copy carries no warning: a warning belongs to the proposal it was
   // attached to, not to moves derived from it.
   QorMoveProp(const QorMoveProp& other)
      : _target(other._target), _dest(other._dest), _reason(other._reason), _goodness(other._goodness),
        _rating(other._rating), _costbenefit(other._costbenefit)
   {
   }
   // Assignment copies every field, the warning included.
   QorMoveProp& operator=(const QorMoveProp& other) = default;

   bool IsValid() const { return _target != nullptr && _dest != nullptr; }

   // The move trace, at verbose level only: the move line, one line per
   // balanced resource with the entitlements before and after and the
   // resource's goodness, and the closing line with goodness, cost-benefit,
   // stars and reason.
   void Print(const QorRebalanceAlgorithm& algo, const std::string& type, const std::string& scope, bool taken,
              const std::string& comment = std::string()) const;
   // The same trace from what the evaluation already computed: the
   // consumer's current host (none: "nowhere") and, per balanced resource,
   // the entitlements before and after and the resource's goodness. The
   // lines are formatted straight into the thread's log text. No comment.
   void Print(const QorRebalanceAlgorithm& algo, const char* type, const char* scope, bool taken,
              const QorResourceProvider* src, const QorMoveTrace& trace) const;

   QorResourceConsumerInfo* _target = nullptr; // not owned
   QorResourceProvider* _dest = nullptr;       // not owned
   QorReasonCode _reason = QOR_REASON_INVALID;
   QorReasonCode _warning = QOR_WARNING_INVALID;
   float _goodness = kUnratedGoodness;
   int _rating = -1;
   float _costbenefit = 0.0f;
};

// The texts the move trace keeps per thread: the formatted reals, the
// recent cost-benefits and the source's entitlements of the thread's last
// move. A module owns one holder; each thread that traces the module's
// moves gets its own tables (about 2 MB) at its first trace, and they are
// freed with the holder. A thread finds its tables again without a lock.
class QorMoveTraceTexts {
public:
   QorMoveTraceTexts();
   ~QorMoveTraceTexts();
   QorMoveTraceTexts(const QorMoveTraceTexts&) = delete;
   QorMoveTraceTexts& operator=(const QorMoveTraceTexts&) = delete;

   struct Tables;
   // The calling thread's tables, made at its first call.
   Tables& ForThisThread();

private:
   struct State;
   std::unique_ptr<State> _state;
   const uint64_t _serial; // no other holder of the process has it
};

// Order of candidate sets: the larger goodness first, on equal goodness the
// larger destination id first. NaN ranks last, so the order stays strict.
struct GoodnessLargerThan {
   bool operator()(const QorMoveProp& a, const QorMoveProp& b) const;
};
