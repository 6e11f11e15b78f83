// The per-thread invocation context.

#include "nurvo/invokeContext.h"

#include <map>
#include <utility>

namespace Nurvo {
namespace {

// Ordered by key; one per thread, so it needs no lock.
thread_local std::map<std::string, std::string> tlsContext;

} // namespace

void InvokeContextOnStack::Reset(std::string key, std::string value)
{
   // Undoes this object's earlier setting first. If "k" was "1" and this object set it to "2", a
   // Reset to "3" must save "1", not its own "2".
   Restore();
   auto it = tlsContext.find(key);
   if (it != tlsContext.end()) {
      _previous = std::exchange(it->second, std::move(value));
   } else {
      _previous.reset();
      tlsContext.emplace(key, std::move(value));
   }
   _key = std::move(key);
   _active = true;
}

void InvokeContextOnStack::Restore()
{
   if (!_active) {
      return;
   }
   // Cleared at once, so a second Restore does nothing. Objects that set the same key must be
   // restored in reverse order.
   _active = false;
   if (_previous) {
      tlsContext[_key] = std::move(*_previous);
      _previous.reset();
   } else {
      tlsContext.erase(_key);
   }
}

Brakvel::Optional<std::string> InvokeContextOnStack::GetValue(const std::string& key)
{
   auto it = tlsContext.find(key);
   if (it == tlsContext.end()) {
      return std::nullopt;
   }
   return it->second;
}

} // namespace Nurvo
