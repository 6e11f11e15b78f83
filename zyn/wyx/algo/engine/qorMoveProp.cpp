// The move trace: what a proposed move is worth, resource by resource.

#include "wyx/algo/engine/qorMoveProp.h"

#include "wyx/algo/engine/qorConsumer.h"
#include "wyx/algo/engine/qorGoodness.h"
#include "wyx/algo/engine/qorProvider.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/base/qorLog.h"

#include "brakvel/log.h"

#include <cstdint>
#include <cstring>
#include <string>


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

// Texts of reals already formatted by this thread, by the value's bits: the
// trace repeats the same values over and over (the source's entitlements
// for every destination of a consumer, a destination's for every consumer
// of a pass), and the exact shortest text is dear to find. A slot holds the
// last value that mapped to it; the text depends on the bits alone.
class QorRealTexts {
public:
   template <class Format>
   void Append(std::string& line, float value, Format format)
   {
      uint32_t bits = 0;
      std::memcpy(&bits, &value, sizeof bits);
      Slot& slot = _slots[(bits * 2654435761u) >> (32 - kBits)];
      if (!slot.used || slot.bits != bits) {
         const std::string text = format(value);
         slot.used = text.size() <= sizeof slot.text;
         slot.bits = bits;
         slot.length = static_cast<uint8_t>(slot.used ? text.size() : 0);
         std::memcpy(slot.text, text.data(), slot.length);
         if (!slot.used) {
            line += text;
            return;
         }
      }
      line.append(slot.text, slot.length);
   }

private:
   static constexpr int kBits = 11;
   struct Slot {
      uint32_t bits = 0;
      bool used = false;
      uint8_t length = 0;
      char text[26];
   };
   Slot _slots[1u << kBits];
};

thread_local QorRealTexts tShortestTexts;
thread_local QorRealTexts tFixed4Texts;

// A real's default text, as the message formatter writes it.
void AppendReal(std::string& line, float value)
{
   tShortestTexts.Append(line, value, [](float v) { return Brakvel::PrintFormatter(v).ToString(); });
}

// A real by "%.4f".
void AppendFixed4(std::string& line, float value)
{
   tFixed4Texts.Append(line, value, [](float v) { return Brakvel::PrintFormatter::ToString("%.4f", v); });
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
      AppendReal(line, change.srcBefore);
      line += ' ';
      AppendReal(line, change.srcAfter);
      line += ' ';
      AppendReal(line, change.destBefore);
      line += ' ';
      AppendReal(line, change.destAfter);
      line += ' ';
      AppendReal(line, trace.goodness[r]);
      logger->Write(QorLevel::verbose, line);
   }
   line.clear();
   line += "balanceImprove: ";
   AppendFixed4(line, _goodness);
   line += ", costBenefit: ";
   AppendFixed4(line, _costbenefit);
   line += ",stars: ";
   Brakvel::PrintFormatter(_rating).AppendTo(line);
   line += ", reason: ";
   line += ReasonCodeToIdentifier(_reason);
   line += ' ';
   logger->Write(QorLevel::verbose, line);
}
