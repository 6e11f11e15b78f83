// Cluster action types and host-mode operations of the management API (generated from types/kox).
#pragma once

#include "kox/kox.cluster/types.h"
