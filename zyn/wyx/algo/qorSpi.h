// The service interface through which the engine reaches its server: the
// current cluster configuration, the module, the statistics, the clock and
// the allocation structures that follow the configuration. Also the
// process-wide glue: the registered instance, the simulator's log stub and a
// millisecond sleep.
#pragma once

#include "brakvel/object.h"
#include "wyx/algo/base/qorTypes.h"

#include <cstdio>

class QorClusterAllocTree;
class QorDomainConfig;
class QorDomainStats;
class QorModule;
class QorVmLocationTracker;

class QorSpi : public Brakvel::ObjectImpl {
public:
   // Every member zero or null.
   QorSpi();
   // A service interface rebuilt from a dump: holds the three objects, polls
   // every 300 s, and has no allocation tree or location tracker yet.
   QorSpi(const Brakvel::Ref<QorModule>& module, const Brakvel::Ref<QorDomainConfig>& config,
          const Brakvel::Ref<QorDomainStats>& stats);
   // Cleans the configuration up, releases everything, and unregisters the
   // instance when it is the registered one.
   ~QorSpi() override;
   QorSpi(const QorSpi&) = delete;
   QorSpi& operator=(const QorSpi&) = delete;

   // The algorithm's current time: the time the dump was taken, here; the
   // simulator answers its virtual clock.
   virtual QorTime GetCurrentTime() { return _dumpTimeStamp; }

   // Rebuilds the cluster allocation tree and the VM location tracker from
   // the current configuration.
   void RefreshAllocTree();

   // "QorSpi\t%d\t%lu\t%lu\t%lu\t%d\n": poll interval, dump time, last clock,
   // wrap-arounds, quick statistics flag.
   void Dump(FILE* file) const;
   // Reads that record; a record that does not read raises QorException.
   void Load(FILE* file);

   Brakvel::Ref<QorDomainConfig> _domainConfig;
   Brakvel::Ref<QorModule> _qorModule;
   QorTime _lastClock = 0;
   QorTime _numWrapArounds = 0;
   QorTime _lastSnapshotTime = 0;
   uint32_t _pollIntervalSec = 0;
   QorResource _rscType = QOR_RESOURCE_CPU;
   bool _quickStatsLive = false;
   QorTime _dumpTimeStamp = 0;
   Brakvel::Ref<QorClusterAllocTree> _allocTree;
   Brakvel::Ref<QorVmLocationTracker> _vmTracker;
   Brakvel::Ref<QorDomainStats> _domainStats;
};

// The registered service interface (not counted), null until a server
// registers itself; cleared when that service interface is destroyed.
extern QorSpi* dummyGlobalSpiInstance;
QorSpi* QorGetDummySpiInstance();

// The simulator's log stub: the output file and the level, stored and never
// written.
extern FILE* logFile;
extern int logLevel;
// Opens (creates or truncates) the named file for writing and keeps it with
// the level. Answers false when the file cannot be opened.
bool Dummy_LogInit(const char* fileName, int level);
// The same on a file that is already open (such as the standard output),
// which is neither truncated nor closed.
void Dummy_LogInit(FILE* file, int level);

// Sleeps for the given number of milliseconds.
void mysleep(int milliseconds);
