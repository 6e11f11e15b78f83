// The simulator's value streams: the single random source of a run and the
// uniform, normal and precomputed distributions that drive the synthetic
// workloads of simulated VMs, disks and datastores.
#pragma once

#include "brakvel/optional.h"

#include <boost/random/linear_congruential.hpp>
#include <boost/random/uniform_real_distribution.hpp>
#include <boost/random/variate_generator.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

// The minimal-standard engine (48271, modulus 2^31 - 1) with a uniform real
// distribution over [0, 1): the one random source every draw of a run takes.
class SharedRNG {
public:
   typedef boost::random::variate_generator<boost::random::minstd_rand, boost::random::uniform_real_distribution<double>>
      Generator;

   // The seed as an unsigned 32-bit number modulo 2147483647; 0 becomes 1.
   explicit SharedRNG(int32_t seed);
   ~SharedRNG();
   SharedRNG(const SharedRNG&) = delete;
   SharedRNG& operator=(const SharedRNG&) = delete;

   // The engine state a seed gives.
   static uint32_t SeedState(int32_t seed);

   Generator* _gen;
   // The spare deviate of the normal streams' polar method, shared by every
   // normal stream of the run: whether one waits, and its value.
   bool _spare = false;
   float _spareValue = 0.0f;
};

// The run's random source; null until the program (or a test) seeds it.
extern SharedRNG* simrng;
// Replaces the run's random source by a new one with the seed, and forgets
// the spare deviate of the normal streams.
void QorSimSeedRandom(int32_t seed);
// The next draw of the random source narrowed to single precision.
float QorSimRanf();
// The next state of the random source's engine itself (1 to 2^31 - 2): a
// whole number for picking one of n items as r % n, drawn from the seeded
// source so that a run's picks repeat with its seed.
uint32_t QorSimRandom();

// "stats.d/": the directory of the precomputed series.
extern const char* const precomputedStatsRoot;

class QorSimDist {
public:
   enum DistType {
      DIST_UNIFORM = 0,
      DIST_NORMAL = 1,
      DIST_PRECOMPUTED = 2,
   };

   virtual ~QorSimDist() = default;

   virtual DistType GetDistType() const = 0;
   virtual bool IsConstant() const { return false; }
   // The next value of the stream itself, past the values drawn ahead.
   virtual int GenVal() = 0;

   // The front of the values drawn ahead, else GenVal.
   int GetNextVal();
   // Draws n values ahead, unless the stream is constant.
   void InitVals(int n);

   size_t NumQueued() const { return _vals.size(); }

protected:
   std::deque<int> _vals;
};

// Inclusive range; equal bounds make a constant.
class QorSimDistUniform : public QorSimDist {
public:
   QorSimDistUniform(int low, int high) : _low(low), _high(high) {}

   DistType GetDistType() const override { return DIST_UNIFORM; }
   bool IsConstant() const override { return _low == _high; }
   int GenVal() override;

   int _low;
   int _high;
};

// Marsaglia's polar method; the spare deviate is shared by every normal
// stream of the process.
class QorSimDistNormal : public QorSimDist {
public:
   QorSimDistNormal(int mean, int stddev, Brakvel::Optional<int> min, Brakvel::Optional<int> max)
      : _mean(mean), _stddev(stddev), _min(min), _max(max)
   {
   }

   DistType GetDistType() const override { return DIST_NORMAL; }
   bool IsConstant() const override { return _stddev == 0; }
   int GenVal() override;

   // Drops the shared spare deviate (a new random source starts clean).
   static void ResetSpare();

   int _mean;
   int _stddev;
   Brakvel::Optional<int> _min;
   Brakvel::Optional<int> _max;
};

// The values a series file may hold, by the field its name ends with
// ("_cpuload.txt", "_memperiod.txt", ...): loads and sizes from 0 to a bound
// the simulation carries, periods from 0 to a year, the dedupe percent from
// -100 to 100; any int for another name.
void QorSimSeriesRange(const std::string& path, int& min, int& max);

// A recorded series: whitespace-separated decimal integers read from a file
// mapped into memory, repeated from its start after the last value (each wrap
// is logged). A missing or empty file, or a token that is not a decimal
// integer or lies outside the series' range (told with the file and line
// as input left out), makes the series yield 0 from then on.
class QorSimDistPrecomputed : public QorSimDist {
public:
   explicit QorSimDistPrecomputed(const std::string& path);

   DistType GetDistType() const override { return DIST_PRECOMPUTED; }
   int GenVal() override;

   // The whole file mapped read-only, with a read position.
   class membuf {
   public:
      explicit membuf(const std::string& path);
      ~membuf();
      membuf(const membuf&) = delete;
      membuf& operator=(const membuf&) = delete;

      // The next value; false (and 0) once the series has failed.
      bool Next(int& value);

   private:
      // Back to the first byte of the file.
      void reset();
      // Fails the series at a value that is not an int, with a warning that
      // names the file and the line.
      void WarnNotAnInteger();
      // The same for a value outside the series' range.
      void WarnOutOfRange(int64_t read);

      char* _mem = nullptr;
      int _size = 0;
      int _pos = 0;
      bool _failed = false;
      std::string _filename;
      // The values the series may hold (QorSimSeriesRange).
      int _min = 0;
      int _max = 0;
   };

private:
   membuf _buffer;
};

// What a distribution field of an input file makes of its type word and two
// numbers: "constant", "uniform", "normal" (with the field's bounds) or
// "precomputed" (over seriesPath). Null for any other type word.
std::unique_ptr<QorSimDist> QorSimDistCreate(const std::string& type, int first, int second,
                                             Brakvel::Optional<int> normalMin, Brakvel::Optional<int> normalMax,
                                             const std::string& seriesPath);
