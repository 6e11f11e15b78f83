// Request contexts and the stub base that carries calls to an adapter.

#include "nurvo/stub.h"

#include "nurvo/faults.h"

namespace Nurvo {

void RequestContext::Set(const std::string& key, Brakvel::Ref<Any> value)
{
   std::lock_guard<std::mutex> lock(_mutex);
   // Replaces any value already held under the key.
   _values[key] = std::move(value);
}

// Returns a reference of its own, so the value outlives a Remove from another thread. A missing
// key and a stored null look the same to the caller.
Brakvel::Ref<Any> RequestContext::Get(const std::string& key) const
{
   std::lock_guard<std::mutex> lock(_mutex);
   auto it = _values.find(key);
   return it != _values.end() ? it->second : Brakvel::Ref<Any>();
}

void RequestContext::Remove(const std::string& key)
{
   std::lock_guard<std::mutex> lock(_mutex);
   _values.erase(key);
}

StubImpl::StubImpl(MoRef* ref, StubAdapter* adapter, RequestContext* context)
   : _ref(ref), _adapter(adapter), _context(context)
{
   // Tested before the adapter, since the adapter's message calls ref->ToString().
   if (ref == nullptr) {
      Fault::ThrowInvalidArgument("reference of a stub: none given");
   }
   if (adapter == nullptr) {
      Fault::ThrowInvalidArgument("adapter of the stub for " + ref->ToString() + ": none given");
   }
}

void StubImpl::CheckMethod(const ManagedMethod* method)
{
   if (method == nullptr) {
      // The stub's slot is filled when its type is made.
      Fault::ThrowSystemError("call without a method object: the type of the stub is not initialised");
   }
}

void StubImpl::_Invoke(ManagedMethod* method, Brakvel::RefVector& args, Brakvel::Ref<Any>& result)
{
   CheckMethod(method);
   // Cleared only after the method check, so a call without a method object leaves result as it
   // was.
   result = nullptr;
   // Holding a reference keeps the context alive through the call even if another thread replaces
   // it meanwhile. The mutex is already free when the adapter runs, so a slow call doesn't block
   // _SetRequestContext.
   Brakvel::Ref<RequestContext> context = CurrentContext();
   _adapter->Invoke(_ref.GetPtr(), method, args, result, context.GetPtr());
}

// Takes the same path as an ordinary call and does not wait for the task to finish.
void StubImpl::_Invoke_Task(ManagedMethod* method, Brakvel::RefVector& args, Brakvel::Ref<Any>& result)
{
   _Invoke(method, args, result);
}

void StubImpl::_Invoke_Task(ManagedMethod* method, Brakvel::RefVector& args)
{
   Brakvel::Ref<Any> ignored;
   _Invoke_Task(method, args, ignored);
}

void StubImpl::_StartInvoke(ManagedMethod* method, const Brakvel::RefVector& args, const CompletionFunctor& completion,
                            Brakvel::Ref<Brakvel::System::ScheduledItem>& item)
{
   CheckMethod(method);
   // This reference lasts only until StartInvoke returns. An adapter that uses the context later
   // must hold its own.
   Brakvel::Ref<RequestContext> context = CurrentContext();
   _adapter->StartInvoke(_ref.GetPtr(), method, args, completion, item, context.GetPtr());
}

void StubImpl::_StartInvoke_Task(ManagedMethod* method, const Brakvel::RefVector& args,
                                 const CompletionFunctor& completion,
                                 Brakvel::Ref<Brakvel::System::ScheduledItem>& item)
{
   _StartInvoke(method, args, completion, item);
}

Brakvel::Ref<RequestContext> StubImpl::CurrentContext() const
{
   std::lock_guard<std::mutex> lock(_mutex);
   return _context;
}

RequestContext* StubImpl::_GetRequestContext() const
{
   std::lock_guard<std::mutex> lock(_mutex);
   return _context.GetPtr();
}

void StubImpl::_SetRequestContext(RequestContext* context)
{
   // Declared before the lock so that it is destroyed after the unlock. If this was the last
   // reference, the old context is then destroyed outside the mutex.
   Brakvel::Ref<RequestContext> replaced;
   std::lock_guard<std::mutex> lock(_mutex);
   replaced = std::move(_context);
   _context = Brakvel::Ref<RequestContext>(context);
}

std::string StubImpl::ToString() const
{
   return "Stub of " + _ref->ToString();
}

} // namespace Nurvo
