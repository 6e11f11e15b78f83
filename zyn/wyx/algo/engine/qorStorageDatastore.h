// Datastores as providers of the storage balancing: the working copy of a
// model datastore (QorRebalDatastore) with its space, reserved-IOPS and I/O
// latency model, the backing files it holds for linked clones, and the
// process-wide storage tunables that the storage entities read.
#pragma once

#include "wyx/algo/engine/qorProvider.h"
#include "wyx/algo/qorDatastore.h"
#include "wyx/algo/qorDisk.h"
#include "wyx/algo/qorStorageStats.h"
#include "wyx/algo/base/qorTypes.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>

class QorRebalDisk;

// Storage tunables, shared by every storage entity of the process; each
// storage entry reloads them from the options before it builds a snapshot.
struct QorStorageTunables {
   static inline bool enforceIoReservations = true;
   static inline bool useIoSharesForEnt = true;
   static inline double defaultStorageDeviceIntercept = 5.0; // ms
   static inline int defaultSioCapacityInIOPS = 1000;
   static inline QorPercentile basePercentile = QOR_PERCENTILE_90;
   static inline double imbalanceThreshold = 0.04;
   static inline int latencyThreshold = 10; // ms
   static inline bool usePeakIopsAsDatastoreCapacity = false;

   // Back to the initial values above.
   static void Reset();
};

// The one conversion of every storage figure from a real number to an int:
// truncation towards zero, saturated to the int range, NaN as 0.
inline int QorStorageToInt(double value)
{
   if (std::isnan(value)) {
      return 0;
   }
   if (value >= static_cast<double>(std::numeric_limits<int>::max())) {
      return std::numeric_limits<int>::max();
   }
   if (value <= static_cast<double>(std::numeric_limits<int>::min())) {
      return std::numeric_limits<int>::min();
   }
   return static_cast<int>(value);
}

class QorRebalDatastore : public QorResourceProvider {
public:
   typedef std::map<std::string, QorDiskBackingSet> ContentIdMap;

   // A working provider for the model datastore: its id, reference, name,
   // state, used space, backing ids, congestion threshold and IOPS
   // reservation settings; statistics, counters and sums zero, no backings.
   // The correlation flag is accepted for the callers' sake and not used.
   QorRebalDatastore(QorDatastore* datastore, bool enforceCorrelation, QorResourceModule* module,
                     QorSnapshot* snapshot);
   // Every member; the backing files are copied (see CopyBackings), the
   // consumers and the model datastore are shared.
   QorRebalDatastore(const QorRebalDatastore& other);
   ~QorRebalDatastore() override;

   // Stores the cluster's average device model and sets the capacities of
   // storage I/O, reserved IOPS and disk space; clears the overload flags and
   // the per-percentile sums. Answers the storage I/O capacity.
   double Init(double averageSlope, double averageIntercept);

   // --- the provider interface
   Brakvel::Ref<QorResourceProvider> Clone() const override;
   QorId FindFirstConsumerInList(const std::set<QorId>& ids) const override;
   void AddResourceConsumer(QorRebalVm* vm, bool updateEnt, bool updateRealMin) override;
   void RemoveResourceConsumer(QorRebalVm* vm, bool updateRealMin) override;
   bool HasBasicCapacityFor(const QorResourceConsumerInfo& consumer, SingleFault& fault) const override;
   QorAutomationLevel GetPowerAutoLevel() const override { return QOR_FULLY_AUTOMATIC; }

   // --- the latency model (0 while the statistics are not valid)
   // The larger of read and write latency (not below 0) when read plus
   // write IOPS is at least 1, else 0.
   virtual double GetLatTotal(QorPercentile p) const;
   virtual double GetVmObservedLatency(QorPercentile p) const;
   virtual double GetLatRead(QorPercentile p) const;
   virtual int GetIopsRead(QorPercentile p) const;
   virtual int GetIopsWrite(QorPercentile p) const;
   virtual double GetLatWrite(QorPercentile p) const;
   virtual double GetOioRead(QorPercentile p) const;
   virtual double GetOioWrite(QorPercentile p) const;
   // Device latency with the flag, else the latency the VMs observe.
   double GetLatTotal(QorPercentile p, bool deviceLevel) const;

   // --- the I/O capacity model: latency = slope * OIO + intercept
   // Without a measured slope the average (or the default) model takes its
   // place in the statistics; capacity from the OIO model or peak IOPS.
   int ComputeDatastoreIoCapacity();
   int ComputeOioBasedCapacity() const;
   // The user's reserved IOPS, else the percentage of the peak IOPS.
   int GetUserReservationCap() const;
   // Peak IOPS of the device model, 0 without a slope.
   int GetPeakIops() const;

   // (summed I/O load at p - load) * slope; -1 without a slope.
   double GetNormIOLoad(QorPercentile p, double load) const;
   void UpdateNormalizedIOLoad(const QorRebalDisk& disk, bool add);
   void UpdateNumFyxFiles(int delta);

   // Free space missing below the datastore's free-space threshold (MB;
   // negative when more is free).
   int SpaceUsedAboveThreshMB() const;
   int ReservedIOPSAboveCapacity() const;

