// The reader of the configuration section of a dump: rebuilds hosts, VMs,
// pools, datastores, pending recommendations and host sets, links the pool
// tree and the disk backing chains, and picks the objects with statistics.

#include "wyx/algo/qorDomainConfig.h"

#include "wyx/algo/qorDatastore.h"
#include "wyx/algo/qorDisk.h"
#include "wyx/algo/base/qorDumpIO.h"
#include "wyx/algo/qorGraphNode.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorIdLine.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/qorRecommendation.h"
#include "wyx/algo/qorVm.h"

#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <string>

namespace {

// An object with its defaults, for its reader to fill.
template <class T>
Brakvel::Ref<T> NewForReader()
{
   return Brakvel::MakeRef<T>();
}

template <>
Brakvel::Ref<QorGroup> NewForReader<QorGroup>()
{
   return Brakvel::MakeRef<QorGroup>(nullptr, std::string(), QOR_INVALID_ID);
}

// A counted collection of objects of one class: the header with the count,
// then that many objects, each made with its defaults, read with its own
// reader and handed to `take`, which answers whether it took the object.
// An object it cannot take (the configuration already holds its id) refuses
// the dump at the start of its record: left out, the dump would read as
// fewer objects than it counts and replay a cluster it never had.
template <class T, class Take>
void ReadObjects(FILE* file, const char* header, Take take)
{
   const size_t n = QorDumpReadCount(file, header);
   for (size_t i = 0; i < n; i++) {
      const long start = ftell(file);
      const Brakvel::Ref<T> object = NewForReader<T>();
      object->Load(file);
      if (!take(object)) {
         if (start >= 0) {
            fseek(file, start, SEEK_SET);
         }
         throw QorException::AtFile(file, header,
                                    "record " + std::to_string(i + 1) + " of " + std::to_string(n) + " has the id " +
                                       std::to_string(object->GetId()) + ", which an earlier record holds");
      }
   }
}

// Turns back the chains of the VM's disks that are not in `attached`: a
// reader leaves every chain root first.
void FixupUnattachedChains(const QorVm& vm, const std::set<const QorDisk*>& attached)
{
   for (const auto& disk : vm._disks) {
      if (disk->_backing && attached.count(disk.GetPtr()) == 0) {
         disk->FixupBackingChains();
      }
   }
}

} // namespace

void QorDomainConfig::ConnectChildParent(QorNode* node)
{
   if (node->_parentId == QOR_INVALID_ID) {
      node->SetParent(nullptr);
      return;
   }
   const Brakvel::Ref<QorGroup> parent = FindGroupWithId(node->_parentId);
   if (!parent) {
      QOR_LOG(qorLogVar, QorLevel::error, "ConnectChildParent: parent %1 of node %2 not found", node->_parentId,
              node->GetId());
      throw QorException("ConnectChildParent: parent " + std::to_string(node->_parentId) + " of node " +
                         std::to_string(node->GetId()) + " not found");
   }
   // A parent that is the node itself or lies below it would make the node
   // its own ancestor: the pools would hold each other and never be
   // released, and every walk up the tree would loop.
   for (const QorGroup* ancestor = parent.GetPtr(); ancestor != nullptr; ancestor = ancestor->GetParent()) {
      if (ancestor == node) {
         QOR_LOG(qorLogVar, QorLevel::error, "ConnectChildParent: parent %1 of node %2 is the node or lies below it",
                 node->_parentId, node->GetId());
         throw QorException("ConnectChildParent: parent " + std::to_string(node->_parentId) + " of node " +
                            std::to_string(node->GetId()) + " is the node itself or lies below it");
      }
   }
   parent->AddChild(Brakvel::Ref<QorNode>(node));
}

void QorDomainConfig::AttachAllDiskBackings()
{
   // Every disk with a backing of every VM that a datastore lists, datastores
   // in id order, VMs in ascending id, disks in order; ids that name no VM
   // are skipped.
   const auto forEachListedDisk = [this](const auto& visit) {
      for (const auto& ds : _datastores) {
         for (const QorId vmId : ds->_vmIds) {
            const Brakvel::Ref<QorVm> vm = FindVmWithId(vmId);
            if (!vm) {
               continue;
            }
            for (const auto& disk : vm->_disks) {
               if (disk->_backing) {
                  visit(ds.GetPtr(), disk.GetPtr());
               }
            }
         }
      }
   };
   // Each disk is attached once: on its own datastore when that one lists
   // the VM, else on the first datastore that lists it. A second attachment
   // would turn the already turned chain back.
   std::map<QorDisk*, QorDatastore*> target; // looked up only, never walked
   forEachListedDisk([&target](QorDatastore* ds, QorDisk* disk) {
      const auto it = target.find(disk);
      if (it == target.end()) {
         target.emplace(disk, ds);
      } else if (disk->_datastoreId == ds->GetId() && it->second->GetId() != disk->_datastoreId) {
         it->second = ds;
      }
   });
   std::set<const QorDisk*> attached; // membership only, never walked
   forEachListedDisk([&target, &attached](QorDatastore* ds, QorDisk* disk) {
      const auto it = target.find(disk);
      if (it != target.end() && it->second == ds) {
         ds->AttachDiskBackings(disk);
         attached.insert(disk);
         target.erase(it);
      }
   });
   // The disks of VMs that no datastore lists are read root first as well:
   // left so, the next dump would write their chains reversed.
   for (const auto& vm : _vms) {
      FixupUnattachedChains(*vm, attached);
   }
}

