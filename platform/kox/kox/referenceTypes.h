// Types of the managed objects that references name (generated from types/kox).
#pragma once

#include "kox/kox/types.h"
