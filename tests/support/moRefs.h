// References to the management objects that model records carry, by id.
#pragma once

#include "kox/referenceTypes.h"
#include "nurvo/moRef.h"

#include <string>

namespace QorTest {

inline Brakvel::Ref<Nurvo::MoRef> HostRef(const std::string& id)
{
   return Nurvo::MakeMoRef(Nurvo::GetMoType<Kox::HostSystem>(), id);
}

inline Brakvel::Ref<Nurvo::MoRef> VmRef(const std::string& id)
{
   return Nurvo::MakeMoRef(Nurvo::GetMoType<Kox::VirtualMachine>(), id);
}

} // namespace QorTest
