// The fork configuration of a VM (generated from types/kox).
#pragma once

#include "kox/kox.vm/types.h"
