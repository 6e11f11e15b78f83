// The fuzzer's entry for every dump-reader target and the helpers they share.

#include "fuzzSupport.h"

#include "wyx/algo/base/qorException.h"

#include "brakvel/log.h"
#include "nurvo/staticTypes.h"

#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

namespace QorFuzz {

namespace {

// The input of the current run and the heap in use before it was read.
size_t gInputSize = 0;
size_t gHeapBefore = 0;

// The MutantLimit of the target, 0 for none.
size_t gMutantLimit = 0;

// What was read may hold memory in proportion to the input, never far
// beyond: a record that states a size must not make the reader allocate it
// before the elements are there, or a small damaged dump takes gigabytes.
void CheckHeldMemory(const char* what)
{
   const size_t now = __sanitizer_get_current_allocated_bytes();
   const size_t held = now > gHeapBefore ? now - gHeapBefore : 0;
   constexpr size_t kFloor = 32u << 20;
   constexpr size_t kPerInputByte = 4096;
   if (held > kFloor && held / kPerInputByte > gInputSize) {
      Fail(std::string(what) + ": what was read holds " + std::to_string(held >> 20) + " MB",
           "from an input of " + std::to_string(gInputSize) + " bytes");
   }
}

// A stream over `size` bytes at `data`, for reading.
FILE* OpenBytes(const void* data, size_t size)
{
   static char empty = 0;
   // The stream only reads: "r" never writes through the pointer.
   void* bytes = size == 0 ? &empty : const_cast<void*>(data);
   FILE* file = fmemopen(bytes, size, "r");
   if (file == nullptr) {
      Fail("fmemopen failed", std::to_string(size) + " bytes");
   }
   return file;
}

// Where the two texts first differ, with a little context.
std::string FirstDifference(const std::string& a, const std::string& b)
{
   size_t i = 0;
   while (i < a.size() && i < b.size() && a[i] == b[i]) {
      i++;
   }
   // Whole texts with QOR_FUZZ_FULL set, else the lines around the place.
   if (getenv("QOR_FUZZ_FULL") != nullptr) {
      return "first difference at byte " + std::to_string(i) + "\n--- first write:\n" + a +
             "\n--- second write:\n" + b;
   }
   const size_t from = i > 120 ? i - 120 : 0;
   return "first difference at byte " + std::to_string(i) + "\n--- first write:\n" + a.substr(from, 360) +
          "\n--- second write:\n" + b.substr(from, 360);
}

} // namespace

std::string Write(const std::function<void(FILE*)>& writer)
{
   char* buffer = nullptr;
   size_t size = 0;
   FILE* file = open_memstream(&buffer, &size);
   if (file == nullptr) {
      Fail("open_memstream failed", "");
   }
   try {
      writer(file);
   } catch (...) {
      fclose(file);
      free(buffer);
      throw;
   }
   fclose(file);
   std::string text(buffer, size);
   free(buffer);
   return text;
}

void Fail(const std::string& what, const std::string& detail)
{
   fprintf(stderr, "==qorfuzz== %s\n%s\n", what.c_str(), detail.c_str());
   fflush(stderr);
   abort();
}

void CheckRoundTrip(const char* what, const std::function<void(FILE*)>& write,
                    const std::function<void(FILE* in, FILE* out)>& readAndWrite)
{
   CheckHeldMemory(what);
   std::string first;
   try {
      first = Write(write);
   } catch (const QorException&) {
      return; // the writer refuses what it could not write readably
   }
   std::string second;
   FILE* in = OpenBytes(first.data(), first.size());
   try {
      second = Write([&](FILE* out) { readAndWrite(in, out); });
   } catch (const QorException& e) {
      fclose(in);
      Fail(std::string(what) + ": the written record does not read back",
           std::string(e.what()) + "\n--- written:\n" + first);
   }
   const int next = fgetc(in);
   fclose(in);
   if (next != EOF) {
      Fail(std::string(what) + ": the reader leaves part of the written record", first);
   }
   if (first != second) {
      Fail(std::string(what) + ": written, read and written again, the record changes",
           FirstDifference(first, second));
   }
}

size_t MutateHostile(uint8_t* data, size_t size, size_t maxSize, unsigned seed)
{
   static const char* const kHostile[] = {
      "nan", "-nan", "inf", "-inf", "1e38", "-1e38", "1e39", "1e400", "3.4028235e38",
      "2147483647", "-2147483648", "2147483648", "-2147483649", "4294967295", "4294967296",
      "9223372036854775807", "-9223372036854775808", "9223372036854775808", "18446744073709551615",
      "-1", "0", "-0",
   };
   auto isNumberChar = [](uint8_t c) { return isdigit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'; };
   auto isBoundary = [](uint8_t c) { return c == '\t' || c == ' ' || c == '\n' || c == ':' || c == '='; };
   // Calls `each` with the [begin, end) span of every numeric field, in
   // order; stops when it answers false. A whole dump holds thousands of
   // fields: they are walked twice (counted, then the picked ones found)
   // instead of being collected.
   const auto forEachField = [&](const auto& each) {
      for (size_t i = 0; i < size; i++) {
         if (i > 0 && !isBoundary(data[i - 1])) {
            continue;
         }
         size_t end = i;
         if (size - i >= 3 && (memcmp(data + i, "nan", 3) == 0 || memcmp(data + i, "inf", 3) == 0)) {
            end = i + 3;
         } else if (isdigit(data[i]) ||
                    ((data[i] == '-' || data[i] == '+') && i + 1 < size && isdigit(data[i + 1]))) {
            end = i + 1;
            while (end < size && isNumberChar(data[end])) {
               end++;
            }
         }
         if (end > i && (end == size || isBoundary(data[end]) || data[end] == '\r') && !each(i, end)) {
            return;
         }
      }
   };
   size_t count = 0;
   forEachField([&](size_t, size_t) {
      count++;
      return true;
   });
   if (count == 0) {
      return 0;
   }
   std::minstd_rand random(seed == 0 ? 1u : seed);
   const size_t replacements = 1 + random() % 3;
   std::vector<size_t> picks;
   for (size_t n = 0; n < replacements; n++) {
      picks.push_back(random() % count);
   }
   std::sort(picks.begin(), picks.end());
   picks.erase(std::unique(picks.begin(), picks.end()), picks.end());
   // The picked spans, in order.
   std::vector<std::pair<size_t, size_t>> spans;
   size_t index = 0;
   forEachField([&](size_t begin, size_t end) {
      if (index++ == picks[spans.size()]) {
         spans.emplace_back(begin, end);
      }
      return spans.size() < picks.size();
   });
   std::string text(reinterpret_cast<const char*>(data), size);
   // Replaced from the back, so that the earlier spans stay where they are.
   for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
      text.replace(it->first, it->second - it->first, kHostile[random() % (sizeof kHostile / sizeof *kHostile)]);
   }
   if (text.size() > maxSize) {
      return 0;
   }
   memcpy(data, text.data(), text.size());
   return text.size();
}

size_t MutateRecordField(uint8_t* data, size_t size, size_t maxSize, unsigned seed)
{
   static const char* const kValues[] = {
      "2147483647", "-2147483648", "2147483648", "-2147483649", "4294967295", "4294967296",
      "9223372036854775807", "-9223372036854775808", "18446744073709551615", "-1", "0", "1",
      "0.00001", "1e-300", "1e308", "-1e308", "1e39", "3.4028235e38", "nan", "NaN", "-nan", "inf", "-inf",
      "unlimited", "8000.000000",
   };
   const auto isSeparator = [](uint8_t c) { return c == '\t' || c == ' ' || c == '\n' || c == '\r'; };
   // The [begin, end) span of the field after `from`, or (size, size).
   const auto nextField = [&](size_t from) {
      while (from < size && isSeparator(data[from])) {
         from++;
      }
      size_t end = from;
      while (end < size && !isSeparator(data[end])) {
         end++;
      }
      return std::make_pair(from, end);
   };
   // The fields are counted, then the picked one found again: a whole dump
   // holds thousands of them.
   size_t count = 0;
   for (auto span = nextField(0); span.first < size; span = nextField(span.second)) {
      count++;
   }
   if (count == 0) {
      return 0;
   }
   const auto field = [&](size_t index) {
      auto span = nextField(0);
      for (size_t i = 0; i < index; i++) {
         span = nextField(span.second);
      }
      return span;
   };
   std::minstd_rand random(seed == 0 ? 1u : seed);
   // Numeric fields are picked three times as often as words: the values are
   // where the readers' checks are thin.
   const auto numeric = [&](const std::pair<size_t, size_t>& span) {
      const uint8_t c = data[span.first];
      return isdigit(c) || ((c == '-' || c == '+' || c == '.') && span.second > span.first + 1);
   };
   auto picked = field(random() % count);
   for (int tries = 0; tries < 2 && !numeric(picked); tries++) {
      picked = field(random() % count);
   }
   const auto [begin, end] = picked;
   const std::string old(reinterpret_cast<const char*>(data) + begin, end - begin);
   std::string value;
   switch (random() % 4) {
   case 0: // the sign turned
      value = old[0] == '-' ? old.substr(1) : "-" + old;
      break;
   case 1: // digits appended, or the value emptied
      value = random() % 4 == 0 ? std::string() : old + std::string(1 + random() % 12, '9');
      break;
   default:
      value = kValues[random() % (sizeof kValues / sizeof *kValues)];
      break;
   }
   std::string text(reinterpret_cast<const char*>(data), size);
   text.replace(begin, end - begin, value);
   if (text.size() > maxSize) {
      return 0;
   }
   memcpy(data, text.data(), text.size());
   return text.size();
}

size_t CutToSize(uint8_t* data, size_t size, size_t maxSize)
{
   if (size <= maxSize) {
      return size;
   }
   // The largest section's text: [bodyBegin, bodyEnd).
   size_t bodyBegin = 0;
   size_t bodyEnd = 0;
   size_t at = 0;
   size_t openBody = std::string::npos; // the text of the section being read
   const auto closeBody = [&](size_t end) {
      if (openBody != std::string::npos && end - openBody > bodyEnd - bodyBegin) {
         bodyBegin = openBody;
         bodyEnd = end;
      }
   };
   while (at < size) {
      const uint8_t* newline = static_cast<const uint8_t*>(memchr(data + at, '\n', size - at));
      const size_t next = newline == nullptr ? size : static_cast<size_t>(newline - data) + 1;
      if (size - at >= 2 && data[at] == '@' && data[at + 1] == '@') {
         closeBody(at);
         openBody = next;
      }
      at = next;
   }
   closeBody(size);
   const size_t excess = size - maxSize;
   if (bodyEnd - bodyBegin >= excess) {
      // Whole lines off the end of the text: the cut goes back to the last
      // line end within what may stay.
      size_t cut = bodyEnd - excess;
      while (cut > bodyBegin && data[cut - 1] != '\n') {
         cut--;
      }
      memmove(data + cut, data + bodyEnd, size - bodyEnd);
      return cut + (size - bodyEnd);
   }
   size_t cut = maxSize;
   while (cut > 0 && data[cut - 1] != '\n') {
      cut--;
   }
   return cut > 0 ? cut : maxSize;
}

MutantLimit::MutantLimit(size_t bytes)
{
   gMutantLimit = bytes;
}

} // namespace QorFuzz

