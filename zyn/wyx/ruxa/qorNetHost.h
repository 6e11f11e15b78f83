// A host's physical NICs with their capacities, and the placement of the
// reserving vNICs of the VMs on the host onto those pNICs. Part of the
// host's dump record.
#pragma once

#include "wyx/ruxa/qorNetVm.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

enum PlacementOperation {
   PLACEMENT_ADD = 0,
   PLACEMENT_REMOVE = 1,
};

class QorNetHost : public Brakvel::ObjectImpl {
public:
   using PnicCapacityMap = std::map<std::string, int64_t>;     // pNIC device name -> Mbps
   using VnicToPnicMap = std::map<std::string, std::string>;   // vNIC identifier -> pNIC device name
   using UplinkToPnicMap = std::map<std::string, std::string>; // uplink name -> pNIC device name
   using PnicList = std::vector<std::string>;

   QorNetHost() = default;
   QorNetHost(std::string id, PnicCapacityMap pnicCapacityMap, VnicToPnicMap initialVnicToPnicMap)
      : _id(std::move(id)), _pnicCapacityMap(std::move(pnicCapacityMap)),
        _initialVnicToPnicMap(std::move(initialVnicToPnicMap))
   {
   }
   // Copies every member, the placed VMs and the violation flag included.
   QorNetHost(const QorNetHost&) = default;
   QorNetHost& operator=(const QorNetHost&) = default;

   // Fills the vNICs' pNIC lists from their uplink teams (DVS) or from the
   // network's pNICs (TRZ, when that switch is on).
   void TranslateAndUpdate(QorNetVm& netVm) const;
   void ConvertUplinkTeamingToDeviceNames(QorVnic& vnic, bool convert) const;
   void PopulateTrzPnicResources(QorVnic& vnic) const;

   void UpdatePnicUsedCapacity(const std::string& pnic, int64_t reservation, PlacementOperation op);

   // Whether a placement the host reported can be kept.
   bool VerifyPlacementOnPnic(const std::string& pnic, const QorVnic& vnic, const PnicCapacityMap& usedCapacity) const;
   // The roomiest allowed pNIC. `pnic` is set whenever a candidate exists,
   // even when the vNIC does not fit on it (answer false).
   bool PlaceVnic(const QorVnic& vnic, const PnicCapacityMap& usedCapacity, std::string& pnic) const;
   // Whether every vNIC of the VM fits, booking into the scratch map only.
   bool CheckVm(QorNetVm& netVm, PnicCapacityMap& scratchUsed) const;
   // Places the VM's vNICs; a vNIC that does not fit still occupies the
   // roomiest pNIC and marks host and VM as violating.
   void AddVm(const Brakvel::Ref<QorNetVm>& netVm);
   void RemoveVm(const Brakvel::Ref<QorNetVm>& netVm);

   // The three maps, then the uplink maps per switch and the pNIC lists per
   // network. The id, flag, VMs, switch pNICs and used capacities are not
   // written.
   void Dump(FILE* file) const;
   void Load(FILE* file);

   std::string _id; // the host's name
   bool _reservationViolated = false;
   std::vector<Brakvel::Ref<QorNetVm>> _netVms;
   PnicCapacityMap _pnicCapacityMap;
   VnicToPnicMap _initialVnicToPnicMap; // placements reported by the host, tried first
   VnicToPnicMap _vnicToPnicMap;        // current placements
   std::map<std::string, UplinkToPnicMap> _uplinkNameToPnicMap; // per switch id
   std::map<std::string, PnicList> _trzNetworkPnicsMap;         // per network id
   std::map<std::string, PnicList> _switchPnicsMap;             // per switch id
   PnicCapacityMap _pnicUsedCapacityMap;                        // reserved Mbps in use

private:
   // The pNIC a vNIC goes to: the reported placement when it holds,
   // otherwise PlaceVnic. Answers whether it fits; `pnic` is empty when no
   // pNIC could be chosen at all.
   bool ChoosePnic(const QorVnic& vnic, const PnicCapacityMap& used, std::string& pnic) const;
};
