// The move trace: what a proposed move is worth, resource by resource.

#include "wyx/algo/engine/qorMoveProp.h"

#include "wyx/algo/engine/qorConsumer.h"
#include "wyx/algo/engine/qorGoodness.h"
#include "wyx/algo/engine/qorProvider.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/base/qorLog.h"

#include "brakvel/log.h"

#include <cstdio>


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

namespace {

// The default text of one message argument, as the message formatter
// writes it.
template <class T>
void AppendArg(std::string& line, const T& value)
{
   Brakvel::PrintFormatter(value).AppendTo(line);
}

void AppendFixed4(std::string& line, float value)
{
   char buf[64];
   const int n = std::snprintf(buf, sizeof buf, "%.4f", static_cast<double>(value));
   if (n > 0 && static_cast<size_t>(n) < sizeof buf) {
      line.append(buf, static_cast<size_t>(n));
   } else {
      line += Brakvel::PrintFormatter::ToString("%.4f", value);
   }
}

} // namespace

void QorMoveProp::Print(const QorRebalanceAlgorithm& algo, const char* type, const char* scope, bool taken,
                        const QorResourceProvider* src, const QorMoveTrace& trace) const
{
   const Brakvel::Service::Logger* logger = QorLogDetail::Get(qorLogVar);
   if (!logger->IsEnabled(QorLevel::verbose) || !IsValid()) {
      return;
   }
   // One buffer per thread, reused line after line: the lines are those of
   // the formatted trace above, built without parsing formats.
   thread_local std::string line;
   line.clear();
   line += type;
   line += " move: ";
   line += scope;
   line += '-';
   line += taken ? "rec" : "norec";
   line += ", move ";
   line += _target->GetName();
   line += " from ";
   if (src != nullptr) {
      line += src->GetName();
   } else {
      line += "nowhere";
   }
   line += " to ";
   line += _dest->GetName();
   logger->Write(QorLevel::verbose, line);
   for (const QorResource r : algo._rscVec) {
      const EntitledChange& change = trace.change[r];
      line.clear();
      line += QorResourceStr(r);
      line += ": ";
      AppendArg(line, change.srcBefore);
      line += ' ';
      AppendArg(line, change.srcAfter);
      line += ' ';
      AppendArg(line, change.destBefore);
      line += ' ';
      AppendArg(line, change.destAfter);
      line += ' ';
      AppendArg(line, trace.goodness[r]);
      logger->Write(QorLevel::verbose, line);
   }
   line.clear();
   line += "balanceImprove: ";
   AppendFixed4(line, _goodness);
   line += ", costBenefit: ";
   AppendFixed4(line, _costbenefit);
   line += ",stars: ";
   AppendArg(line, _rating);
   line += ", reason: ";
   line += ReasonCodeToIdentifier(_reason);
   line += ' ';
   logger->Write(QorLevel::verbose, line);
}
