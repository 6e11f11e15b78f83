// The fork configuration of a VM: the fork groups it belongs to as a parent
// or as a child. Compared as a whole by the spare-VM cache.
#pragma once

#include "nurvo/dataObject.h"

#include <string>

namespace Kox {
namespace Vm {

class ForkConfigInfo : public Nurvo::DataObject {
   NURVO_DATA_OBJECT(ForkConfigInfo, Nurvo::DataObject)
   NURVO_DECLARE_FIELDS()
public:
   // The group of forked children this VM is the parent of.
   Brakvel::Optional<std::string> parentForkGroupId;
   // The group this VM was forked into as a child.
   Brakvel::Optional<std::string> childForkGroupId;
};

} // namespace Vm
} // namespace Kox
