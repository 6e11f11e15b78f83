// Placement of reserving vNICs on a host's pNICs, and the net host record.

#include "wyx/ruxa/qorNetHost.h"

#include "featureStateSwitch/featureState.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/ruxa/qorNetRecords.h"

#include <algorithm>

// Decides which pNIC each vNIC's reservation is charged to and keeps the reserved Mbps per pNIC.
// CheckVm and AddVm both run the translation here first, because placement reads the pNIC lists it
// fills, and then ask ChoosePnic about each vNIC in list order. CheckVm books into the caller's
// map, while AddVm books into the host's own maps and RemoveVm takes those bookings back. Dump and
// Load carry the configured maps and the placements, but not the used capacities.
void QorNetHost::TranslateAndUpdate(QorNetVm& netVm) const
{
   for (const Brakvel::Ref<QorVnic>& vnic : netVm._vnics) {
      if (vnic->_backingSwitchType == DVS) {
         ConvertUplinkTeamingToDeviceNames(*vnic, netVm._uplinkNameConversion);
      } else if (vnic->_backingSwitchType == TRZ && FeatureState_IsOn(FeatureList.TRZ_VSWITCH_WYX)) {
         // With the feature off, the vNIC's list stays as it was; if it is empty, PlaceVnic may
         // pick from all pNICs of the host.
         PopulateTrzPnicResources(*vnic);
      }
   }
}

void QorNetHost::ConvertUplinkTeamingToDeviceNames(QorVnic& vnic, bool convert) const
{
   const std::vector<std::string>& team = vnic._resource._uplinkTeam;
   // Without conversion the team already holds pNIC device names, so it is copied unchanged.
   if (!convert) {
      vnic._pnicResources = team;
      return;
   }
   // Cleared before the lookup, so an unknown switch yields an empty list instead of names left
   // from an earlier translation.
   vnic._pnicResources.clear();
   auto sw = _uplinkNameToPnicMap.find(vnic._switchId);
   if (sw == _uplinkNameToPnicMap.end()) {
      return;
   }
   for (const std::string& uplink : team) {
      auto it = sw->second.find(uplink);
      // An uplink without a mapping is dropped and the others are kept. With uplink1 mapped to
      // vmnic0 and uplink2 unmapped, the list is just vmnic0.
      if (it != sw->second.end()) {
         vnic._pnicResources.push_back(it->second);
      }
   }
}

void QorNetHost::PopulateTrzPnicResources(QorVnic& vnic) const
{
   auto it = _trzNetworkPnicsMap.find(vnic._resource._networkId);
   // Unlike the uplink conversion, an unknown network leaves the existing list untouched.
   if (it != _trzNetworkPnicsMap.end()) {
      vnic._pnicResources = it->second;
   }
}

void QorNetHost::UpdatePnicUsedCapacity(const std::string& pnic, int64_t reservation, PlacementOperation op)
{
   // The first booking on a pNIC creates its entry at zero. The entry stays after its bookings are
   // removed, and VerifyPlacementOnPnic distinguishes an entry of zero from a missing one.
   int64_t& used = _pnicUsedCapacityMap[pnic];
   used += op == PLACEMENT_ADD ? reservation : -reservation;
}

bool QorNetHost::VerifyPlacementOnPnic(const std::string& pnic, const QorVnic& vnic,
                                       const PnicCapacityMap& usedCapacity) const
{
   auto cap = _pnicCapacityMap.find(pnic);
   if (cap == _pnicCapacityMap.end()) {
      QOR_LOG(qorLogVar, QorLevel::warning, "pNIC %1 on host %2 has no capacity. Ignore pNIC for vNIC %3 placement",
              pnic, _id, vnic._vnicIdentifier);
      return false;
   }
   const int64_t reservation = vnic.GetReservation();
   // Tests the reservation alone against the whole capacity; the last branch below relies on this,
   // as it does no arithmetic of its own.
   if (cap->second < reservation) {
      QOR_LOG(qorLogVar, QorLevel::warning, "vNIC %1 reservation %2 exceeds pnic capacity %3", vnic._vnicIdentifier,
              reservation, cap->second);
      return false;
   }
   auto used = usedCapacity.find(pnic);
   // An exact fit passes: with capacity 10000 and 7000 used, a reservation of 3000 holds and 3001
   // does not.
   if (used != usedCapacity.end()) {
      // The host reported this placement: the uplink team is not checked.
      return cap->second >= reservation + used->second;
   }
   // Nothing is booked on this pNIC yet, so only the vNIC's list remains to be checked. An empty
   // list fails here, and ChoosePnic then falls back to PlaceVnic.
   const std::vector<std::string>& allowed = vnic._pnicResources;
   if (std::find(allowed.begin(), allowed.end(), pnic) != allowed.end()) {
      return true;
   }
   QOR_LOG(qorLogVar, QorLevel::warning, "vNIC %1 uplink policy has no pNICs", vnic._vnicIdentifier);
   return false;
}

