// Fuzz target: the candidate JSON of trickle messages. Whatever the text, the reader either gives
// a candidate or throws one of its two documented errors; a candidate it gives writes back to JSON
// and reads back as the same candidate.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include "Pelorix/Extensions/IceCandidate.h"
#include "Pelorix/Types/Errors.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::cerr << "fuzz property violated: " << what << "\n";
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using pelorix::sdk::IceCandidate;
    const std::string text(reinterpret_cast<const char*>(data), size);
    IceCandidate candidate;
    try {
        candidate = IceCandidate::fromJsonString(text);
    } catch (const pelorix::sdk::IceCandidateDecodingError&) {
        return 0;
    } catch (const pelorix::sdk::InternalError&) {
        return 0;
    } catch (...) {
        fail("the reader threw an undocumented error");
    }
    std::string written;
    try {
        written = candidate.toJsonString();
    } catch (...) {
        fail("a candidate read from JSON does not write back");
    }
    try {
        if (!(IceCandidate::fromJsonString(written) == candidate)) fail("the written candidate reads differently");
    } catch (...) {
        fail("the written candidate does not read back");
    }
    return 0;
}
