// A stub adapter that serves calls inside the process: it holds the served
// objects by their references, calls the declaring type's dispatch on the
// object a call names, and keeps a record of every call. Asynchronous calls
// run at once, and their completion runs before StartInvoke returns.
#pragma once

#include "nurvo/stub.h"

#include <mutex>
#include <vector>

namespace Nurvo {

class LoopbackAdapter : public StubAdapter {
public:
   // One call as the adapter received it.
   struct Call {
      Brakvel::Ref<MoRef> ref;
      ManagedMethod* method = nullptr;
      Brakvel::RefVector args;
      Brakvel::Ref<RequestContext> context;
      bool async = false;
   };

   // Serves `object` under `ref` (another object under an equal reference is
   // replaced, and told so).
   void Register(MoRef* ref, ManagedObject* object);
   // Stops serving the object under `ref` and tells it; false when none was.
   bool Unregister(MoRef* ref);
   // The object served under `ref`, or null.
   Brakvel::Ref<ManagedObject> Lookup(const MoRef* ref) const;

   // Records the call, then dispatches it to the served object. A reference
   // that names no served object raises ManagedObjectNotFound.
   void Invoke(MoRef* ref, ManagedMethod* method, Brakvel::RefVector& args, Brakvel::Ref<Any>& result,
               RequestContext* context) override;
   // Runs the call at once; the completion receives the reply, or the
   // exception the call raised (other exceptions as SystemError).
   void StartInvoke(MoRef* ref, ManagedMethod* method, const Brakvel::RefVector& args,
                    const Stub::CompletionFunctor& completion, Brakvel::Ref<Brakvel::System::ScheduledItem>& item,
                    RequestContext* context) override;

   // Every call received so far, in order.
   std::vector<Call> GetCalls() const;
   void ClearCalls();

private:
   struct Served {
      Brakvel::Ref<MoRef> ref;
      Brakvel::Ref<ManagedObject> object;
   };

   void Serve(MoRef* ref, ManagedMethod* method, Brakvel::RefVector& args, Brakvel::Ref<Any>& result,
              RequestContext* context, bool async);
   void Record(MoRef* ref, ManagedMethod* method, const Brakvel::RefVector& args, RequestContext* context,
               bool async);

   mutable std::mutex _mutex;
   std::vector<Served> _served;
   std::vector<Call> _calls;
};

} // namespace Nurvo