// libFuzzer's own mutation, for the inputs the hostile-value mutation leaves.
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

// One mutation in four puts hostile values into the numeric fields of a
// well-formed input (the seeds are the model's own dumps and input files),
// one in four gives one field of one record another value; the rest are
// libFuzzer's own byte-level mutations.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed)
{
   if (QorFuzz::gMutantLimit != 0 && maxSize > QorFuzz::gMutantLimit) {
      maxSize = QorFuzz::gMutantLimit;
      size = QorFuzz::CutToSize(data, size, maxSize);
   }
   if (seed % 4 == 0) {
      const size_t mutated = QorFuzz::MutateHostile(data, size, maxSize, seed / 4);
      if (mutated != 0) {
         return mutated;
      }
   } else if (seed % 4 == 1) {
      const size_t mutated = QorFuzz::MutateRecordField(data, size, maxSize, seed / 4);
      if (mutated != 0) {
         return mutated;
      }
   }
   return LLVMFuzzerMutate(data, size, maxSize);
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
   // The management API's types are registered before any input is read.
   Nurvo::InitializeStaticTypes();
   if (getenv("QOR_FUZZ_LOG") == nullptr) {
      Brakvel::Service::SetLogSink([](const Brakvel::Service::Logger&, int, const std::string&) {});
   }
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   QorFuzz::gInputSize = size;
   QorFuzz::gHeapBefore = __sanitizer_get_current_allocated_bytes();
   FILE* file = QorFuzz::OpenBytes(data, size);
   try {
      QorFuzzOneInput(file);
   } catch (const QorException&) {
      // Bad input, refused as it should be.
   }
   fclose(file);
   return 0;
}
