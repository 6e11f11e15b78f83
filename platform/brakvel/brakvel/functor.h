// A callable with a result type and argument types: Functor<> takes nothing
// and returns nothing (work items, thread callbacks); Functor<void, A, B>
// receives two arguments (completions of asynchronous calls).
#pragma once

#include <functional>

namespace Brakvel {

template <class R = void, class... Args>
using Functor = std::function<R(Args...)>;

} // namespace Brakvel
