// The file object behind the system factory. Internal to the platform library.
#pragma once

#include "brakvel/system.h"

#include <string>

namespace Brakvel {
namespace System {
namespace Internal {

Ref<File> CreateFileObject(const std::string& path);

} // namespace Internal
} // namespace System
} // namespace Brakvel
