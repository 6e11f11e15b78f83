// Storage placement kinds of the management API (generated from types/kox).
#pragma once

#include "kox/kox.storageWyx/types.h"
