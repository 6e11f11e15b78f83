// The in-process adapter: served objects by reference, recorded calls.

#include "nurvo/loopbackAdapter.h"

#include "brakvel/typeMismatch.h"
#include "nurvo/faults.h"
#include "nurvo/managedObjectNotFound.h"

#include <memory>

namespace Nurvo {

// A reference equal to one already served gets the new object in the same entry, so there is never
// a second entry for it; the reference stored first stays.
void LoopbackAdapter::Register(MoRef* ref, ManagedObject* object)
{
   if (ref == nullptr || object == nullptr) {
      Fault::ThrowInvalidArgument("served object and its reference: both needed");
   }
   Brakvel::Ref<ManagedObject> replaced;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      for (Served& served : _served) {
         if (MoRef::AreEqual(served.ref.GetPtr(), ref)) {
            replaced = std::move(served.object);
            served.object = Brakvel::Ref<ManagedObject>(object);
            break;
         }
      }
      if (!replaced) {
         _served.push_back(Served{Brakvel::Ref<MoRef>(ref), Brakvel::Ref<ManagedObject>(object)});
      }
   }
   // Called after the lock is released, so the object may call back into the adapter without
   // deadlock. Registering the same object again does not count as its removal.
   if (replaced && replaced.GetPtr() != object) {
      replaced->_Unregistered();
   }
}

// Returns false when nothing is served under the reference. The object is kept alive until it has
// been told, again outside the lock.
bool LoopbackAdapter::Unregister(MoRef* ref)
{
   Brakvel::Ref<ManagedObject> removed;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      for (auto it = _served.begin(); it != _served.end(); ++it) {
         if (MoRef::AreEqual(it->ref.GetPtr(), ref)) {
            removed = std::move(it->object);
            _served.erase(it);
            break;
         }
      }
   }
   if (!removed) {
      return false;
   }
   removed->_Unregistered();
   return true;
}

// Returns a counted reference, so an object that is unregistered during a call lives until the
// call ends.
Brakvel::Ref<ManagedObject> LoopbackAdapter::Lookup(const MoRef* ref) const
{
   std::lock_guard<std::mutex> lock(_mutex);
   for (const Served& served : _served) {
      if (MoRef::AreEqual(served.ref.GetPtr(), ref)) {
         return served.object;
      }
   }
   return nullptr;
}

void LoopbackAdapter::Record(MoRef* ref, ManagedMethod* method, const Brakvel::RefVector& args,
                             RequestContext* context, bool async)
{
   // The entry is put together before the lock is taken, which keeps the locked part to one
   // append. Its argument vector is a copy, so slots that the call replaces later do not change
   // the record.
   Call call;
   call.ref = Brakvel::Ref<MoRef>(ref);
   call.method = method;
   call.args = args;
   call.context = Brakvel::Ref<RequestContext>(context);
   call.async = async;
   std::lock_guard<std::mutex> lock(_mutex);
   _calls.push_back(std::move(call));
}

void LoopbackAdapter::Invoke(MoRef* ref, ManagedMethod* method, Brakvel::RefVector& args, Brakvel::Ref<Any>& result,
                             RequestContext* context)
{
   Serve(ref, method, args, result, context, false);
}

// Shared by both ways of calling; only the recorded flag differs. Recording comes before the
// checks, so calls that fail for a missing method or an unknown reference show up in GetCalls too.
void LoopbackAdapter::Serve(MoRef* ref, ManagedMethod* method, Brakvel::RefVector& args, Brakvel::Ref<Any>& result,
                            RequestContext* context, bool async)
{
   result = nullptr;
   Record(ref, method, args, context, async);
   if (method == nullptr) {
      Fault::ThrowInvalidArgument("method: none given");
   }
   Brakvel::Ref<ManagedObject> object = Lookup(ref);
   if (!object) {
      auto fault = Brakvel::MakeRef<Fault::ManagedObjectNotFound>();
      fault->obj = Brakvel::Ref<MoRef>(ref);
      fault->Throw();
   }
   // The served object's own type checks that the method is one of its
   // members, then hands the call to the declaring type's dispatch.
   ManagedObjectType* type = object->_GetType();
   if (type == nullptr) {
      type = method->GetDeclaringType();
   }
   type->Dispatch(object.GetPtr(), method, args, result);
}

// Runs the whole call on the caller's thread: by the time this returns, the item is complete and
// the completion has been called. Failures of the call reach the completion as an exception object
// instead of being thrown.
void LoopbackAdapter::StartInvoke(MoRef* ref, ManagedMethod* method, const Brakvel::RefVector& args,
                                  const Stub::CompletionFunctor& completion,
                                  Brakvel::Ref<Brakvel::System::ScheduledItem>& item, RequestContext* context)
{
   auto scheduled = Brakvel::MakeRef<Brakvel::System::ScheduledItem>();
   // Set before the call is served, so the caller's item is already there when the completion
   // runs.
   item = scheduled;
   // Serve may change the arguments, so it works on a copy of the caller's vector.
   Brakvel::RefVector callArgs(args);
   Brakvel::Ref<Any> result;
   std::unique_ptr<Brakvel::Exception> failure;
   try {
      Serve(ref, method, callArgs, result, context, true);
   } catch (const MethodFault::Exception& e) {
      failure.reset(e.Clone());
   } catch (const Brakvel::TypeMismatchException& e) {
      failure = std::make_unique<Brakvel::TypeMismatchException>(e);
   } catch (const Brakvel::Exception& e) {
      failure = std::make_unique<Brakvel::Exception>(e);
   } catch (const std::exception& e) {
      // Other standard exceptions are turned into a SystemError fault, so the completion gets them
      // as a Brakvel::Exception as well.
      auto fault = Brakvel::MakeRef<Fault::SystemError>(e.what());
      failure.reset(fault->CreateException());
   }
   scheduled->Complete();
   if (completion) {
      // Exactly one outcome is passed: on failure the result is null. The exception belongs to
      // this function and is gone after the completion returns, so a receiver that needs it longer
      // must clone it.
      completion(scheduled.GetPtr(), failure.get(), failure ? nullptr : result.GetPtr());
   }
}

// Returns a copy taken under the lock, so the caller can walk it while further calls are recorded.
std::vector<LoopbackAdapter::Call> LoopbackAdapter::GetCalls() const
{
   std::lock_guard<std::mutex> lock(_mutex);
   return _calls;
}

void LoopbackAdapter::ClearCalls()
{
   std::lock_guard<std::mutex> lock(_mutex);
   _calls.clear();
}

} // namespace Nurvo
