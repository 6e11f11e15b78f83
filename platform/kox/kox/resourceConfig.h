// Resource settings of the management API (generated from types/kox).
#pragma once

#include "kox/kox/types.h"
