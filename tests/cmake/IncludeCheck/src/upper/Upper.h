#pragma once
// Includes the layer under it, rooted and beside the file: allowed.
#include "lower/Lower.h"
#include "../lower/Helper.h"
#include "generated/NotOwned.h"
