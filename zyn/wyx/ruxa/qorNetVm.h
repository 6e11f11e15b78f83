// Bandwidth reservations of a VM's virtual NICs: the reservation and uplink
// team of one vNIC, the vNIC itself, and the VM's vNICs kept in descending
// order of reservation. Part of the VM's dump record.
#pragma once

#include "brakvel/object.h"
#include "wyx/algo/base/qorTypes.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// What a vNIC reserves, and through which uplinks it may leave the host.
class QorVnicResource {
public:
   QorVnicResource() = default;
   QorVnicResource(int64_t reservation, std::vector<std::string> uplinkTeam, std::string networkId)
      : _reservation(reservation), _uplinkTeam(std::move(uplinkTeam)), _networkId(std::move(networkId))
   {
   }
   QorVnicResource(const QorVnicResource&) = default;
   QorVnicResource& operator=(const QorVnicResource&) = default;
   // Two reservations are never compared.
   bool operator==(const QorVnicResource&) const = delete;

   // "QorVnicResource:%ld\t%s\n", "_uplinkTeam\n", then the team as a vector
   // record.
   void Dump(FILE* file) const;
   void Load(FILE* file);

   int64_t _reservation = 0;             // Mbps
   std::vector<std::string> _uplinkTeam; // uplink port names or pNIC device names
   std::string _networkId;
};

// One virtual NIC of a VM.
class QorVnic : public Brakvel::ObjectImpl {
public:
   QorVnic() = default;
   QorVnic(std::string identifier, QorVnicResource resource, std::string switchId, SwitchType type)
      : _vnicIdentifier(std::move(identifier)), _resource(std::move(resource)), _switchId(std::move(switchId)),
        _backingSwitchType(type)
   {
   }
   bool operator==(const QorVnic&) const = delete;

   int64_t GetReservation() const { return _resource._reservation; }

   // "QorVnic:%s\t%s\t%s\n" (identifier, "DVS" or "TRZ", switch id), then the
   // resource record.
   void Dump(FILE* file) const;
   void Load(FILE* file);

   std::string _vnicIdentifier;
   QorVnicResource _resource;
   std::string _switchId;                  // the switch the vNIC is on
   std::vector<std::string> _pnicResources; // pNIC device names it may use; filled by the host
   SwitchType _backingSwitchType = DVS;
};

// The vNICs of one VM.
class QorNetVm : public Brakvel::ObjectImpl {
public:
   QorNetVm() = default;
   explicit QorNetVm(std::string vmid, bool uplinkNameConversion = false)
      : _vmid(std::move(vmid)), _uplinkNameConversion(uplinkNameConversion)
   {
   }

   // Adds a vNIC named _vmid followed by the key in decimal. The vNICs stay
   // in descending order of reservation; equal reservations keep the order
   // in which they were added.
   void AddVnic(int vnicKey, int64_t reservationMbps, SwitchType type, const std::vector<std::string>& uplinkTeam,
                const std::string& switchId, const std::string& networkId);

   // Sum of the vNICs' reservations, each taken as a 32-bit int.
   int GetTotalReservationMbps() const;

   // "QorNetVm:%u\t%u\t%s\n", "_vnics\t%zu\n", then each vNIC.
   void Dump(FILE* file) const;
   void Load(FILE* file);

   std::string _vmid;
   std::vector<Brakvel::Ref<QorVnic>> _vnics;
   bool _reservationViolated = false;
   // The uplink teams hold uplink names that the host converts to pNIC
   // device names.
   bool _uplinkNameConversion = false;
};
