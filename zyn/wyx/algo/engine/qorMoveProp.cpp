// The move trace: what a proposed move is worth, resource by resource.

#include "wyx/algo/engine/qorMoveProp.h"

#include "wyx/algo/engine/qorConsumer.h"
#include "wyx/algo/engine/qorGoodness.h"
#include "wyx/algo/engine/qorProvider.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/qorModule.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/base/qorShortcutCheck.h"

#include "brakvel/exception.h"
#include "brakvel/log.h"

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>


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

// The bits of a float, which key the texts kept below.
uint32_t FloatBits(float value)
{
   uint32_t bits = 0;
   std::memcpy(&bits, &value, sizeof bits);
   return bits;
}

// Texts of reals already formatted by this thread, by the value's bits: the
// trace repeats the same values over and over (the source's entitlements
// for every destination of a consumer, a destination's for every consumer
// of a pass, a destination's after a consumer's move in every pass that
// leaves both alone, goodnesses of consumers of the same size). A slot
// holds the last value that mapped to it; the text depends on the bits
// alone. The table (2 MB) holds most of a large cluster's values from one
// pass to the next: loading a slot costs less than formatting anew.
class QorRealTexts {
public:
   // Writes the value's text at out, which has room for kRoom characters,
   // and returns the end of the text.
   char* Write(char* out, float value)
   {
      const uint32_t bits = FloatBits(value);
      return Cached(_slots[SlotOf(bits)], bits, out, [value](char* at) { return Brakvel::WriteReal(at, value); });
   }

   // Writes the value as "%.4f" writes it at out, which has room for
   // Brakvel::kFixedRealRoom characters, and returns the end of the text.
   // A small table of its own keeps the texts of recent values by their
   // bits: the cost-benefits of a pass are few, and most recur in every
   // pass.
   char* WriteFixed(char* out, float value)
   {
      const uint32_t bits = FloatBits(value);
      return Cached(_fixed[(bits * 2654435761u) >> (32 - kFixedBits)], bits, out,
                    [value](char* at) { return Brakvel::WriteFixedReal(at, value, 4); });
   }

   // Starts loading the value's slot: the table is larger than the
   // nearest caches, and the slots of one move's values are far apart.
   void Prefetch(float value) const { __builtin_prefetch(&_slots[SlotOf(FloatBits(value))]); }

   // Room a text takes while it is written: a double's shortest text has
   // at most 24 characters.
   static constexpr size_t kRoom = Brakvel::kRealRoom;

private:
   static uint32_t SlotOf(uint32_t bits) { return (bits * 2654435761u) >> (32 - kBits); }

   // The slot's text when it holds the value (bits), else the text
   // `write` writes at out, kept in the slot when it fits.
   template <class SlotT, class WriteText>
   static char* Cached(SlotT& slot, uint32_t bits, char* out, WriteText write)
   {
      if (slot.bits != bits || slot.length == 0) {
         // Written in place, and kept from there: what comes next is
         // written without waiting for the slot.
         char* const end = write(out);
         const size_t length = static_cast<size_t>(end - out);
         if (length <= sizeof slot.text) {
            slot.bits = bits;
            slot.length = static_cast<uint8_t>(length);
            // Copies of fixed size here too: past the text's end they copy
            // what the slot does not count.
            std::memcpy(slot.text, out, sizeof slot.text);
         }
         return end;
      }
      // The whole slot's text at once, a copy of fixed size.
      std::memcpy(out, slot.text, sizeof slot.text);
      if constexpr (QOR_CHECKING_BUILD) {
         char fresh[Brakvel::kFixedRealRoom > kRoom ? Brakvel::kFixedRealRoom : kRoom];
         char* const freshEnd = write(fresh);
         QorCheckShortcut("trace text of a real", std::string(out, slot.length),
                          std::string(fresh, static_cast<size_t>(freshEnd - fresh)));
      }
      return out + slot.length;
   }

   // A value's bits and its text, in kSize bytes (a power of two, so that
   // no slot straddles two cache lines).
   template <size_t kSize>
   struct alignas(kSize) TextSlot {
      uint32_t bits = 0;
      uint8_t length = 0; // 0: empty
      char text[kSize - 5];
   };

   static constexpr int kBits = 16;
   TextSlot<32> _slots[1u << kBits];

   static constexpr int kFixedBits = 10;
   TextSlot<16> _fixed[1u << kFixedBits];
};

