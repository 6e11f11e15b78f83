// Goodness metrics: standard deviation, Jain's fairness index and the free
// resource ratio, their initialisation from the hosts' normalized
// entitlements, their update by an applied move and the goodness of a
// proposed one.
//
// The sums are kept in single precision; every deviation (at Init, after an
// Update and for a proposed move) is computed from the kept sums by the same
// function, so that a move that changes nothing has a goodness of exactly 0.

#include "wyx/algo/engine/qorGoodness.h"

#include <algorithm>
#include <cmath>

namespace {

// What a threshold translates to without hosts: no imbalance can reach it.
constexpr float QOR_NO_THRESHOLD = 2147483648.0f;
// The fairness of a metric without hosts.
constexpr float QOR_NO_FAIRNESS = -2147483648.0f;
// Hosts beyond this many do not make the deviation thresholds finer.
constexpr int QOR_STDEV_MAX_HOSTS = 32;

} // namespace

// --- QorGoodnessMetric

void QorGoodnessMetric::Copy(const QorGoodnessMetric& other)
{
   _num = other._num;
   _isGoodnessValid = other._isGoodnessValid;
}

// --- StandardDeviation

void StandardDeviation::Init(const std::vector<float>& values)
{
   if (values.empty()) {
      _num = 0;
      return;
   }
   double sum = 0.0;
   double sqrsum = 0.0;
   for (float v : values) {
      sum += v;
      sqrsum += static_cast<double>(v) * v;
   }
   _num = static_cast<int>(values.size());
   _sumBefore = static_cast<float>(sum);
   _sqrsumBefore = static_cast<float>(sqrsum);
   _badnessBefore = Deviation(_sumBefore, _sqrsumBefore);
}

float StandardDeviation::TranslateThreshold(float threshold) const
{
   if (_num < 1) {
      return QOR_NO_THRESHOLD;
   }
   const double hosts = std::min(_num, QOR_STDEV_MAX_HOSTS);
   return threshold * static_cast<float>(std::sqrt(2.0 / hosts));
}

void StandardDeviation::Recompute(const EntitledChange& change, float& sum, float& sqrsum, float& third) const
{
   if (_num < 1) {
      sum = sqrsum = third = 0.0f;
      return;
   }
   float newSum = 0.0f;
   float newSqrsum = 0.0f;
   WithSourceChange(change.srcBefore, change.srcAfter, newSum, newSqrsum);
   AddDestinationChange(DestinationStep(change.destBefore, change.destAfter),
                        DestinationSquares(change.destBefore, change.destAfter), newSum, newSqrsum);
   sum = newSum;
   sqrsum = newSqrsum;
   third = Deviation(newSum, newSqrsum);
}

void StandardDeviation::Update(const EntitledChange& change)
{
   if (_num < 1) {
      return;
   }
   float sum = 0.0f;
   float sqrsum = 0.0f;
   float third = 0.0f;
   Recompute(change, sum, sqrsum, third);
   _sumBefore = sum;
   _sqrsumBefore = sqrsum;
   _badnessBefore = third;
}

float StandardDeviation::ComputeGoodness(const EntitledChange& change) const
{
   if (_num < 1) {
      return 0.0f;
   }
   float sum = 0.0f;
   float sqrsum = 0.0f;
   float badness = 0.0f;
   Recompute(change, sum, sqrsum, badness);
   return AdjustGoodness(_badnessBefore - badness);
}

float StandardDeviation::GetMean() const
{
   return _num < 1 ? 0.0f : _sumBefore / static_cast<float>(_num);
}

void StandardDeviation::Copy(const QorGoodnessMetric& other)
{
   QorGoodnessMetric::Copy(other);
   if (const StandardDeviation* sd = dynamic_cast<const StandardDeviation*>(&other)) {
      _sumBefore = sd->_sumBefore;
      _sqrsumBefore = sd->_sqrsumBefore;
      _badnessBefore = sd->_badnessBefore;
   }
}

// --- JainsFairnessIndex

