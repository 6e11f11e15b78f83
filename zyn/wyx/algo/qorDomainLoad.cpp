// The reader of the configuration section of a dump: rebuilds hosts, VMs,
// pools, datastores, pending recommendations and host sets, links the pool
// tree and the disk backing chains, and picks the objects with statistics.

#include "qorDomainConfig.h"

#include "qorDatastore.h"
#include "qorDisk.h"
#include "qorDumpIO.h"
#include "qorGroup.h"
#include "qorHost.h"
#include "qorLog.h"
#include "qorRecommendation.h"
#include "qorVm.h"

#include <cerrno>
#include <map>

namespace {

// Ids of a "label\t<count>\t<id>\t...\n" record.
void ReadIdList(FILE* file, const char* header, std::set<QorId>& ids)
{
   const size_t n = QorDumpReadCount(file, header);
   for (size_t i = 0; i < n; i++) {
      QorId id = QOR_INVALID_ID;
      QorDumpRead(file, "%lu\t", &id);
      ids.insert(id);
   }
   QorDumpRead(file, "\n");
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
   parent->AddChild(node);
}

void QorDomainConfig::AttachAllDiskBackings()
{
   // Each disk is attached once: on its own datastore when that one lists
   // the VM, else on the first datastore (in id order) that lists it. A
   // second attachment would turn the already turned chain back.
   std::map<QorDisk*, QorDatastore*> target;
   for (const auto& ds : _datastores) {
      for (const QorId vmId : ds->_vmIds) {
         const Brakvel::Ref<QorVm> vm = FindVmWithId(vmId);
         if (!vm) {
            continue;
         }
         for (const auto& disk : vm->_disks) {
            if (!disk->_backing) {
               continue;
            }
            auto it = target.find(disk.GetPtr());
            if (it == target.end()) {
               target.emplace(disk.GetPtr(), ds.GetPtr());
            } else if (disk->_datastoreId == ds->GetId() && it->second->GetId() != disk->_datastoreId) {
               it->second = ds.GetPtr();
            }
         }
      }
   }
   for (const auto& ds : _datastores) {
      for (const QorId vmId : ds->_vmIds) {
         const Brakvel::Ref<QorVm> vm = FindVmWithId(vmId);
         if (!vm) {
            continue;
         }
         for (const auto& disk : vm->_disks) {
            auto it = target.find(disk.GetPtr());
            if (it != target.end() && it->second == ds.GetPtr()) {
               ds->AttachDiskBackings(disk.GetPtr());
               target.erase(it);
            }
         }
      }
   }
}

void QorDomainConfig::Load(FILE* file)
{
   try {
      QorId rootId = QOR_INVALID_ID;
      QorDumpRead(file, "QorDomainConfig\t%d\t%d\t%lu\t%lu\n", &_zabrixRate, &_hostPowerActionRate, &rootId,
                  &_timeStamp);

      size_t n = QorDumpReadCount(file, "QorDomainConfig::_hosts\t%d\n");
      for (size_t i = 0; i < n; i++) {
         Brakvel::Ref<QorHost> host = Brakvel::MakeRef<QorHost>();
         host->Load(file);
         AddNewObject(host);
      }

      n = QorDumpReadCount(file, "QorDomainConfig::_vms\t%d\n");
      for (size_t i = 0; i < n; i++) {
         Brakvel::Ref<QorVm> vm = Brakvel::MakeRef<QorVm>();
         vm->Load(file);
         if (AddNewObject(vm) && vm->_vmState == QOR_VM_SPARE) {
            _spareVms.push_back(vm);
         }
      }

      n = QorDumpReadCount(file, "QorDomainConfig::_groups\t%d\n");
      for (size_t i = 0; i < n; i++) {
         Brakvel::Ref<QorGroup> pool = Brakvel::MakeRef<QorGroup>(nullptr, std::string(), QOR_INVALID_ID);
         pool->Load(file);
         AddNewObject(pool);
      }

      std::set<QorId> hostIds;
      std::set<QorId> vmIds;
      ReadIdList(file, "QorDomainConfig::_hostsWithStats\t%d\t", hostIds);
      ReadIdList(file, "QorDomainConfig::_vmsWithStats\t%d\t", vmIds);

      n = QorDumpReadCount(file, "QorDomainConfig::_datastores\t%d\n");
      for (size_t i = 0; i < n; i++) {
         Brakvel::Ref<QorDatastore> ds = Brakvel::MakeRef<QorDatastore>();
         ds->Load(file);
         AddNewObject(ds);
      }

      n = QorDumpReadCount(file, "QorDomainConfig::_storageProfiles\t%d\n");
      for (size_t i = 0; i < n; i++) {
         QorDumpRead(file, "QorDomainConfig::profile\t");
         _storageProfiles.insert(QorDumpReadToken(file, "QorDomainConfig::profile"));
      }

      // The pending recommendations are linked by the positions their records
      // carry, as the writer numbered them, so that they write back the same.
      n = QorDumpReadCount(file, "QorDomainConfig::PendingActions\t%zu\n");
      std::list<Brakvel::Ref<QorRecommendation>> pending;
      std::vector<QorRecommendation*> byPos;
      for (size_t i = 0; i < n; i++) {
         Brakvel::Ref<QorRecommendation> rec = Brakvel::MakeRef<QorRecommendation>();
         rec->Load(file);
         pending.push_back(rec);
         byPos.push_back(rec.GetPtr());
      }
      for (size_t i = 0; i < byPos.size(); i++) {
         for (const int pos : byPos[i]->_prereqPos) {
            if (pos >= 0 && static_cast<size_t>(pos) < byPos.size() && static_cast<size_t>(pos) != i) {
               byPos[i]->AddPrerequisite(byPos[pos]);
            }
         }
      }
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
         const size_t parents = QorDumpReadCount(file, "QorDomainConfig::NumOfParents\t%d\n");
         std::vector<Brakvel::Ref<QorVm>> vms;
         for (size_t p = 0; p < parents; p++) {
            Brakvel::Ref<QorVm> vm = Brakvel::MakeRef<QorVm>();
            vm->Load(file);
            vms.push_back(vm);
         }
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