// The text of a resource's source entitlements before and after the move
// ("0.5 0.25 ") in this thread's last move trace, by their bits: a
// consumer's moves are traced destination after destination, all with the
// same source values.
struct QorSourceText {
   uint64_t bits = 0;
   size_t length = 0; // 0: none yet
   char text[2 * QorRealTexts::kRoom];
};

// A number for each holder and for each thread, never given twice.
std::atomic<uint64_t> sLastTraceTextsSerial{0};
std::atomic<uint64_t> sLastTracingThread{0};

uint64_t ThisTracingThread()
{
   thread_local const uint64_t number = ++sLastTracingThread;
   return number;
}

} // namespace

struct QorMoveTraceTexts::Tables {
   QorRealTexts reals;
   QorSourceText source[QOR_RESOURCE_NUM];
};

struct QorMoveTraceTexts::State {
   std::mutex lock;
   std::unordered_map<uint64_t, std::unique_ptr<Tables>> byThread;
};

QorMoveTraceTexts::QorMoveTraceTexts() : _state(std::make_unique<State>()), _serial(++sLastTraceTextsSerial) {}

QorMoveTraceTexts::~QorMoveTraceTexts() = default;

QorMoveTraceTexts::Tables& QorMoveTraceTexts::ForThisThread()
{
   // The thread's tables of the holder it used last: a holder's serial is
   // never reused, so one that is gone is never mistaken for this one.
   struct Last {
      uint64_t serial = 0;
      Tables* tables = nullptr;
   };
   thread_local Last last;
   if (last.serial == _serial) {
      return *last.tables;
   }
   std::lock_guard<std::mutex> hold(_state->lock);
   std::unique_ptr<Tables>& tables = _state->byThread[ThisTracingThread()];
   if (tables == nullptr) {
      tables = std::make_unique<Tables>();
   }
   last = Last{_serial, tables.get()};
   return *tables;
}

namespace {

// The resources' names with their colon and space ("cpu: "), padded so
// that a copy of fixed size takes them (all names are far shorter).
struct QorResourceNames {
   static constexpr size_t kRoom = 32;
   char text[QOR_RESOURCE_NUM][kRoom] = {};
   size_t length[QOR_RESOURCE_NUM] = {};
};

const QorResourceNames& ResourceNames()
{
   static const QorResourceNames names = [] {
      QorResourceNames made;
      for (int r = 0; r < QOR_RESOURCE_NUM; ++r) {
         const char* name = QorResourceStr(r);
         const size_t length = std::strlen(name);
         if (length + 2 > QorResourceNames::kRoom) {
            Panic("resource name %s longer than its room in the move trace\n", name);
         }
         std::memcpy(made.text[r], name, length);
         made.text[r][length] = ':';
         made.text[r][length + 1] = ' ';
         made.length[r] = length + 2;
      }
      return made;
   }();
   return names;
}

const std::string& Nowhere()
{
   static const std::string nowhere = "nowhere";
   return nowhere;
}

} // namespace

namespace {

// The thread's formatted reals, or every real formatted anew where there
// are no tables.
class ThreadReals {
public:
   explicit ThreadReals(QorMoveTraceTexts::Tables* tables) : _reals(tables != nullptr ? &tables->reals : nullptr) {}

   char* Write(char* out, float value) const
   {
      return _reals != nullptr ? _reals->Write(out, value) : Brakvel::WriteReal(out, value);
   }
   char* WriteFixed(char* out, float value) const
   {
      return _reals != nullptr ? _reals->WriteFixed(out, value) : Brakvel::WriteFixedReal(out, value, 4);
   }
   void Prefetch(float value) const
   {
      if (_reals != nullptr) {
         _reals->Prefetch(value);
      }
   }

private:
   QorRealTexts* _reals;
};

} // namespace

