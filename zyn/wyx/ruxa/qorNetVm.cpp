// A VM's vNICs with their reservations, and their dump records.

#include "wyx/ruxa/qorNetVm.h"

#include "wyx/ruxa/qorNetRecords.h"

#include <algorithm>

// Builds a VM's vNIC list and reads and writes its dump records. AddVnic keeps the list in
// descending order of reservation, and the host places vNICs in that order, so the largest choose
// first. The records nest: the VM writes its vNICs, and each vNIC writes its resource, with every
// Load mirroring the matching Dump. The pNIC lists filled by the host are not part of them.
void QorNetVm::AddVnic(int vnicKey, int64_t reservationMbps, SwitchType type,
                       const std::vector<std::string>& uplinkTeam, const std::string& switchId,
                       const std::string& networkId)
{
   // The parts are joined without a separator: vm id "vm-12" and key 4000 give "vm-124000". The
   // host's placement maps use this identifier as their key.
   Brakvel::Ref<QorVnic> vnic = Brakvel::MakeRef<QorVnic>(
      _vmid + std::to_string(vnicKey), QorVnicResource(reservationMbps, uplinkTeam, networkId), switchId, type);
   // Before the first vNIC with a smaller reservation: descending order,
   // equal reservations in the order they were added.
   auto pos = std::find_if(_vnics.begin(), _vnics.end(), [reservationMbps](const Brakvel::Ref<QorVnic>& v) {
      return v->GetReservation() < reservationMbps;
   });
   // With 500, 300, 300 present, 400 goes after 500 and another 300 goes last. When no reservation
   // is smaller, pos is the end and the vNIC is appended.
   _vnics.insert(pos, std::move(vnic));
}

int QorNetVm::GetTotalReservationMbps() const
{
   // Each reservation is at most the largest int (the dump reader's range):
   // summed in 64 bits and saturated.
   int64_t total = 0;
   for (const Brakvel::Ref<QorVnic>& vnic : _vnics) {
      total += vnic->GetReservation();
   }
   // Two reservations of 2147483647 yield 2147483647 instead of wrapping to a negative number.
   return QorSaturate<int>(total);
}

void QorVnicResource::Dump(FILE* file) const
{
   // The network id comes last on its line because Load takes it as the rest of the line.
   QorDumpWrite(file, "QorVnicResource:%ld\t%s\n", _reservation, QorDumpStr(_networkId));
   QorDumpWrite(file, "_uplinkTeam\n");
   QorNetRecords::DumpVector(file, _uplinkTeam);
}

void QorVnicResource::Load(FILE* file)
{
   // Mbps: the placement adds, subtracts and negates it in 64 bits.
   QorDumpReadFields(file, {QorDumpNonNegative("QorVnicResource reservation")}, "QorVnicResource:%ld",
                     &_reservation);
   QorDumpReadTab(file, "QorVnicResource network id");
   _networkId = QorDumpReadLine(file, "QorVnicResource network id");
   QorDumpRead(file, "_uplinkTeam\n");
   QorNetRecords::LoadVector(file, _uplinkTeam);
}

void QorVnic::Dump(FILE* file) const
{
   // The identifier is followed by another field and so is written as a token, while the switch id
   // ends the line. A type other than TRZ is written as DVS.
   QorDumpWrite(file, "QorVnic:%s\t%s\t%s\n", QorDumpToken("QorVnic identifier", _vnicIdentifier),
                _backingSwitchType == TRZ ? "TRZ" : "DVS", QorDumpStr(_switchId));
   _resource.Dump(file);
}

void QorVnic::Load(FILE* file)
{
   QorDumpRead(file, "QorVnic:");
   _vnicIdentifier = QorDumpReadField(file, "QorVnic identifier");
   QorDumpReadTab(file, "QorVnic switch type");
   // Any text other than "TRZ" is the distributed switch.
   _backingSwitchType = QorDumpReadField(file, "QorVnic switch type") == "TRZ" ? TRZ : DVS;
   QorDumpReadTab(file, "QorVnic switch id");
   _switchId = QorDumpReadLine(file, "QorVnic switch id");
   _resource.Load(file);
}

void QorNetVm::Dump(FILE* file) const
{
   QorDumpWrite(file, "QorNetVm:%u\t%u\t%s\n", static_cast<unsigned>(_reservationViolated),
                static_cast<unsigned>(_uplinkNameConversion), QorDumpToken("QorNetVm vm id", _vmid));
   QorDumpWrite(file, "_vnics\t%zu\n", _vnics.size());
   for (const Brakvel::Ref<QorVnic>& vnic : _vnics) {
      vnic->Dump(file);
   }
}

void QorNetVm::Load(FILE* file)
{
   int violated = 0;
   int conversion = 0;
   QorDumpReadFields(file, {QorDumpAny("QorNetVm reservation violated"), QorDumpAny("QorNetVm uplink name conversion")},
                     "QorNetVm:%d\t%d\t", &violated, &conversion);
   // Only 1 counts as true; another number, such as 2, reads as false.
   _reservationViolated = violated == 1;
   _uplinkNameConversion = conversion == 1;
   _vmid = QorDumpReadToken(file, "QorNetVm vm id");
   const size_t count = QorDumpReadCount(file, "_vnics\t%zu\n");
   _vnics.clear();
   // The vNICs are appended in file order without sorting, so the descending order after a load is
   // that of the record.
   for (size_t i = 0; i < count; i++) {
      Brakvel::Ref<QorVnic> vnic = Brakvel::MakeRef<QorVnic>();
      vnic->Load(file);
      _vnics.push_back(std::move(vnic));
   }
}
