#pragma once
// A sibling of upper: both stand on lower, neither links the other.
#include "lower/Helper.h"
#include "upper/Upper.h"
