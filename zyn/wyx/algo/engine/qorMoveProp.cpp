// The move trace: what a proposed move is worth, resource by resource.

#include "wyx/algo/engine/qorMoveProp.h"

#include "wyx/algo/engine/qorConsumer.h"
#include "wyx/algo/engine/qorGoodness.h"
#include "wyx/algo/engine/qorProvider.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/base/qorLog.h"

#include "brakvel/log.h"


void QorMoveProp::Print(const QorRebalanceAlgorithm& algo, const std::string& type, const std::string& scope,
                        bool taken, const std::string& comment) const
{
   if (!QorLogDetail::Get(qorLogVar)->IsEnabled(QorLevel::verbose) || !IsValid()) {
      return;
   }
   const QorResourceProvider* src = algo.FindResourceProvider(_target->GetHostId());
   static const std::string nowhere = "nowhere";
   QOR_LOG(qorLogVar, QorLevel::verbose, "%1 move: %2-%3, move %4 from %5 to %6", type, scope,
           taken ? "rec" : "norec", _target->GetName(), src != nullptr ? src->GetName() : nowhere, _dest->GetName());
   for (const QorResource r : algo._rscVec) {
      const EntitledChange change = algo.GetBeforeAfterEntitled(src, _dest, _target, r);
      const Brakvel::Ref<QorGoodnessMetric>& metric = algo._goodnessMetric[r];
      const float goodness = metric.IsNull() ? 0.0f : metric->ComputeGoodness(change);
      QOR_LOG(qorLogVar, QorLevel::verbose, "%1: %2 %3 %4 %5 %6", QorResourceStr(r), change.srcBefore,
              change.srcAfter, change.destBefore, change.destAfter, goodness);
   }
   QOR_LOG(qorLogVar, QorLevel::verbose, "balanceImprove: %1, costBenefit: %2,stars: %3, reason: %4 %5",
           Brakvel::PrintFormatter::ToString("%.4f", _goodness), Brakvel::PrintFormatter::ToString("%.4f", _costbenefit),
           _rating, ReasonCodeToIdentifier(_reason), comment);
}
