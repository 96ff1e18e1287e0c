#pragma once
// Includes that run up a layer, rooted, beside the file and repeated, and one that stays below.

#include "lower/Helper.h"
#include "upper/Upper.h"

#include "../upper/Upper.h"
#include "upper/Upper.h"
