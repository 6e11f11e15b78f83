// The storage balancing module: a resource module over storage I/O, reserved
// IOPS and disk space. Its record is the module base's.
#pragma once

#include "wyx/algo/qorModule.h"

#include <cstdio>
#include <string>

class QorSpi;

class QorStorageIOModule : public QorResourceModule {
public:
   // Balances storage I/O, reserved IOPS and disk space (in that order),
   // never network-aware, no placement type.
   explicit QorStorageIOModule(QorSpi* spi) : QorResourceModule(spi)
   {
      _rscVec = {QOR_RESOURCE_SIO, QOR_RESOURCE_RESERV_IOPS, QOR_RESOURCE_DISKSPACE};
      _isNwyxEnabled = false;
   }

   void Dump(FILE* file) override { QorModule::Dump(file); }
   void Load(FILE* file) override { QorModule::Load(file); }

   // Replays of the module's dumped calls (defined by the dump tools,
   // library qortools); true when the replayed results match the recorded.
   static bool ReplayProposeActions(const std::string& dumpFile, bool proposeEvacuations);
   static bool ReplayMapVm(const std::string& dumpFile);

   std::string placementType;
   static inline bool _enabled = false;
};
