// The registry of thread enlist/delist callbacks, shared by the worker pool
// and InitApp. Internal to the platform library.
#pragma once

#include "brakvel/object.h"

#include <utility>
#include <vector>

namespace Brakvel {
namespace System {
namespace Internal {

using ThreadCallbacks = std::vector<std::pair<Functor<>, Functor<>>>;

// A copy of the callbacks registered so far, in registration order.
ThreadCallbacks GetThreadCallbacks();

// Runs the enlist callbacks on the calling thread unless it has been
// enlisted already; answers the callbacks it ran (empty when none).
ThreadCallbacks EnlistCurrentThread();

// Runs the delist callbacks of an enlistment, newest first.
void DelistCurrentThread(const ThreadCallbacks& callbacks);

} // namespace Internal
} // namespace System
} // namespace Brakvel