float JainsFairnessIndex::Fairness(float deviation, double sum) const
{
   if (_num < 1) {
      return QOR_NO_FAIRNESS;
   }
   const double mean = sum / _num;
   if (mean == 0.0) {
      return 0.0f;
   }
   // With r = deviation / mean, 1 / (r^2 + 1) = (sum v)^2 / (n * sum v^2).
   const double r = deviation / mean;
   return static_cast<float>(1.0 / (r * r + 1.0));
}

void JainsFairnessIndex::Init(const std::vector<float>& values)
{
   StandardDeviation::Init(values);
   _fairnessBefore = Fairness(_badnessBefore, _sumBefore);
   _isGoodnessValid = true;
}

float JainsFairnessIndex::TranslateThreshold(float threshold) const
{
   if (_num < 1) {
      return QOR_NO_THRESHOLD;
   }
   return 2.0f * threshold * threshold / static_cast<float>(_num);
}

void JainsFairnessIndex::Recompute(const EntitledChange& change, float& sum, float& sqrsum, float& third) const
{
   float newSum = 0.0f;
   float newSqrsum = 0.0f;
   float badness = 0.0f;
   StandardDeviation::Recompute(change, newSum, newSqrsum, badness);
   sum = newSum;
   sqrsum = newSqrsum;
   // The index of the values after the change: their own mean, not the
   // mean before (a move from no host adds to the sum).
   third = Fairness(badness, newSum);
}

void JainsFairnessIndex::Update(const EntitledChange& change)
{
   if (_num < 1) {
      return;
   }
   float sum = 0.0f;
   float sqrsum = 0.0f;
   float fairness = 0.0f;
   Recompute(change, sum, sqrsum, fairness);
   _sumBefore = sum;
   _sqrsumBefore = sqrsum;
   _fairnessBefore = fairness;
}

float JainsFairnessIndex::ComputeGoodness(const EntitledChange& change) const
{
   if (_num < 1 || !_isGoodnessValid) {
      return 0.0f;
   }
   float sum = 0.0f;
   float sqrsum = 0.0f;
   float fairness = 0.0f;
   Recompute(change, sum, sqrsum, fairness);
   return AdjustGoodness(fairness - _fairnessBefore);
}

void JainsFairnessIndex::Copy(const QorGoodnessMetric& other)
{
   StandardDeviation::Copy(other);
   if (const JainsFairnessIndex* jain = dynamic_cast<const JainsFairnessIndex*>(&other)) {
      _fairnessBefore = jain->_fairnessBefore;
   }
}

// --- FreeResourceRatio

void FreeResourceRatio::Update(const EntitledChange& change)
{
   if (_num == 0) {
      return;
   }
   if (change.src != QOR_INVALID_ID) {
      _hostMap[change.src].first = change.srcAfter;
   }
   if (change.dst != QOR_INVALID_ID) {
      _hostMap[change.dst].first = change.destAfter;
   }
}

float FreeResourceRatio::ComputeGoodness(const EntitledChange& change) const
{
   if (_num == 0) {
      return 0.0f;
   }
   const auto it = _hostMap.find(change.dst);
   const double relativeCapacity = it == _hostMap.end() ? 0.0 : it->second.second;
   return static_cast<float>(relativeCapacity * (1.0 - change.destAfter)) - 0.5f;
}

void FreeResourceRatio::Copy(const QorGoodnessMetric& other)
{
   if (&other == this) {
      return;
   }
   QorGoodnessMetric::Copy(other);
   if (const FreeResourceRatio* free = dynamic_cast<const FreeResourceRatio*>(&other)) {
      _hostMap = free->_hostMap;
   }
}

// --- factory

Brakvel::Ref<QorGoodnessMetric> QorGetGoodnessMetric(int type)
{
   switch (type) {
   case QOR_GOODNESS_JAIN:
      return Brakvel::MakeRef<JainsFairnessIndex>();
   case QOR_GOODNESS_STDEV:
      return Brakvel::MakeRef<StandardDeviation>();
   default:
      return Brakvel::MakeRef<FreeResourceRatio>();
   }
}
