# protoc's C++ generator decides whether a proto3 float or double field is written by comparing
# its bit pattern with zero, so a negative zero is written (and merged) as if it were a value.
# Our messages leave out every float and double that compares equal to zero, NaN excluded, so the
# generated test is turned into a numeric one. Run as: cmake -DFILE=<x.pb.cc> -P SkipNegativeZero.cmake
file(READ ${FILE} text)
string(REGEX MATCHALL "if \\(raw_[A-Za-z0-9_]+ != 0\\)" found "${text}")
string(REGEX REPLACE "if \\(raw_([A-Za-z0-9_]+) != 0\\)" "if (tmp_\\1 != 0)" text "${text}")
string(REGEX MATCHALL "memcpy\\(&raw_" copies "${text}")
list(LENGTH found n_found)
list(LENGTH copies n_copies)
if(NOT n_found EQUAL n_copies)
  message(FATAL_ERROR "SkipNegativeZero: ${FILE}: ${n_copies} float/double bit tests but only ${n_found} rewritten; the generator's output changed")
endif()
file(WRITE ${FILE} "${text}")
