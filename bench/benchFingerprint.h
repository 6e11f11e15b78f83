// Fingerprints of what the benchmarked calls answer: each benchmark hashes
// its call's answer on its first iteration (outside the timed part) and
// fails itself when the hash is not the one recorded for that benchmark,
// cluster size and work-item count (benchFingerprints.cpp), so that a faster
// engine is measured only while it answers as the recorded one did.
// With QOR_BENCH_RECORD set in the environment every benchmark prints its
// fingerprint as a table row instead of checking it.
#pragma once

#include "wyx/algo/base/qorTypes.h"
#include "wyx/algo/engine/qorEngineFwd.h"
#include "wyx/algo/qorRecommendation.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

class QorFaults;

namespace QorBench {

// The text of an answer: the status, the recommendations as a dump's
// Results section holds them (each recommendation's id, which counts every
// recommendation the process has made, reads "*"), and the faults as
// (reason, VM, host, fault type) in key order.
std::string AnswerText(QorStatus status, const QorRecList& recs, const QorFaults& faults);

// The text of a snapshot: each VM's host and entitlements per resource,
// each host's entitlement sums and normalised entitled load.
std::string SnapshotText(const QorSnapshot& snapshot);

// The text of a best move: VM, destination, reason, rating, goodness and
// cost-benefit (the floats in full precision); "none" when there is none.
std::string MoveText(const QorMoveProp& move);

// The first 16 hex digits of the text's SHA-256.
std::string Fingerprint(const std::string& text);

// Checks `fingerprint` against the recorded one of `key` ("<benchmark>/
// <args>"); on a difference or a missing record, skips the benchmark with
// an error and answers false. Call it with the timer paused.
bool CheckFingerprint(benchmark::State& state, const std::string& key, const std::string& fingerprint);

// "<name>/<arg>/<arg>...".
std::string BenchKey(const char* name, std::initializer_list<int64_t> args);

// The check of a benchmark's first iteration: the first call pauses the
// timer, fingerprints `text()`, checks it and resumes the timer; later calls
// do nothing. False when the benchmark has failed and its loop must end
// (with the timer left paused, as Google Benchmark wants after an error).
class FirstIterationCheck {
public:
   FirstIterationCheck(benchmark::State& state, std::string key) : _state(state), _key(std::move(key)) {}

   template <class Text>
   bool operator()(const Text& text)
   {
      if (_done) {
         return true;
      }
      _done = true;
      _state.PauseTiming();
      if (!CheckFingerprint(_state, _key, Fingerprint(text()))) {
         return false;
      }
      _state.ResumeTiming();
      return true;
   }

private:
   benchmark::State& _state;
   const std::string _key;
   bool _done = false;
};

} // namespace QorBench
