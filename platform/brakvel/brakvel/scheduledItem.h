// The handle of an operation that was started and completes later, such as
// an asynchronous call on a managed object: its owner can see whether it is
// done and cancel it while it is not.
#pragma once

#include "brakvel/object.h"

#include <mutex>

namespace Brakvel {
namespace System {

class ScheduledItem : public ObjectImpl {
public:
   enum State { pending, completed, cancelled };

   State GetState() const;
   bool IsDone() const { return GetState() != pending; }
   // Marks a pending item cancelled; false when it had already finished.
   bool Cancel();
   // Marks a pending item completed; false when it had been cancelled (or
   // completed) before.
   bool Complete();

private:
   mutable std::mutex _mutex;
   State _state = pending;
};

} // namespace System
} // namespace Brakvel
