// Cluster actions of the management API: the names of the action types
// (used in log lines) and the operations of the host infrastructure-update
// action.
#pragma once

#include "nurvo/dataObject.h"

namespace Kox {
namespace Cluster {

class Action : public Nurvo::DataObject {
   NURVO_DATA_OBJECT(Action, Nurvo::DataObject)
public:
   static constexpr const char* ACTIONTYPE_MIGRATIONV1 = "MigrationV1";
   static constexpr const char* ACTIONTYPE_STORAGEMIGRATIONV1 = "StorageMigrationV1";
   static constexpr const char* ACTIONTYPE_HOSTPOWERV1 = "HostPowerV1";
   static constexpr const char* ACTIONTYPE_VMPOWERV1 = "VmPowerV1";
   static constexpr const char* ACTIONTYPE_INCREASELIMITV1 = "IncreaseLimitV1";
   static constexpr const char* ACTIONTYPE_INCREASESIZEV1 = "IncreaseSizeV1";
   static constexpr const char* ACTIONTYPE_INCREASESHARESV1 = "IncreaseSharesV1";
   static constexpr const char* ACTIONTYPE_INCREASERESERVATIONV1 = "IncreaseReservationV1";
   static constexpr const char* ACTIONTYPE_DECREASEOTHERSRESERVATIONV1 = "DecreaseOthersReservationV1";
   static constexpr const char* ACTIONTYPE_INCREASECLUSTERCAPACITYV1 = "IncreaseClusterCapacityV1";
   static constexpr const char* ACTIONTYPE_DECREASEMIGRATIONTHRESHOLDV1 = "DecreaseMigrationThresholdV1";
   static constexpr const char* ACTIONTYPE_HOSTMAINTENANCEV1 = "HostMaintenanceV1";
   static constexpr const char* ACTIONTYPE_STORAGEPLACEMENTV1 = "StoragePlacementV1";
   static constexpr const char* ACTIONTYPE_PLACEMENTV1 = "PlacementV1";
   static constexpr const char* ACTIONTYPE_HOSTINFRAUPDATEHAV1 = "HostInfraUpdateHaV1";
};

class HostInfraUpdateHaModeAction : public Action {
   NURVO_DATA_OBJECT(HostInfraUpdateHaModeAction, Action)
public:
   // The integers are what dumps write.
   enum OperationType : int { enterQuarantine = 0, exitQuarantine = 1, enterMaintenance = 2 };
};

} // namespace Cluster
} // namespace Kox
