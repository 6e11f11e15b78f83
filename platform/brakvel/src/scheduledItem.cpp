// State of a scheduled operation.

#include "brakvel/scheduledItem.h"

namespace Brakvel {
namespace System {

// Settles an operation under a mutex: whichever of Cancel and Complete first finds it pending
// changes the state and returns true; a call that finds another state returns false.
ScheduledItem::State ScheduledItem::GetState() const
{
   std::lock_guard<std::mutex> lock(_mutex);
   return _state;
}

bool ScheduledItem::Cancel()
{
   std::lock_guard<std::mutex> lock(_mutex);
   if (_state != pending) {
      return false;
   }
   _state = cancelled;
   return true;
}

bool ScheduledItem::Complete()
{
   std::lock_guard<std::mutex> lock(_mutex);
   if (_state != pending) {
      return false;
   }
   _state = completed;
   return true;
}

} // namespace System
} // namespace Brakvel