void QorDomainConfig::Load(FILE* file)
{
   try {
      QorId rootId = QOR_INVALID_ID;
      // Both rates are star ratings of 1 to 5: anything else would reach
      // the rating arithmetic (rate - 1) and the goodness-threshold table.
      // The time stamp only names the dump files of later calls.
      QorDumpReadFields(file,
                        {{"QorDomainConfig migration rate", 1, 5}, {"QorDomainConfig host power action rate", 1, 5},
                         QorDumpAny("QorDomainConfig root pool id"), QorDumpAny("QorDomainConfig time stamp")},
                        "QorDomainConfig\t%d\t%d\t%lu\t%lu\n", &_zabrixRate, &_hostPowerActionRate, &rootId,
                        &_timeStamp);

      const auto enter = [this](const Brakvel::Ref<QorObject>& object) { return AddNewObject(object); };
      ReadObjects<QorHost>(file, "QorDomainConfig::_hosts\t%d\n", enter);
      ReadObjects<QorVm>(file, "QorDomainConfig::_vms\t%d\n", [this](const Brakvel::Ref<QorVm>& vm) {
         if (!AddNewObject(vm)) {
            return false;
         }
         if (vm->_vmState == QOR_VM_SPARE) {
            _spareVms.push_back(vm);
         }
         return true;
      });
      ReadObjects<QorGroup>(file, "QorDomainConfig::_groups\t%d\n", enter);

      std::set<QorId> hostIds;
      std::set<QorId> vmIds;
      QorLoadIdLine(file, "QorDomainConfig::_hostsWithStats\t%d\t", hostIds);
      QorLoadIdLine(file, "QorDomainConfig::_vmsWithStats\t%d\t", vmIds);

      ReadObjects<QorDatastore>(file, "QorDomainConfig::_datastores\t%d\n", enter);

      size_t n = QorDumpReadCount(file, "QorDomainConfig::_storageProfiles\t%d\n");
      for (size_t i = 0; i < n; i++) {
         QorDumpRead(file, "QorDomainConfig::profile\t");
         _storageProfiles.insert(QorDumpReadToken(file, "QorDomainConfig::profile"));
      }

      // The pending recommendations are linked by the positions their records
      // carry, as the writer numbered them: the writer numbers a list afresh
      // from its links, so unlinked recommendations would lose their
      // prerequisites in the next dump.
      std::list<Brakvel::Ref<QorRecommendation>> pending;
      std::vector<QorRecommendation*> byPos;
      ReadObjects<QorRecommendation>(file, "QorDomainConfig::PendingActions\t%zu\n",
                                     [&](const Brakvel::Ref<QorRecommendation>& rec) {
                                        pending.push_back(rec);
                                        byPos.push_back(rec.GetPtr());
                                        return true;
                                     });
      LinkByPositions(byPos, file);
      _pendingActions.swap(pending);

      _resourceRoot = FindGroupWithId(rootId);
      for (const auto& vm : _vms) {
         ConnectChildParent(vm.GetPtr());
      }
      for (const auto& pool : _groups) {
         if (pool != _resourceRoot) {
            ConnectChildParent(pool.GetPtr());
         }
      }
      AttachAllDiskBackings();
      PickEntitiesWithStats(vmIds, hostIds);

      n = QorDumpReadCount(file, "QorDomainConfig::_kasloParent2HostIds\t%d\n");
      for (size_t i = 0; i < n; i++) {
         QorDumpRead(file, "QorDomainConfig::ForkParent\t");
         const std::string name = QorDumpReadToken(file, "QorDomainConfig::ForkParent");
         QorHostSet hosts;
         hosts.Load(file);
         _kasloParent2HostIds[name] = hosts;
      }

      n = QorDumpReadCount(file, "QorDomainConfig::_kasloChild2Parents\t%d\n");
      for (size_t i = 0; i < n; i++) {
         QorDumpRead(file, "QorDomainConfig::ForkChild\t");
         const std::string name = QorDumpReadToken(file, "QorDomainConfig::ForkChild");
         // The parents are read but not entered into the configuration; no
         // datastore takes their disks, whose chains are turned back here.
         std::vector<Brakvel::Ref<QorVm>> vms;
         ReadObjects<QorVm>(file, "QorDomainConfig::NumOfParents\t%d\n", [&vms](const Brakvel::Ref<QorVm>& vm) {
            FixupUnattachedChains(*vm, {});
            vms.push_back(vm);
            return true;
         });
         _kasloChild2Parents[name] = std::move(vms);
      }

      _inQuarantine.Load(file, "QorDomainConfig::_inQuarantine");
      _enteringQuarantine.Load(file, "QorDomainConfig::_enteringQuarantine");
      _exitingQuarantine.Load(file, "QorDomainConfig::_exitingQuarantine");
      _enteringMaintenanceMode.Load(file, "QorDomainConfig::_enteringMaintenanceMode");
      _allQuarantinedExceptMaint.Load(file, "QorDomainConfig::_allQuarantinedExceptMaint");

      _isInfraUpdateHaEnabled = QorDumpReadBool(file, "QorDomainConfig::_isInfraUpdateHaEnabled\t%d\n");
      _isInfraUpdateHaAuto = QorDumpReadBool(file, "QorDomainConfig::_isInfraUpdateHaAuto\t%d\n");
      _proactiveWyxEnabled = QorDumpReadBool(file, "QorDomainConfig::_proactiveWyxEnabled\t%d\n");
   } catch (const QorException&) {
      const int error = errno;
      QOR_LOG(qorLogVar, QorLevel::error, "QorDomainConfig::Load: errno %1, offset in dump %2", error,
              static_cast<int64_t>(ftell(file)));
      throw;
   }
}
