// The per-thread invocation context: named texts (such as the operation id
// of a work item, key "operationID") that hold on the calling thread for the
// lifetime of a scope object.
#pragma once

#include "brakvel/object.h"

#include <string>

namespace Nurvo {

// Sets one key of the calling thread's invocation context for its lifetime
// and gives the key its earlier value (or no value) back when it ends, so
// scopes nest. Lives on the stack of the thread whose context it changes.
class InvokeContextOnStack {
public:
   InvokeContextOnStack() = default;
   InvokeContextOnStack(std::string key, std::string value) { Reset(std::move(key), std::move(value)); }
   ~InvokeContextOnStack() { Restore(); }
   InvokeContextOnStack(const InvokeContextOnStack&) = delete;
   InvokeContextOnStack& operator=(const InvokeContextOnStack&) = delete;

   // Gives back what this scope set so far, then sets `key` to `value`.
   void Reset(std::string key, std::string value);

   // The value of `key` on the calling thread; none when no scope set it.
   static Brakvel::Optional<std::string> GetValue(const std::string& key);

private:
   void Restore();

   bool _active = false;
   std::string _key;
   Brakvel::Optional<std::string> _previous;
};

} // namespace Nurvo
