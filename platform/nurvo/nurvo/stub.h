// Client stubs: a stub stands for a managed object that a server serves. The
// generated stub of each type boxes the arguments of a call and hands it to
// StubImpl, which passes it on through a stub adapter (the transport) and
// hands back the reply. A request context travels with the calls of a stub.
#pragma once

#include "brakvel/exception.h"
#include "brakvel/functor.h"
#include "brakvel/refVector.h"
#include "brakvel/scheduledItem.h"
#include "nurvo/managedObject.h"
#include "nurvo/moRef.h"

#include <map>
#include <mutex>
#include <string>

namespace Nurvo {

// Values that travel with the calls of a stub, by key.
class RequestContext : public Brakvel::ObjectImpl {
public:
   void Set(const std::string& key, Brakvel::Ref<Any> value);
   // Null when the key is not set.
   Brakvel::Ref<Any> Get(const std::string& key) const;
   void Remove(const std::string& key);

private:
   mutable std::mutex _mutex;
   std::map<std::string, Brakvel::Ref<Any>> _values;
};

class StubAdapter;

class Stub : public virtual ManagedObject {
public:
   // Receives, when an asynchronous call ends, its scheduled item, the
   // exception that ended it (or null) and the reply (or null).
   using CompletionFunctor = Brakvel::Functor<void, Brakvel::System::ScheduledItem*, Brakvel::Exception*, Any*>;

   virtual void _Invoke(ManagedMethod* method, Brakvel::RefVector& args, Brakvel::Ref<Any>& result) = 0;
   virtual void _Invoke_Task(ManagedMethod* method, Brakvel::RefVector& args, Brakvel::Ref<Any>& result) = 0;
   virtual void _StartInvoke(ManagedMethod* method, const Brakvel::RefVector& args,
                             const CompletionFunctor& completion, Brakvel::Ref<Brakvel::System::ScheduledItem>& item) = 0;
   virtual void _StartInvoke_Task(ManagedMethod* method, const Brakvel::RefVector& args,
                                  const CompletionFunctor& completion,
                                  Brakvel::Ref<Brakvel::System::ScheduledItem>& item) = 0;
   virtual StubAdapter* _GetStubAdapter() const = 0;
   virtual RequestContext* _GetRequestContext() const = 0;
   virtual void _SetRequestContext(RequestContext* context) = 0;
};

// The transport of calls: carries a call to the object named by a reference
// and hands back the reply, or the exception that the call raised.
class StubAdapter : public Brakvel::ObjectImpl {
public:
   virtual void Invoke(MoRef* ref, ManagedMethod* method, Brakvel::RefVector& args, Brakvel::Ref<Any>& result,
                       RequestContext* context) = 0;
   // Starts the call and returns; `item` receives its scheduled item, and
   // `completion` runs once when the call ends.
   virtual void StartInvoke(MoRef* ref, ManagedMethod* method, const Brakvel::RefVector& args,
                            const Stub::CompletionFunctor& completion,
                            Brakvel::Ref<Brakvel::System::ScheduledItem>& item, RequestContext* context) = 0;
};

// The base of every generated stub class. It supplies the reference, the
// adapter and the context, and carries calls: a task method's reply is the
// reference of the task that runs it, any other method's reply its result,
// so both forms of invocation take the one path. It leaves _GetType to the
// interface class of the stub.
class StubImpl : public Stub, public Brakvel::ObjectImpl {
public:
   // A stub needs a reference and an adapter (InvalidArgument otherwise).
   StubImpl(MoRef* ref, StubAdapter* adapter, RequestContext* context);

   // A call without a method object (the type of the stub's library has not
   // been initialised) raises SystemError before anything is sent.
   void _Invoke(ManagedMethod* method, Brakvel::RefVector& args, Brakvel::Ref<Any>& result) override;
   void _Invoke_Task(ManagedMethod* method, Brakvel::RefVector& args, Brakvel::Ref<Any>& result) override;
   // For members without a result: the reply is dropped.
   void _Invoke_Task(ManagedMethod* method, Brakvel::RefVector& args);
   void _StartInvoke(ManagedMethod* method, const Brakvel::RefVector& args, const CompletionFunctor& completion,
                     Brakvel::Ref<Brakvel::System::ScheduledItem>& item) override;
   void _StartInvoke_Task(ManagedMethod* method, const Brakvel::RefVector& args,
                          const CompletionFunctor& completion,
                          Brakvel::Ref<Brakvel::System::ScheduledItem>& item) override;
   StubAdapter* _GetStubAdapter() const override { return _adapter.GetPtr(); }
   RequestContext* _GetRequestContext() const override;
   void _SetRequestContext(RequestContext* context) override;
   Brakvel::Ref<MoRef> _GetRef() const override { return _ref; }
   void _Unregistered() override {}
   std::string ToString() const override;

private:
   static void CheckMethod(const ManagedMethod* method);
   // The context held now, counted, so that a concurrent replacement cannot
   // free it during a call.
   Brakvel::Ref<RequestContext> CurrentContext() const;

   Brakvel::Ref<MoRef> _ref;
   Brakvel::Ref<StubAdapter> _adapter;
   mutable std::mutex _mutex;
   Brakvel::Ref<RequestContext> _context;
};

} // namespace Nurvo
