// Stops the checking build when a shortcut and the long way disagree.
#include "wyx/algo/base/qorShortcutCheck.h"

#include <cstdio>
#include <cstdlib>

void QorShortcutMismatch(const std::string& what, const std::string& kept, const std::string& full)
{
   std::fprintf(stderr, "shortcut check failed: %s: kept %s, long way %s\n", what.c_str(), kept.c_str(),
                full.c_str());
   std::fflush(stderr);
   std::abort();
}
