// The simulated management server: the virtual clock, the simulated hosts
// and VMs read from the simulator's input files, live migrations that end
// through the event queue, host power transitions, and the server's side of
// each executed action.
#pragma once

#include "wyx/algo/sim/dummyZynd.h"
#include "wyx/algo/sim/qorSimEventQueue.h"
#include "wyx/algo/sim/qorSimHost.h"
#include "wyx/algo/sim/qorSimVm.h"
#include "wyx/algo/sim/simInputScanner.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class QorSimZynd : public QorZYNDummyImpl {
public:
   QorSimZynd(const std::string& hostname, const std::string& resourcefile, const std::string& optfile,
              const std::string& rulesfile, int numRounds, int migrationThreshold);
   ~QorSimZynd() override;

   // The virtual clock: _elapsedSeconds in microseconds.
   QorTime GetCurrentTime() override;
   void Sleep(int intervalSec) override;
   int GetSimulatedTime() const override { return _simulatedTime; }
   // "simhosts.txt", the base files, then "simvms.txt" and "simnets.txt".
   void Init() override;
   Brakvel::Ref<QorDirectHost> NewHostInstance(const std::string& hostname) override;
   void SetRootCapacity() override;
   void PowerOnImmediately(QorId hostId) override;
   bool DoPower(QorId dstHostId, bool on) override;
   bool DoAllocChange(QorVm* vm, const QorAlloc& newAlloc) override;
   bool DoMigrate(QorId vmId, QorId destId, const Brakvel::Ref<QorActionBase>& action, const QorRecList& recList,
                  int timeLimit) override;
   bool DoLaunch(QorDirectHost* host, QorVm* vm) override;
   // Waits on the migration off the host that ends first; the placement is
   // tried again when that migration ends, or is handed on when it is cut
   // off (HandOnWaitingPlacements).
   bool WaitForMoveOff(QorId hostId, const Brakvel::Ref<QorActionBase>& placement,
                       const QorRecList& recList) override;
   // Removes the VM from the cluster; a migration of the VM ends with it.
   bool RemVmEventHandler(const std::string& name) override;
   // A host that stops being connected (hostcrash) runs nothing from then
   // on: its VMs stop (powered off) with it, a VM migrating onto it stays
   // on its source and runs on there.
   void HostStateEventHandler(DummyQorHostStateEvent& event) override;
   void GetPendingActions(QorRecList& pending) override;
   // Applies every event of the queue that is due at the current time.
   void UpdateHostsData(QorZYNDummyImpl* spiInst) override;

   virtual void LogVmResults();
   virtual void DoDownTime(const Brakvel::Ref<EventQueueObject>& event);
   virtual void DoMigrateEnd(const Brakvel::Ref<EventQueueObject>& event);
   virtual void ParseHostsFile(const std::string& filename);
   virtual void ParseDisksFile(const std::string& /*filename*/) {}
   // Storage simulation: connects a host of the simulated hosts file to the
   // datastores of its datastore set.
   virtual void ConnectHostDatastores(QorSimHost* /*host*/, const std::string& /*dsSetName*/) {}
   void ParseVmsFile(const std::string& filename);
   // Tells of every VM of the pool tree that the simulated VMs file left
   // without a line (and so without a simulation).
   void ReportVmsNotSimulated(const std::string& filename);
   // Tells of every simulated host that the hosts file does not list: it is
   // simulated but never in the cluster.
   void ReportHostsNotListed(const std::string& filename);
   // Tells of, and drops, the placements of the rules file that would do
   // nothing: a pass that no pass of the run has (0 when the passes are
   // numbered from 1, any other when every pass is 0), and (outside
   // storage simulation, where a placement names a VM) a VM that is not a
   // simulated VM or that starts on a host instead of "delayplace". One of a
   // pass after the run's last is told and kept.
   void DropPlacementsThatDoNothing();
   // The same for the scripted events: one of a pass no pass of the run has
   // is told and dropped, one after the run's last pass told and kept.
   void DropEventsThatNeverRun();
   // A state change of a VM that has no host yet (it waits for its
   // placement), and one that would start a VM on a host that runs nothing
   // (in standby, entering it, going down or not connected), are told and
   // left out; otherwise the VM's host is charged up to now and the base's
   // handler changes the state.
   void VmStateEventHandler(DummyQorVmStateEvent& event) override;
   // Applies the events due up to now (as the refresh does), before a
   // scripted event takes a VM off its host or stops it: the load changes
   // and migrations since the last pass come first, and the host is then
   // charged up to now with the VM as it was.
   void ApplyDueEvents();
   // Ends the VM's live migration now, short of its end, and answers its
   // event (null when the VM migrates not): both hosts are charged the
   // migration up to now and no longer, and the destination holds nothing
   // more for it. The VM stays on its source; the migration's action is
   // left pending (not done) until DropStoppedMoves takes it up.
   Brakvel::Ref<EventQueueObject> StopMigration(QorSimVm* simVm);
   // A migration that leaves the queue without completing hands on the
   // placements that waited for it; RetryHandedOnPlacements tries them
   // again once whatever ended the migration has changed the cluster (the
   // host may admit them now; if not they wait for another migration off
   // the host or are refused with a fault, or are dropped as a placement
   // that waited is).
   void HandOnWaitingPlacements(const EventQueueObject& event);
   void RetryHandedOnPlacements();
   // A migration stopped short of its end (its VM removed, or a host of it
   // crashed) is a move that did not do its job: once whatever stopped it
   // has changed the cluster, it is taken up as a move that waited is, and
   // so dropped and told (DropsWaitedAction), and the recommendations of its
   // list that hold it or wait for it are continued, so that what waits for
   // it is dropped and told in turn at once, not left waiting for a
   // migration that will never end.
   void DropStoppedMoves();
   // A VM whose placement waits for a migration is removed: the placement
   // is dropped and told, and the VM leaves its pool. False when no
   // placement of the VM waits.
   bool RemoveWaitingVm(const std::string& name);
   void ParseNetIOFile(const std::string& filename);

   QorSimHost* FindSimHost(QorId hostId) const;
   QorSimHost* FindSimHost(const std::string& name) const;
   QorSimVm* FindSimVm(const std::string& name) const;
   // The distribution of an input line's three fields from `first` (type
   // word and two numbers) over the series at seriesPath, with its first
   // 1000 values drawn; normal draws are at least 0 (1 for a period) and at
   // most periodMax when given. The numbers given in place of a series are
   // held to the range that series may hold (QorSimSeriesRange): a
   // constant's value, a uniform's ends and a normal's mean must lie within
   // it, and normal draws are cut to its top. Null for an unknown type word
   // ("invalid <what> type" logged for the line, `refusal` left empty) and
   // for a number outside the range (`refusal` says which).
   static QorSimDistPtr MakeInputDist(const std::vector<QorSimField>& fields, size_t first, bool period,
                                      Brakvel::Optional<int> periodMax, const std::string& seriesPath,
                                      const char* what, int lineNum, std::string& refusal);

   std::map<std::string, Brakvel::Ref<QorSimHost>> _simHosts;
   std::map<std::string, std::unique_ptr<QorSimVm>> _simVms;
   int _elapsedSeconds = 0;
   int _numRounds;
   int _simulatedTime = 0;

private:
   // Placements handed on by migrations cut off, with the recommendation
   // that holds each (none when not found), waiting for their retry.
   std::vector<std::pair<Brakvel::Ref<QorActionBase>, QorRecList>> _placementsHandedOn;
   // The moves stopped short of their end, with their lists, for
   // DropStoppedMoves.
   std::vector<std::pair<Brakvel::Ref<QorActionBase>, QorRecList>> _movesStopped;
   // What a live migration's end and its stop both do: the VM's down time
   // ends with its load drawn at the speed of the host it runs on from now
   // on, and the two hosts count the migration no more (the destination no
   // longer holds its memory).
   void ReleaseLiveMigration(const EventQueueObject& event, const QorSimHost* runsOn);
   // The model VM, its migration over, runs (powered on) with no destination.
   static void SettleMigratedVm(QorVm* vm);
};
