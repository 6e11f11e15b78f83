// Work items: functions run on the platform's worker pool, each under an
// operation id of its own, and a batch of them that the caller waits for.
#pragma once

#include "brakvel/object.h"

#include <string>
#include <vector>

// The operation id of the calling thread's long-running operation; empty
// when it has none.
std::string ZynUtil_GetCurrentOpId();
#define GET_CURRENT_OP_ID() ZynUtil_GetCurrentOpId()

// Runs every functor as a work item and returns when all have returned. The
// items run at the same time on the pool's threads, in any order. Called from
// a work item, the waiting pool thread runs the items of the batch that no
// other pool thread has taken yet, so that batches nest to any depth in a
// pool of any size. When items
// throw, the first exception is rethrown here once all items have finished
// (a managed-object-not-found fault is logged and ignored, as for every work
// item). An empty batch returns at once.
void ZynUtil_SchedWorkItemsAndWait(const std::vector<Brakvel::Functor<>>& functors);

// Schedules an unnamed work item ("SWI" in its op id) and returns at once.
void ZynUtil_ScheduleWorkItem(const Brakvel::Functor<>& functor);
// Schedules a named work item and returns at once. Exceptions other than a
// managed-object-not-found fault leave the item.
void ZynUtil_ScheduleNamedWorkItem(const std::string& name, const Brakvel::Functor<>& functor);
// Schedules a work item; without `doNotCatch` a Brakvel::Exception that
// leaves the functor is logged and ignored.
void ZynUtil_ScheduleWorkItem(const std::string& name, const Brakvel::Functor<>& functor, bool doNotCatch);

// A new random operation id in lower-case hexadecimal: 32 bits wide for
// `bits` 32, its low 8 bits for any other width.
std::string ZynUtil_GenerateRandomOpId(int bits);

// Runs a work item's functor on the current thread: catches and logs the
// managed-object-not-found fault and, without `doNotCatch`, any
// Brakvel::Exception; every other exception leaves.
void ZynUtil_InvokeWrapper(const std::string& opId, const std::string& name, const Brakvel::Functor<>& functor,
                           bool doNotCatch);

// Runs the functor with the op id in the thread's log context ("opID") and
// invocation context ("operationID"), inside the statistics scopes
// "ActivationStats" / "ScheduledWorkItem[Item=<name>]" and under a profiler
// timer counting "TotalTime".
void ZynUtil_InvokeWithOpId(const std::string& opId, const std::string& name, const Brakvel::Functor<>& functor);