   // --- backing files of linked clones
   void AddDiskBacking(const Brakvel::Ref<QorDiskBacking>& backing);
   // Adds every file of the disk's chain that is not held yet.
   void AttachDiskBackings(const QorDisk& disk);
   bool HasContentId(const std::string& contentId, const std::string& filePath) const;
   // The held backing with that content id and path, null when none.
   Brakvel::Ref<QorDiskBacking> FindBacking(const std::string& contentId, const std::string& filePath) const;
   static bool MatchBackingChain(const QorDiskBacking* a, const QorDiskBacking* b);
   // The element of the source chain and the held file with children, same
   // depth and same chain up to the root, to which a copy can attach.
   bool GetBackingToAttach(const Brakvel::Ref<QorDiskBacking>& source, Brakvel::Ref<QorDiskBacking>& attachSrc,
                           Brakvel::Ref<QorDiskBacking>& attachDst) const;
   // Drops the held file with the backing's content id and path; answers
   // its parent (one child fewer), null without one. A file it does not
   // hold is logged and changes nothing; the answer is then its parent.
   Brakvel::Ref<QorDiskBacking> RemoveDiskBacking(const Brakvel::Ref<QorDiskBacking>& backing);

   // Folds the disk's I/O, reservation, system files and backing files into
   // the datastore, or takes them out.
   void AddTulk(QorRebalDisk& disk, bool updateNormLoad, bool deviceLevel);
   void RemoveTulk(QorRebalDisk& disk, bool updateNormLoad, bool deviceLevel);

   // A move from here to the destination has that cost level.
   bool IsMoveWithProtectionOverhead(QorStorageOverhead level, QorId destId) const;

   // A disk leaving this datastore whose copy has not ended: `takeOut`
   // takes it out of the figures the datastore is balanced by, but the
   // datastore keeps the disk's space until the copy ends, so its room (the
   // minimums of disk space that a move onto it is checked against) stays
   // what its used space shows, and so does what is weighed as staying here
   // (no move of the call depends on that copy).
   template <typename TakeOut>
   void TakeOutLeavingDisk(TakeOut&& takeOut)
   {
      const int minUsed = _minUsed[QOR_RESOURCE_DISKSPACE];
      const int realMinUsed = _realMinUsed[QOR_RESOURCE_DISKSPACE];
      const int leaving = _minLeaving[QOR_RESOURCE_DISKSPACE];
      const std::map<QorId, int> before = _leftKeepingSpace;
      takeOut();
      _minUsed[QOR_RESOURCE_DISKSPACE] = minUsed;
      _realMinUsed[QOR_RESOURCE_DISKSPACE] = realMinUsed;
      _minLeaving[QOR_RESOURCE_DISKSPACE] = leaving;
      for (auto& entry : _leftKeepingSpace) {
         if (before.count(entry.first) == 0) {
            entry.second = 0;
         }
      }
   }

   QorDatastore* _snapshotDatastore; // not owned: the configuration keeps it
   std::string _thinProvBackingId;
   std::string _dedupeBackingId;
   QorDataStoreStats _dsStats;
   int _numFyxFiles = 0;
   int _usedMB = 0;
   int _numModifications = 0;
   int _userReservedIops = 0;
   int _percentReservedOfPeakIops = 0;
   int64_t _ioSharesTotal = 0;
   int64_t _reservedIopsTotal = 0;
   bool _rscOverloaded[QOR_RESOURCE_NUM] = {false, false, false, false, false};
   int _sumIOLoad[NUM_PERCENTILES] = {};
   double _sumReadOio[NUM_PERCENTILES] = {};
   double _sumWriteOio[NUM_PERCENTILES] = {};
   double _sumReadKbps[NUM_PERCENTILES] = {};
   double _sumWriteKbps[NUM_PERCENTILES] = {};
   double _huzoCongestionThreshold = 0.0; // ms
   double _averageSlope = 0.0;
   double _averageIntercept = 0.0;
   // The disks that resided here when the call began and that a move of the
   // call took away (RemoveResourceConsumer), each with the space it holds
   // here while leaving (counted in _minLeaving; 0 for a copy under way or a
   // pending move, TakeOutLeavingDisk). Their copies do not end within the
   // call, so the datastore keeps their space, and its room (the minimums of
   // disk space that a move onto it is checked against) does not grow: only
   // a move that waits for those copies may count on it, and that is the
   // move whose admission here the moves taking them off were made for (a
   // forced move's prerequisites). One that a later move brings back takes up
   // its held space again (AddResourceConsumer). Copied with the datastore.
   std::map<QorId, int> _leftKeepingSpace;
   ContentIdMap _contentIdMap;

private:
   // The datastore's copy of the other's backing files: every held file and
   // its parents are new objects with the same links, depths and child
   // counts, so that moves on a copy leave the other's files alone.
   void CopyBackings(const ContentIdMap& other);
   // New latencies and IOPS after one disk's I/O came in or went out.
   void ApplyTulkModel(const QorRebalDisk& disk, bool add);
   void AfterTulkChange(bool deviceLevel);
};
