// The recorded fingerprints of the benchmarks' answers, by
// "<benchmark>/<args>" (the cluster size, and the work-item count where the
// benchmark takes one; 0 is the option's default). Recorded from the engine
// of commit e624c7c with
//    QOR_BENCH_RECORD=1 build/bench/qor_engine_bench --benchmark_min_time=0.001
// which prints these rows. They pin what the engine answered then, not what
// is right: change a row only with a change of the answers that is meant.

#include "benchFingerprint.h"

#include <map>
#include <string>

namespace QorBench {

const std::map<std::string, std::string>& RecordedFingerprints()
{
   static const std::map<std::string, std::string> recorded = {
      {"SnapshotAndEntitlements/16/500", "816a66c0fbcb7190"},
      {"SnapshotAndEntitlements/64/4000", "74680f66c2d6b477"},
      {"SnapshotAndEntitlements/64/8000", "d4739414012fdd37"},
      {"SnapshotOnly/16/500", "9dbef372be165a85"},
      {"SnapshotOnly/64/4000", "a172f6be4e09c67d"},
      {"SnapshotOnly/64/8000", "2758ecc236eb6909"},
      {"ProposeResActions/16/500", "81fcfef13c1ef70a"},
      {"ProposeResActions/64/4000", "5ca6e307b272f911"},
      {"ProposeResActions/64/8000", "81ae798efef49ca6"},
      {"BestMoveSearch/64/8000/1", "53d91d32c7b6a6f5"},
      {"BestMoveSearch/64/8000/2", "53d91d32c7b6a6f5"},
      {"BestMoveSearch/64/8000/4", "53d91d32c7b6a6f5"},
      {"BestMoveSearch/64/8000/8", "53d91d32c7b6a6f5"},
      {"ProposeNonResActions/16/500/1", "3e52698ec48ab750"},
      {"ProposeNonResActions/16/500/0", "3e52698ec48ab750"},
      {"ProposeNonResActions/64/4000/1", "9a46597d69405095"},
      {"ProposeNonResActions/64/8000/1", "5ed27839c8ac72fb"},
      {"ProposeNonResActions/64/4000/2", "9a46597d69405095"},
      {"ProposeNonResActions/64/8000/2", "5ed27839c8ac72fb"},
      {"ProposeNonResActions/64/4000/0", "9a46597d69405095"},
      {"ProposeNonResActions/64/8000/0", "5ed27839c8ac72fb"},
      {"ProposeNonResActions/64/4000/8", "9a46597d69405095"},
      {"ProposeNonResActions/64/8000/8", "5ed27839c8ac72fb"},
      {"MapVmOneAtATime/16/500", "5cf4f4401165cf02"},
      {"MapVmOneAtATime/64/4000", "16be9801a94912c5"},
      {"MapVmList/16/500", "b9e3f026830f4929"},
      {"MapVmList/64/4000", "fff897d707397045"},
      {"MapVmOneGroup/16/500", "b9e3f026830f4929"},
      {"MapVmOneGroup/64/4000", "fff897d707397045"},
      {"StorageProposeActions/32/8000", "3a8616b3f10f2502"},
   };
   return recorded;
}

} // namespace QorBench
