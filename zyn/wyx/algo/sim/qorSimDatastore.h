// Simulated datastores: at once a model datastore (space, state, backing
// files) and a simulated host (VM map, update time, event plumbing), with one
// reference count. A datastore fills up as its disks write, turns their
// outstanding I/O into latencies and IOPS through a linear device model,
// keeps the run's totals and suspends the VMs whose writes no longer fit.
#pragma once

#include "wyx/algo/qorDatastore.h"
#include "wyx/algo/sim/qorSimHost.h"
#include "wyx/algo/sim/qorSimVmDisk.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QorDomainStats;
class QorZYNDummyImpl;

// Disks by name, in name order.
typedef std::map<std::string, Brakvel::Ref<QorSimVmDisk>> SimTulkMap;

class QorSimDataStore : public QorDatastore, public QorSimHost {
public:
   // The datastore of a name and an id alone: the model datastore's
   // defaults, no capacity.
   QorSimDataStore(const std::string& name, QorId id);
   // A datastore of the datastores file: `capacityMB` of space, none used.
   QorSimDataStore(const std::string& name, QorId id, int capacityMB);
   ~QorSimDataStore() override;
   QorSimDataStore(const QorSimDataStore&) = delete;
   QorSimDataStore& operator=(const QorSimDataStore&) = delete;

   // One count for both bases: the datastore's; the host part forwards.
   void IncRef() const override { QorDatastore::IncRef(); }
   void DecRef() const override { QorDatastore::DecRef(); }
   int GetRefCount() const override { return QorDatastore::GetRefCount(); }
   std::string ToString() const override { return QorDatastore::_name; }
   QorId GetId() const override { return QorDatastore::_id; }
   const std::string& GetName() const override { return QorDatastore::_name; }

   // The datastore state; setting it sets the host part's state too.
   ZynQorHostState GetHostState() const override { return _dstate; }
   void SetHostState(ZynQorHostState state) override;

   // Writes what fits of `mb` and answers the MB written: a write that does
   // not fit fills the datastore and answers the free space before it.
   int WriteToDisk(int mb);
   // Gives back `mb` that a disk, or a copy of one, held here; the used
   // space never drops below 0.
   void Release(int mb);
   // Enters the VM in the host part's VM map; the VM's own host stays.
   void AddSimVm(QorSimVm* vm) override;
   // Takes the disk off the datastore (an error when it is not there).
   void RemoveSimDisk(QorSimVmDisk* disk);
   // Takes the VM off the datastore's VM list as `leaving`, a disk of it,
   // leaves or stops being copied here, unless another disk of the VM lives
   // here or is being copied here.
   void ForgetVm(const QorVm* vm, QorId vmId, const QorSimVmDisk* leaving);
   // Releases the VMs suspended for lack of space: their disks here stop
   // waiting, and each VM none of whose disks waits any more (elsewhere)
   // is fully automatic again. The caller charges what the VMs drew up to
   // now first: they draw again from now on.
   void UnfreezeVms() override;
   // Whether a disk here waits for space.
   bool HasWaitingDisks() const;
   // The first backing file at `depth` (content ids in order, files in set
   // order) whose files up to the root, the root not counted, add up to
   // less than limitMB; none when there is no such file.
   Brakvel::Ref<QorDiskBacking> SearchBackings(int depth, int limitMB) const;
   // The I/O update at `now` (microseconds): state transitions; then, unless
   // `now` is the server's current second and callResetStats is false, the
   // time since the last update charged to the run's IOPS and latency totals
   // at the I/O that held during it, and the outstanding I/O of the disks
   // through the device model into the datastore's statistics record, the
   // disks' throughput and the I/O that holds from now on.
   void UpdateHostData(QorZYNDummyImpl* server, QorTime now, bool callResetStats) override;
   // Charges the seconds from the last update up to `second` to the run's
   // IOPS and latency totals at the I/O that held during them (HoldIo), and
   // logs what the stretch was charged. A second before the last update
   // charges nothing.
   void ChargeIoUpTo(int64_t second);
   // The I/O of the disks that live here now, through the device model, holds
   // from now on: the datastore's disks changed (a copy ended, a disk came or
   // left) or their outstanding I/O did.
   void HoldIo(QorDomainStats* stats);
   // A datastore divides no CPU or memory: there is nothing to charge.
   int ChargeUpTo(int /*second*/) override { return 0; }

   int64_t _totalOverheadMB = 0; // written here as the destination of storage migrations
   int64_t _totalWriteMB = 0;    // written here by the datastore's own disks
   int64_t _totalIops = 0;       // sum of interval x IOPS at the 50th percentile
   int64_t _90percentileIops = 0;
   double _avgLatency = 0.0; // sum of interval x IOPS x latency at the 50th percentile
   double _90percentileLatency = 0.0;
   // The I/O that holds since the last update, at the 50th and the 90th
   // percentile: the outstanding reads and writes of the disks that lived
   // here then. Its IOPS and latency are the device model's of them.
   double _heldOioRead[2] = {0.0, 0.0};
   double _heldOioWrite[2] = {0.0, 0.0};
   double _fudgeFactor = 1.0;
   double _slope = 0.0; // device model: latency (ms) = outstanding I/Os x slope + intercept
   double _intercept = 0.0;
   bool _passComputedDeviceModel = false; // a scripted event set the reported model
   double _computedSlope = 0.0;
   double _computedIntercept = 0.0;
   SimTulkMap _hostTulks;
   // Disks removed since the last refresh: they left at the pass's time,
   // before the load changes due since the refresh before were made, so
   // their I/O, at its last draw, counts here up to the next refresh.
   std::vector<Brakvel::Ref<QorSimVmDisk>> _leftTulks;
   // Percent of the committed data kept after dedupe.
   std::unique_ptr<QorSimDist> _dedupeModel;
   // False from the datastores file until the disks file has put its disks
   // here: the refresh between keeps the state the file wrote, so that a
   // datastore going down or entering standby is not taken out of the
   // cluster for holding no disk yet.
   bool _disksRead = true;

protected:
   void FinalDecRef() const override { delete this; }

private:
   // The device model at one percentile: the latency (ms) of the outstanding
   // reads and writes, and the unscaled read and write IOPS at it (none
   // when the latency is not positive).
   struct IoModel {
      double latency = 0.0;
      int64_t reads = 0;
      int64_t writes = 0;
   };
   IoModel ModelIo(double reads, double writes) const;
   // The sums over the disks here of their outstanding reads and writes, at
   // each percentile.
   void SumOutstandingIo(QorDomainStats* stats, double reads[], double writes[]) const;
   // Adds to such sums those of the disks that left since the last refresh,
   // after the disks here (the order the sums have always been made in).
   void AddLeftOutstandingIo(QorDomainStats* stats, double reads[], double writes[]) const;
   // What holds from now on: the 50th and the 90th percentile of the sums.
   void Hold(const double reads[], const double writes[]);
};

// Datastores by name.
typedef std::map<std::string, Brakvel::Ref<QorSimDataStore>> SimDataStoreMap;

// The model's datastore side of a simulated datastore, for the references
// that take a datastore.
inline Brakvel::Ref<QorDatastore> AsDatastoreRef(QorSimDataStore* ds)
{
   return Brakvel::Ref<QorDatastore>(static_cast<QorDatastore*>(ds));
}