bool QorNetHost::PlaceVnic(const QorVnic& vnic, const PnicCapacityMap& usedCapacity, std::string& pnic) const
{
   const std::vector<std::string>& allowed = vnic._pnicResources;
   // Null means no candidate so far. A bestUnused of zero could not signal that, since an
   // overbooked pNIC has negative unused capacity and must still be selectable.
   const PnicCapacityMap::value_type* best = nullptr;
   int64_t bestUnused = 0;
   for (const PnicCapacityMap::value_type& entry : _pnicCapacityMap) {
      // An empty list means no restriction here.
      if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), entry.first) == allowed.end()) {
         continue;
      }
      auto used = usedCapacity.find(entry.first);
      const int64_t unused = entry.second - (used == usedCapacity.end() ? 0 : used->second);
      // Strictly larger wins, so a tie keeps the first pNIC in name order.
      if (best == nullptr || unused > bestUnused) {
         best = &entry;
         bestUnused = unused;
      }
   }
   if (best == nullptr) {
      QOR_LOG(qorLogVar, QorLevel::verbose, "QorNetHost::PlacementAlgo: no candidate pnics");
      return false;
   }
   // Set before the fit test because AddVm charges this pNIC even when the answer is false.
   pnic = best->first;
   auto used = usedCapacity.find(pnic);
   const int64_t usedMbps = used == usedCapacity.end() ? 0 : used->second;
   // Testing the roomiest pNIC is enough: if the reservation does not fit there, it fits on no
   // other candidate. With 4000 and 5000 Mbps unused, the second is named, and a reservation of
   // 6000 returns false.
   if (best->second < vnic.GetReservation() + usedMbps) {
      QOR_LOG(qorLogVar, QorLevel::verbose, "QorNetHost::PlacementAlgo: no pnic has enough capacity");
      return false;
   }
   return true;
}

bool QorNetHost::ChoosePnic(const QorVnic& vnic, const PnicCapacityMap& used, std::string& pnic) const
{
   // Callers reuse one string for all vNICs of a VM. Without this, a vNIC with no candidate would
   // keep the previous vNIC's pNIC and AddVm would charge it there.
   pnic.clear();
   // A vNIC without a reported placement goes straight to PlaceVnic: there
   // is no pNIC to verify.
   auto reported = _initialVnicToPnicMap.find(vnic._vnicIdentifier);
   if (reported != _initialVnicToPnicMap.end() && VerifyPlacementOnPnic(reported->second, vnic, used)) {
      pnic = reported->second;
      return true;
   }
   return PlaceVnic(vnic, used, pnic);
}

// Stops at the first vNIC that does not fit. The host is not changed, but the VM's pNIC lists are
// refilled, and bookings made before a failure stay in scratchUsed.
bool QorNetHost::CheckVm(QorNetVm& netVm, PnicCapacityMap& scratchUsed) const
{
   TranslateAndUpdate(netVm);
   std::string pnic;
   for (const Brakvel::Ref<QorVnic>& vnic : netVm._vnics) {
      if (!ChoosePnic(*vnic, scratchUsed, pnic)) {
         QOR_LOG(qorLogVar, QorLevel::verbose,
                 "QorNetHost::CheckVm Unable to place Vm due to insufficient host networking capacity.vnic: %1",
                 vnic->_vnicIdentifier);
         return false;
      }
      // Booked at once so the VM's next vNIC sees it: two vNICs of 6000 do not both fit on a
      // single pNIC of 10000.
      scratchUsed[pnic] += vnic->GetReservation();
   }
   return true;
}

void QorNetHost::AddVm(const Brakvel::Ref<QorNetVm>& netVm)
{
   TranslateAndUpdate(*netVm);
   // The VM is recorded whether or not its vNICs fit.
   _netVms.push_back(netVm);
   std::string pnic;
   for (const Brakvel::Ref<QorVnic>& vnic : netVm->_vnics) {
      // Reads the live map, which the booking at the end of each pass updates for the next vNIC.
      if (!ChoosePnic(*vnic, _pnicUsedCapacityMap, pnic)) {
         QOR_LOG(qorLogVar, QorLevel::warning,
                 "vNIC %1 is violating network reservation on host %2. uuid=%3 reservation=%4",
                 vnic->_vnicIdentifier, _id, vnic->_switchId, vnic->GetReservation());
         _reservationViolated = true;
         netVm->_reservationViolated = true;
      }
      // A vNIC that does not fit still occupies the roomiest pNIC.
      if (!pnic.empty()) {
         _vnicToPnicMap[vnic->_vnicIdentifier] = pnic;
         UpdatePnicUsedCapacity(pnic, vnic->GetReservation(), PLACEMENT_ADD);
      }
   }
}

