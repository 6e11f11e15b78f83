// Host decommission modes of the management API (generated from types/kox).
#pragma once

#include "kox/kox.quab.host/types.h"
