// The CPU and memory balancing module: construction, its dump record and the
// minimum powered-on capacity it keeps between calls.

#include "wyx/algo/engine/qorRebalanceModule.h"

#include "wyx/algo/engine/qorDivideMemo.h"
#include "wyx/algo/engine/qorMoveProp.h"

#include "wyx/algo/base/qorDumpIO.h"
#include "wyx/algo/qorOptions.h"

#include <algorithm>

// Runs from the class's own constructor, so a new object starts with all its figures at zero, and
// a later call clears it for reuse.
void ClusterUsageStats::ResetStats()
{
   std::fill(std::begin(_stats), std::end(_stats), 0);
}

// The options are not consulted here. Both minimums stay at 1 until SetMinPoweredOnCapacity,
// ResetMinPoweredOnCapacity or Load replaces them.
QorRebalanceModule::QorRebalanceModule(QorSpi* spi)
   : QorResourceModule(spi),
     _clusterLoad{},
     _clusterImbalance{},
     _currentImbalanceSD(0.0f),
     _targetImbalanceSD(0.0f),
     _cachedStatsLock(Brakvel::System::GetSystemFactory()->CreateMutex()),
     _minPowerOnCapCpu(1),
     _minPowerOnCapMem(1),
     _requireMinCapOnStrictHA(false),
     _divideMemo(std::make_shared<QorDivideMemo>())
{
   _rscVec = {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM};
   _moveTraceTexts = std::make_shared<QorMoveTraceTexts>();
}

void QorRebalanceModule::Dump(FILE* file)
{
   QorDumpWrite(file, "QorRebalanceModule\t%d\t%d\t%d\n", _minPowerOnCapCpu, _minPowerOnCapMem,
                _requireMinCapOnStrictHA ? 1 : 0);
   QorModule::Dump(file);
}

void QorRebalanceModule::Load(FILE* file)
{
   // The fields are read into locals first, so a record that raises leaves the three members as
   // they were.
   int minCapCpu = 0;
   int minCapMem = 0;
   int requireMinCap = 0;
   QorDumpReadFields(file,
                     {QorDumpNonNegative("QorRebalanceModule minimum cpu capacity"),
                      QorDumpNonNegative("QorRebalanceModule minimum memory capacity"),
                      QorDumpAny("QorRebalanceModule require minimum capacity")},
                     "QorRebalanceModule\t%d\t%d\t%d\n", &minCapCpu, &minCapMem, &requireMinCap);
   // Values are kept as read, without the comparison with the options that SetMinPoweredOnCapacity
   // makes.
   _minPowerOnCapCpu = minCapCpu;
   _minPowerOnCapMem = minCapMem;
   _requireMinCapOnStrictHA = requireMinCap != 0;
   QorModule::Load(file);
}

// Each option acts as a floor at the time of the call: with an option of 800, a request of 500
// stores 800 and one of 1000 stores 1000. A later option change has no effect until the next set
// or reset.
void QorRebalanceModule::SetMinPoweredOnCapacity(int newMinCapCpu, int newMinCapMem, bool requireMinCapOnStrictHA)
{
   const QorOptions* options = GetOptions();
   _minPowerOnCapCpu = std::max(newMinCapCpu, options->GetIntOption(QOR_OPT_MIN_POWERED_ON_CPU_CAPACITY));
   _minPowerOnCapMem = std::max(newMinCapMem, options->GetIntOption(QOR_OPT_MIN_POWERED_ON_MEM_CAPACITY));
   _requireMinCapOnStrictHA = requireMinCapOnStrictHA;
}

// The caller must supply room for two ints. The strict flag is not returned.
void QorRebalanceModule::GetMinPoweredOnCapacity(int capacity[2]) const
{
   capacity[0] = _minPowerOnCapCpu;
   capacity[1] = _minPowerOnCapMem;
}

// Drops an earlier, larger request, since the options replace the stored values instead of being
// compared with them.
void QorRebalanceModule::ResetMinPoweredOnCapacity()
{
   const QorOptions* options = GetOptions();
   _minPowerOnCapCpu = options->GetIntOption(QOR_OPT_MIN_POWERED_ON_CPU_CAPACITY);
   _minPowerOnCapMem = options->GetIntOption(QOR_OPT_MIN_POWERED_ON_MEM_CAPACITY);
   _requireMinCapOnStrictHA = false;
}

void QorRebalanceModule::SetCsvDir(const char* dir)
{
   // Null must be handled apart because std::string cannot be built from it. An empty string still
   // counts as a set directory.
   if (dir == nullptr) {
      _csvDir.reset();
   } else {
      _csvDir = std::string(dir);
   }
}
