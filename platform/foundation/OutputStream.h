#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/foundation/Stream.h"

namespace platform::foundation {

// The writing side of a stream pair (see Stream).
class OutputStream final : public Stream {
public:
    // Bytes the socket took (0 when it is full), negative on an error or when the stream is not open.
    long write(const uint8_t* buffer, size_t maxLength);

private:
    friend class Stream;
    using Stream::Stream;
};

}  // namespace platform::foundation
