// Texts of the shared enumerations and the process-wide string constants.
#include "wyx/algo/base/qorTypes.h"

#include "brakvel/exception.h"

// Turns resource and host-state numbers into fixed texts; outside the known values the resource
// lookup still returns a text, while the host-state one panics.
const std::string NOT_FOUND_OBJECT = "NotFoundObject";
const std::string SWYX_NO_ID = "SwyxNoId";

const char* QorResourceStr(int rsc)
{
   // QOR_RESOURCE_HOST shares the value 1 with memory, so it yields "mem"; a case of its own would
   // be a duplicate label.
   switch (rsc) {
   case QOR_RESOURCE_CPU:
      return "cpu";
   case QOR_RESOURCE_MEM:
      return "mem";
   case QOR_RESOURCE_SIO:
      return "sio";
   case QOR_RESOURCE_RESERV_IOPS:
      return "reserv_iops";
   case QOR_RESOURCE_DISKSPACE:
      return "disk";
   default:
      return "invalid";
   }
}

const char* QorHostStateStr(ZynQorHostState state)
{
   switch (state) {
   case QOR_HOST_OK:
      return "ok";
   case QOR_HOST_GOING_DOWN:
      return "goingdown";
   case QOR_HOST_NOT_CONNECTED:
      return "disconnected";
   case QOR_HOST_ENTER_STANDBY:
      return "enterStandby";
   case QOR_HOST_STANDBY:
      return "standby";
   case QOR_HOST_EXIT_STANDBY:
      return "exitStandby";
   // QOR_NUM_VALID_HOST_STATES (7) also ends here, being a bound and not a state.
   default:
      NOT_REACHED();
   }
}
