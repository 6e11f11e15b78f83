// Path helpers of the base library.
#pragma once

// True when the path is not null and begins with "/".
bool Util_IsAbsolutePath(const char* path);