// Undoes AddVm's bookings, then checks whether the host's violation can be lifted. The amount
// given back is the vNIC's current reservation, so it must equal what AddVm charged.
void QorNetHost::RemoveVm(const Brakvel::Ref<QorNetVm>& netVm)
{
   netVm->_reservationViolated = false;
   for (const Brakvel::Ref<QorVnic>& vnic : netVm->_vnics) {
      if (vnic->GetReservation() == 0) {
         continue;
      }
      auto placed = _vnicToPnicMap.find(vnic->_vnicIdentifier);
      if (placed == _vnicToPnicMap.end()) {
         continue;
      }
      // Must come before the erase, which invalidates the iterator holding the pNIC name.
      UpdatePnicUsedCapacity(placed->second, vnic->GetReservation(), PLACEMENT_REMOVE);
      _vnicToPnicMap.erase(placed);
   }
   // The flags are lifted only when no pNIC is above its capacity, a pNIC without a capacity entry
   // counting as zero. At capacity 10000 with 12000 used, removing 3000 clears them, while
   // removing 1000 leaves 11000 and keeps them.
   if (_reservationViolated) {
      bool overloaded = false;
      for (const PnicCapacityMap::value_type& used : _pnicUsedCapacityMap) {
         auto cap = _pnicCapacityMap.find(used.first);
         if (used.second > (cap == _pnicCapacityMap.end() ? 0 : cap->second)) {
            overloaded = true;
            break;
         }
      }
      if (!overloaded) {
         _reservationViolated = false;
         for (const Brakvel::Ref<QorNetVm>& other : _netVms) {
            other->_reservationViolated = false;
         }
      }
   }
   auto it = std::find(_netVms.begin(), _netVms.end(), netVm);
   if (it != _netVms.end()) {
      _netVms.erase(it);
   }
}

// The order of the sections is the format: Load reads them back in this same sequence.
void QorNetHost::Dump(FILE* file) const
{
   QorNetRecords::DumpMap(file, _initialVnicToPnicMap);
   QorNetRecords::DumpMap(file, _vnicToPnicMap);
   QorNetRecords::DumpMap(file, _pnicCapacityMap);
   QorDumpWrite(file, "MultiMapSize:%zu\n", _uplinkNameToPnicMap.size());
   for (const auto& sw : _uplinkNameToPnicMap) {
      QorDumpWrite(file, "%s\n", QorDumpStr(sw.first));
      QorNetRecords::DumpMap(file, sw.second);
   }
   QorDumpWrite(file, "MultiMapSize:%zu\n", _trzNetworkPnicsMap.size());
   for (const auto& net : _trzNetworkPnicsMap) {
      QorDumpWrite(file, "%s\n", QorDumpStr(net.first));
      QorNetRecords::DumpVector(file, net.second);
   }
}

void QorNetHost::Load(FILE* file)
{
   QorNetRecords::LoadMap(file, _initialVnicToPnicMap);
   QorNetRecords::LoadMap(file, _vnicToPnicMap);
   // Mbps, as an int holds them: the placement sums many of them in 64 bits.
   QorNetRecords::LoadMap(file, _pnicCapacityMap, QorDumpNonNegative("QorNetHost pNIC capacity"));
   size_t count = QorDumpReadCount(file, "MultiMapSize:%zu");
   QorDumpReadLineEnd(file, "MultiMapSize:%zu\n");
   // LoadMap empties only the inner map it is given, so switches from an earlier state have to be
   // dropped here.
   _uplinkNameToPnicMap.clear();
   for (size_t i = 0; i < count; i++) {
      const std::string switchId = QorDumpReadLine(file, "QorNetHost switch id");
      // Indexing creates the switch's entry even when its map is empty. A repeated switch id keeps
      // only the last map read.
      QorNetRecords::LoadMap(file, _uplinkNameToPnicMap[switchId]);
   }
   count = QorDumpReadCount(file, "MultiMapSize:%zu");
   QorDumpReadLineEnd(file, "MultiMapSize:%zu\n");
   _trzNetworkPnicsMap.clear();
   for (size_t i = 0; i < count; i++) {
      const std::string networkId = QorDumpReadLine(file, "QorNetHost network id");
      QorNetRecords::LoadVector(file, _trzNetworkPnicsMap[networkId]);
   }
}
