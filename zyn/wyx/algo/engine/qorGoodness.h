// Goodness metrics: for one balanced resource, how evenly the hosts'
// normalized entitlements are spread, how a move changes that spread (the
// move's goodness: positive when the spread narrows), and the metric's scale
// of the star thresholds. Standard deviation (the default), Jain's fairness
// index and the free resource ratio.
#pragma once

#include "wyx/algo/base/qorTypes.h"

#include "brakvel/object.h"

#include <cmath>
#include <map>
#include <utility>
#include <vector>

// Normalized entitlement of the source and destination host before and after
// a move; src is -1 when the consumer comes from no host.
struct EntitledChange {
   float srcBefore = 0.0f;
   float srcAfter = 0.0f;
   float destBefore = 0.0f;
   float destAfter = 0.0f;
   QorId src = QOR_INVALID_ID;
   QorId dst = QOR_INVALID_ID;
};

// The enumerated option GoodnessMetric's values, which are also what
// GetGoodnessType answers.
enum QorGoodnessType {
   QOR_GOODNESS_JAIN = 0,
   QOR_GOODNESS_STDEV = 1,
   QOR_GOODNESS_FREE = 2,
};

class QorGoodnessMetric : public Brakvel::ObjectImpl {
public:
   // The hosts' values (in ascending host id).
   virtual void Init(const std::vector<float>& values) = 0;
   // A raw star threshold in the metric's own scale.
   virtual float TranslateThreshold(float threshold) const { return threshold; }
   // The metric after an applied move.
   virtual void Update(const EntitledChange& change) = 0;
   virtual float AdjustGoodness(float goodness) const { return goodness; }
   // The goodness of a move, without applying it.
   virtual float ComputeGoodness(const EntitledChange& change) const = 0;
   virtual float GetMean() const { return -1.0f; }
   virtual float GetImbalance() const { return -1.0f; }
   // Takes over the other metric's state; a metric of another type gives
   // only what the two have in common.
   virtual void Copy(const QorGoodnessMetric& other);
   virtual int GetGoodnessType() const { return -1; }

   int _num = -1; // hosts the metric was initialised with; -1 before Init
   bool _isGoodnessValid = false;
};

class StandardDeviation : public QorGoodnessMetric {
public:
   StandardDeviation() { _isGoodnessValid = true; }

   // The count, sum, sum of squares and standard deviation of the values;
   // no values leave a metric of no hosts.
   void Init(const std::vector<float>& values) override;
   // t * sqrt(2 / min(n, 32)); 2^31 (no threshold can be met) without hosts.
   float TranslateThreshold(float threshold) const override;
   void Update(const EntitledChange& change) override;
   // The deviation before minus the deviation after.
   float ComputeGoodness(const EntitledChange& change) const override;
   // The mean value, 0 without hosts.
   float GetMean() const override;
   float GetImbalance() const override { return _badnessBefore; }
   void Copy(const QorGoodnessMetric& other) override;
   int GetGoodnessType() const override { return QOR_GOODNESS_STDEV; }
   // Sum, sum of squares and the third value (here the deviation) after the
   // change: the before values of the two hosts replaced by the after
   // values. All 0 without hosts.
   virtual void Recompute(const EntitledChange& change, float& sum, float& sqrsum, float& third) const;

   // The deviation of n values with the sum and sum of squares; 0 when the
   // variance is not positive.
   float Deviation(double sum, double sqrsum) const;

   // A change's two halves, the source's and the destination's, for
   // searches that find the source's once and add each destination's:
   // Recompute's sums are these steps in this order. The source's half:
   // the sums with the source's value changed from `before` to `after`.
   void WithSourceChange(float before, float after, float& sum, float& sqrsum) const
   {
      const float ds = after - before;
      sum = _sumBefore + ds;
      // (a + b)(b - a) = b^2 - a^2: the before square replaced by the
      // after square.
      sqrsum = (before + after) * ds + _sqrsumBefore;
   }
   // The destination's change of the sum and of the sum of squares.
   static float DestinationStep(float before, float after) { return after - before; }
   static float DestinationSquares(float before, float after) { return (before + after) * (after - before); }
   // The sums with the destination's change added to the source's half.
   static void AddDestinationChange(float step, float squares, float& sum, float& sqrsum)
   {
      sum = sum + step;
      sqrsum = sqrsum + squares;
   }
   // The standard deviation's goodness of the sums after a move.
   float GoodnessOfSums(float sum, float sqrsum) const { return _badnessBefore - Deviation(sum, sqrsum); }

   float _sumBefore = 0.0f;
   float _sqrsumBefore = 0.0f;
   float _badnessBefore = 0.0f;
};

// Inline: the best-move search computes it for every candidate.
inline float StandardDeviation::Deviation(double sum, double sqrsum) const
{
   const double n = _num;
   const double mean = sum / n;
   const double variance = sqrsum / n - mean * mean;
   return variance > 0.0 ? static_cast<float>(std::sqrt(variance)) : 0.0f;
}

// Jain's fairness index (sum v)^2 / (n * sum v^2): 1 when every host carries
// the same, 1/n when one host carries everything.
class JainsFairnessIndex : public StandardDeviation {
public:
   void Init(const std::vector<float>& values) override;
   // 2 * t^2 / n; 2^31 without hosts.
   float TranslateThreshold(float threshold) const override;
   void Update(const EntitledChange& change) override;
   float AdjustGoodness(float goodness) const override { return goodness * 0.5f; }
   // Half the gain in fairness.
   float ComputeGoodness(const EntitledChange& change) const override;
   float GetImbalance() const override { return 1.0f - _fairnessBefore; }
   void Copy(const QorGoodnessMetric& other) override;
   int GetGoodnessType() const override { return QOR_GOODNESS_JAIN; }
   // The third value is the index after the change, with the mean after the
   // change.
   void Recompute(const EntitledChange& change, float& sum, float& sqrsum, float& third) const override;

   float _fairnessBefore = 0.0f;

protected:
   // The index of values with the deviation and sum: -2^31 without hosts, 0
   // when the mean is 0, else 1 / ((deviation / mean)^2 + 1).
   float Fairness(float deviation, double sum) const;
};

// The free share of each host (storage balancing): a move is as good as the
// free share its destination keeps, weighted by the destination's relative
// capacity.
class FreeResourceRatio : public QorGoodnessMetric {
public:
   // Nothing: the snapshot fills the host map itself.
   void Init(const std::vector<float>&) override {}
   // The source's and destination's free shares become their after values.
   void Update(const EntitledChange& change) override;
   float AdjustGoodness(float goodness) const override { return goodness - 0.5f; }
   // The destination's relative capacity (0 for a host without an entry)
   // times (1 - its share after the move), minus 0.5.
   float ComputeGoodness(const EntitledChange& change) const override;
   float GetMean() const override { return 0.0f; }
   void Copy(const QorGoodnessMetric& other) override;
   int GetGoodnessType() const override { return QOR_GOODNESS_FREE; }

   // host id -> (free share, capacity / largest capacity)
   std::map<QorId, std::pair<float, float>> _hostMap;
};

// A new metric of the type: 0 Jain's index, 1 standard deviation, any other
// value the free resource ratio.
Brakvel::Ref<QorGoodnessMetric> QorGetGoodnessMetric(int type);