void QorMoveProp::Print(const QorRebalanceAlgorithm& algo, const char* type, const char* scope, bool taken,
                        const QorResourceProvider* src, const QorMoveTrace& trace) const
{
   const Brakvel::Service::Logger* logger = QorLogDetail::Get(qorLogVar);
   if (!logger->IsEnabled(QorLevel::verbose) || !IsValid()) {
      return;
   }
   // The lines of the formatted trace above, built without parsing formats
   // straight into the logger's text of this thread, and handed over at once.
   QorMoveTraceTexts* const holder = algo._module != nullptr ? algo._module->_moveTraceTexts.get() : nullptr;
   QorMoveTraceTexts::Tables* const tables = holder != nullptr ? &holder->ForThisThread() : nullptr;
   const ThreadReals reals(tables);
   for (const QorResource r : algo._rscVec) {
      reals.Prefetch(trace.change[r].destBefore);
      reals.Prefetch(trace.change[r].destAfter);
      reals.Prefetch(trace.goodness[r]);
   }
   const std::string& target = _target->GetName();
   const std::string& from = src != nullptr ? src->GetName() : Nowhere();
   const std::string& to = _dest->GetName();
   const char* const reason = ReasonCodeName(_reason);
   const size_t reasonLength = std::strlen(reason);
   const size_t typeLength = std::strlen(type);
   const size_t scopeLength = std::strlen(scope);
   const QorResourceNames& names = ResourceNames();
   // Room for the longest texts the lines can have.
   const size_t room = typeLength + scopeLength + target.size() + from.size() + to.size() + 64 +
                       algo._rscVec.size() * (QorResourceNames::kRoom + 5 * QorRealTexts::kRoom) + 64 +
                       2 * Brakvel::kFixedRealRoom + reasonLength;
   char* const start = logger->ReserveLines(room);
   char* out = start;
   const auto put = [&out](const char* text, size_t length) {
      std::memcpy(out, text, length);
      out += length;
   };
   // The closing line first, aside, while the slots of the resources'
   // reals are loaded.
   char closing[2 * Brakvel::kFixedRealRoom + 64];
   char* closingEnd = closing;
   {
      char* const resume = out;
      out = closing;
      put("balanceImprove: ", 16);
      out = Brakvel::WriteFixedReal(out, _goodness, 4);
      put(", costBenefit: ", 15);
      out = reals.WriteFixed(out, _costbenefit);
      put(",stars: ", 8);
      out = std::to_chars(out, out + 12, _rating).ptr;
      put(", reason: ", 10);
      closingEnd = out;
      out = resume;
   }
   put(type, typeLength);
   put(" move: ", 7);
   put(scope, scopeLength);
   put(taken ? "-rec, move " : "-norec, move ", taken ? 11 : 13);
   put(target.data(), target.size());
   put(" from ", 6);
   put(from.data(), from.size());
   put(" to ", 4);
   put(to.data(), to.size());
   *out++ = '\n';
   for (const QorResource r : algo._rscVec) {
      const EntitledChange& change = trace.change[r];
      // "cpu: ", a copy of fixed size.
      std::memcpy(out, names.text[r], QorResourceNames::kRoom);
      out += names.length[r];
      QorSourceText unkept;
      QorSourceText& source = tables != nullptr ? tables->source[r] : unkept;
      const uint64_t sourceBits = FloatBits(change.srcBefore) | uint64_t{FloatBits(change.srcAfter)} << 32;
      if (source.length == 0 || source.bits != sourceBits) {
         char* text = reals.Write(source.text, change.srcBefore);
         *text++ = ' ';
         text = reals.Write(text, change.srcAfter);
         *text++ = ' ';
         source.bits = sourceBits;
         source.length = static_cast<size_t>(text - source.text);
      } else if constexpr (QOR_CHECKING_BUILD) {
         char fresh[2 * QorRealTexts::kRoom];
         char* text = Brakvel::WriteReal(fresh, change.srcBefore);
         *text++ = ' ';
         text = Brakvel::WriteReal(text, change.srcAfter);
         *text++ = ' ';
         QorCheckShortcut("trace text of the source's entitlements", std::string(source.text, source.length),
                          std::string(fresh, static_cast<size_t>(text - fresh)));
      }
      // Two texts of at most 24 characters and their spaces: one copy of
      // fixed size.
      std::memcpy(out, source.text, QorRealTexts::kRoom);
      out += source.length;
      out = reals.Write(out, change.destBefore);
      *out++ = ' ';
      out = reals.Write(out, change.destAfter);
      *out++ = ' ';
      out = reals.Write(out, trace.goodness[r]);
      *out++ = '\n';
   }
   put(closing, static_cast<size_t>(closingEnd - closing));
   put(reason, reasonLength);
   *out++ = ' ';
   *out++ = '\n';
   logger->CommitLines(QorLevel::verbose, out);
}
