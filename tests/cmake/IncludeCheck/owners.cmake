set(owned_files "src/lower/Lower.h;src/lower/Helper.h;src/upper/Upper.h;src/side/Side.h")
set(owners "lower;lower;upper;side")
