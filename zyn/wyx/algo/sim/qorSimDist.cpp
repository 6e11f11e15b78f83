// The simulator's random source and its distributions.
#include "wyx/algo/sim/qorSimDist.h"

#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/base/qorTypes.h"
#include "wyx/algo/sim/simInputReport.h"
#include "wyx/algo/sim/simInputScanner.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

SharedRNG* simrng = nullptr;
const char* const precomputedStatsRoot = "stats.d/";

namespace {
// The values a series may hold, by the field it feeds (the end of its file
// name): loads and sizes that the simulated VMs, disks and datastores carry
// in int arithmetic with room to spare, and periods of up to a year. A
// period below 1 still counts as 1 second.
struct SeriesRange {
   const char* suffix;
   int min;
   int max;
};
constexpr int kMaxSeriesPeriod = 31536000;
const SeriesRange kSeriesRanges[] = {
   {"_cpuload.txt", 0, 1000000},       // MHz per vCPU
   {"_memload.txt", 0, 16777216},      // active MB (capped at the VM's memory)
   {"_netload.txt", 0, 1000000},       // Mbps
   {"_wload.txt", 0, 1048576},         // MB written per change
   {"_ioload.txt", 0, 1000000},        // outstanding I/Os
   {"_dedupe.txt", -100, 100},         // percent of the written data kept
   {"_cpuperiod.txt", 0, kMaxSeriesPeriod},
   {"_memperiod.txt", 0, kMaxSeriesPeriod},
   {"_netperiod.txt", 0, kMaxSeriesPeriod},
   {"_wperiod.txt", 0, kMaxSeriesPeriod},
   {"_ioperiod.txt", 0, kMaxSeriesPeriod},
};

bool EndsWith(const std::string& text, const char* suffix)
{
   const size_t n = std::strlen(suffix);
   return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}
} // namespace

void QorSimSeriesRange(const std::string& path, int& min, int& max)
{
   for (const SeriesRange& range : kSeriesRanges) {
      if (EndsWith(path, range.suffix)) {
         min = range.min;
         max = range.max;
         return;
      }
   }
   min = INT_MIN;
   max = INT_MAX;
}

SharedRNG::SharedRNG(int32_t seed)
   : _gen(new Generator(boost::random::minstd_rand(SeedState(seed)),
                        boost::random::uniform_real_distribution<double>(0.0, 1.0)))
{
}

SharedRNG::~SharedRNG()
{
   delete _gen;
}

uint32_t SharedRNG::SeedState(int32_t seed)
{
   uint32_t state = static_cast<uint32_t>(seed) % 2147483647u;
   return state == 0 ? 1u : state;
}

void QorSimSeedRandom(int32_t seed)
{
   delete simrng;
   simrng = new SharedRNG(seed);
   QorSimDistNormal::ResetSpare();
}

namespace {

SharedRNG& Source()
{
   if (simrng == nullptr) {
      // Every program seeds the source before its input files are read; a
      // library user that did not gets the engine's default state.
      QorSimSeedRandom(1);
   }
   return *simrng;
}

} // namespace

float QorSimRanf()
{
   return static_cast<float>((*Source()._gen)());
}

uint32_t QorSimRandom()
{
   return static_cast<uint32_t>(Source()._gen->engine()());
}

int QorSimDist::GetNextVal()
{
   if (_vals.empty()) {
      return GenVal();
   }
   int value = _vals.front();
   _vals.pop_front();
   return value;
}

void QorSimDist::InitVals(int n)
{
   if (IsConstant()) {
      return;
   }
   for (int i = 0; i < n; i++) {
      _vals.push_back(GenVal());
   }
}

int QorSimDistUniform::GenVal()
{
   if (_low == _high) {
      return _low;
   }
   // In 64 bits: the span of -2147483648 to 2147483647 does not fit an int.
   // The float product may round up to the span itself, one past _high,
   // which the saturation keeps within the int range.
   float u = QorSimRanf();
   float span = static_cast<float>(static_cast<int64_t>(_high) - _low + 1);
   return QorSaturate<int>(_low + QorSaturateReal<int64_t>(u * span));
}

void QorSimDistNormal::ResetSpare()
{
   if (simrng != nullptr) {
      simrng->_spare = false;
      simrng->_spareValue = 0.0f;
   }
}

int QorSimDistNormal::GenVal()
{
   SharedRNG& source = Source();
   float z;
   if (source._spare) {
      z = source._spareValue;
      source._spare = false;
   } else {
      float x, y, s;
      // s == 0 is drawn again too: its logarithm has no finite value.
      do {
         x = 2.0f * QorSimRanf() - 1.0f;
         y = 2.0f * QorSimRanf() - 1.0f;
         s = x * x + y * y;
      } while (s >= 1.0f || s == 0.0f);
      float f = static_cast<float>(std::sqrt(-2.0 * static_cast<double>(std::log(s)) / static_cast<double>(s)));
      source._spareValue = f * y;
      source._spare = true;
      z = f * x;
   }
   // In 64 bits and saturated: a mean near the int bounds plus a deviate
   // would overflow.
   int v = QorSaturate<int>(static_cast<int64_t>(_mean) +
                            QorSaturateReal<int>(static_cast<float>(_stddev) * z));
   if (_max.has_value() && v > *_max) {
      v = *_max;
   }
   if (_min.has_value() && v < *_min) {
      v = *_min;
   }
   if (v < 0) {
      v = 0;
   }
   return v;
}

