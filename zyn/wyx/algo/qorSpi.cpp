// The service interface base, its dump record, and the process-wide glue:
// the registered instance, the simulator's log stub and a millisecond sleep.

#include "wyx/algo/qorSpi.h"

#include "wyx/algo/qorAllocTree.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/base/qorDumpIO.h"
#include "wyx/algo/qorModule.h"

#include <unistd.h>

// Ties a module, a domain configuration and its statistics together for the life of a QorSpi, and
// derives the allocation tree and VM tracker from them on request. The dump record covers only
// polling, clock and statistics-mode scalars, so Load leaves the tree and tracker as they were.
// The log functions share one current stream and level, and replacing the stream goes through
// SetLogFile.
QorSpi* dummyGlobalSpiInstance = nullptr;
FILE* logFile = nullptr;
int logLevel = 0;

namespace {
// The log file Dummy_LogInit opened itself (closed when it is replaced).
FILE* ownedLogFile = nullptr;

void SetLogFile(FILE* file, bool owned)
{
   // Setting the owned stream again must not close it. A caller's stream is never recorded as
   // owned, so it stays open when replaced.
   if (ownedLogFile != nullptr && ownedLogFile != file) {
      fclose(ownedLogFile);
   }
   ownedLogFile = owned ? file : nullptr;
   logFile = file;
}
} // namespace

QorSpi::QorSpi() = default;

QorSpi::QorSpi(const Brakvel::Ref<QorModule>& module, const Brakvel::Ref<QorDomainConfig>& config,
               const Brakvel::Ref<QorDomainStats>& stats)
   : _domainConfig(config), _qorModule(module), _pollIntervalSec(300), _domainStats(stats)
{
}

QorSpi::~QorSpi()
{
   // The registered pointer is not counted: it must not outlive this object.
   if (dummyGlobalSpiInstance == this) {
      dummyGlobalSpiInstance = nullptr;
   }
   // A module that already points to another interface keeps it.
   if (_qorModule && _qorModule->GetSpi() == this) {
      _qorModule->SetSpi(nullptr);
   }
   // Cleanup runs while this object still holds the tree and tracker; the configuration they were
   // built from is released last.
   if (_domainConfig) {
      _domainConfig->Cleanup();
   }
   _domainStats = nullptr;
   _vmTracker = nullptr;
   _allocTree = nullptr;
   _qorModule = nullptr;
   _domainConfig = nullptr;
}

void QorSpi::RefreshAllocTree()
{
   // Both objects are built anew, so nothing carries over from an earlier refresh.
   _allocTree = Brakvel::MakeRef<QorClusterAllocTree>(_domainConfig.GetPtr());
   _vmTracker = Brakvel::MakeRef<QorVmLocationTracker>();
   _vmTracker->SyncFromDomainConfig(_domainConfig.GetPtr(), Brakvel::Narrow<QorResourceModule>(_qorModule.GetPtr()));
}

void QorSpi::Dump(FILE* file) const
{
   QorDumpWrite(file, "QorSpi\t%d\t%lu\t%lu\t%lu\t%d\n", static_cast<int>(_pollIntervalSec), _dumpTimeStamp,
                _lastClock, _numWrapArounds, _quickStatsLive ? 1 : 0);
}

void QorSpi::Load(FILE* file)
{
   int pollInterval = 0;
   int quickStatsLive = 0;
   // Negative intervals are refused, so the later cast to unsigned cannot wrap.
   QorDumpReadFields(file,
                     {QorDumpNonNegative("QorSpi poll interval"), QorDumpAny("QorSpi::_dumpTimeStamp"),
                      QorDumpAny("QorSpi::_lastClock"), QorDumpAny("QorSpi::_numWrapArounds"),
                      QorDumpAny("QorSpi quick statistics live")},
                     "QorSpi\t%d\t%lu\t%lu\t%lu\t%d\n", &pollInterval, &_dumpTimeStamp, &_lastClock,
                     &_numWrapArounds, &quickStatsLive);
   _pollIntervalSec = static_cast<uint32_t>(pollInterval);
   _quickStatsLive = quickStatsLive != 0;
}

QorSpi* QorGetDummySpiInstance()
{
   return dummyGlobalSpiInstance;
}

bool Dummy_LogInit(const char* fileName, int level)
{
   FILE* file = fopen(fileName, "w");
   // On failure the previous stream and level stay in force.
   if (file == nullptr) {
      return false;
   }
   SetLogFile(file, true);
   logLevel = level;
   return true;
}

void Dummy_LogInit(FILE* file, int level)
{
   SetLogFile(file, false);
   logLevel = level;
}

void mysleep(int milliseconds)
{
   // Converting before multiplying keeps the product unsigned: 300 ms becomes 300000 us.
   usleep(static_cast<useconds_t>(milliseconds) * 1000);
}
