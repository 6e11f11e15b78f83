// Helpers shared by the tests of libzyn-types: the registered types of one
// module, the parameter types of an interface operation (so that a served
// test object can override an operation whose parameters are classes of
// another library without naming them).
#pragma once

#include "nurvo/loopbackAdapter.h"
#include "nurvo/staticTypes.h"
#include "nurvo/typeRegistry.h"

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace ZynTest {

// The types registered by the module `module` ("zyn" for the root module),
// in the order its type list made them.
inline std::vector<Nurvo::Type*> ModuleTypes(const std::string& module)
{
   Nurvo::InitializeStaticTypes();
   std::vector<Nurvo::Type*> out;
   const std::string prefix = module + ".";
   for (Nurvo::Type* t : Nurvo::GetRegisteredTypes()) {
      std::string name = t->GetName();
      if (name.rfind(prefix, 0) != 0) {
         continue;
      }
      // The root module's own types have no further module segment: the
      // first segment after "zyn." starts with a capital.
      if (module == "zyn" && !(name[prefix.size()] >= 'A' && name[prefix.size()] <= 'Z')) {
         continue;
      }
      out.push_back(t);
   }
   return out;
}

// Param<&Class::Operation, i>: the type of the operation's parameter i.
template <typename F>
struct Params;
template <typename C, typename R, typename... A>
struct Params<R (C::*)(A...)> {
   using Tuple = std::tuple<A...>;
};
template <auto F, size_t I>
using Param = std::tuple_element_t<I, typename Params<decltype(F)>::Tuple>;

} // namespace ZynTest