QorSimDistPrecomputed::membuf::membuf(const std::string& path) : _filename(path)
{
   QorSimSeriesRange(path, _min, _max);
   std::string why;
   int fd = QorSimOpenInput(path, why);
   if (fd < 0) {
      QOR_LOG(qorLogVar, QorLevel::verbose, "failed to open() file: %1", path);
      // Not a regular file (a FIFO, /dev/zero) is refused as a missing one.
      QorSimInput::Dropped(path, 0,
                           (QorSimNotRegularFile(why) ? why : "cannot be opened") +
                              ", the precomputed series yields 0 at every draw");
      _failed = true;
      return;
   }
   struct stat st;
   void* mem = MAP_FAILED;
   if (fstat(fd, &st) == 0 && st.st_size > 0 && st.st_size <= 0x7fffffff) {
      mem = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
   }
   close(fd);
   if (mem == MAP_FAILED) {
      QOR_LOG(qorLogVar, QorLevel::verbose, "failed to mmap() file: %1", path);
      _failed = true;
      return;
   }
   _mem = static_cast<char*>(mem);
   _size = static_cast<int>(st.st_size);
   reset();
}

QorSimDistPrecomputed::membuf::~membuf()
{
   if (_mem != nullptr) {
      munmap(_mem, static_cast<size_t>(_size));
   }
}

void QorSimDistPrecomputed::membuf::reset()
{
   _pos = 0;
}

bool QorSimDistPrecomputed::membuf::Next(int& value)
{
   value = 0;
   if (_failed) {
      return false;
   }
   // White space up to the next value; the end of the file wraps to its
   // start. A file of nothing but white space has no value at all.
   bool wrapped = false;
   for (;;) {
      while (_pos < _size && std::isspace(static_cast<unsigned char>(_mem[_pos])) != 0) {
         _pos++;
      }
      if (_pos < _size) {
         break;
      }
      QOR_LOG(qorLogVar, QorLevel::verbose, "underflow() in stats file: %1", _filename);
      reset();
      if (wrapped) {
         _failed = true;
         return false;
      }
      wrapped = true;
   }
   bool negative = false;
   if (_mem[_pos] == '+' || _mem[_pos] == '-') {
      negative = _mem[_pos] == '-';
      _pos++;
   }
   int64_t v = 0;
   int digits = 0;
   while (_pos < _size && _mem[_pos] >= '0' && _mem[_pos] <= '9') {
      v = v * 10 + (_mem[_pos] - '0');
      digits++;
      _pos++;
      if (v > 2147483648LL) {
         WarnNotAnInteger();
         return false;
      }
   }
   if (digits == 0 || (!negative && v > 2147483647LL)) {
      WarnNotAnInteger();
      return false;
   }
   const int64_t read = negative ? -v : v;
   if (read < _min || read > _max) {
      WarnOutOfRange(read);
      return false;
   }
   if (_pos >= _size) {
      // The last value ends at the end of the file; the next read starts
      // again at the first.
      QOR_LOG(qorLogVar, QorLevel::verbose, "underflow() in stats file: %1", _filename);
      reset();
   }
   value = static_cast<int>(read);
   return true;
}

void QorSimDistPrecomputed::membuf::WarnOutOfRange(int64_t read)
{
   _failed = true;
   const int line = 1 + static_cast<int>(std::count(_mem, _mem + std::min(_pos, _size), '\n'));
   const std::string what = "value " + std::to_string(read) + " is outside " + std::to_string(_min) + " to " +
                            std::to_string(_max) + ", the series yields 0 from here on";
   QorSimInput::LoggedAndDropped(QorLevel::warning, _filename, line, what);
}

void QorSimDistPrecomputed::membuf::WarnNotAnInteger()
{
   _failed = true;
   const int line = 1 + static_cast<int>(std::count(_mem, _mem + std::min(_pos, _size), '\n'));
   QOR_LOG(qorLogVar, QorLevel::warning, "%1 line %2: a value is not an integer, the series yields 0 from here on",
           _filename, line);
   QorSimInput::Dropped(_filename, line, "a value is not an integer, the series yields 0 from here on");
}

QorSimDistPrecomputed::QorSimDistPrecomputed(const std::string& path) : _buffer(path) {}

int QorSimDistPrecomputed::GenVal()
{
   int value = 0;
   _buffer.Next(value);
   return value;
}

std::unique_ptr<QorSimDist> QorSimDistCreate(const std::string& type, int first, int second,
                                             Brakvel::Optional<int> normalMin, Brakvel::Optional<int> normalMax,
                                             const std::string& seriesPath)
{
   std::unique_ptr<QorSimDist> dist;
   if (type == "constant") {
      dist.reset(new QorSimDistUniform(first, first));
   } else if (type == "uniform") {
      dist.reset(new QorSimDistUniform(first, second));
   } else if (type == "normal") {
      dist.reset(new QorSimDistNormal(first, second, normalMin, normalMax));
   } else if (type == "precomputed") {
      dist.reset(new QorSimDistPrecomputed(seriesPath));
   }
   return dist;
}
