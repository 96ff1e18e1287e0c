#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/foundation/Stream.h"

namespace platform::foundation {

// The reading side of a stream pair (see Stream).
class InputStream final : public Stream {
public:
    // Up to maxLength bytes; 0 when none are waiting or at the end (streamStatus() then says atEnd;
    // a connection reset by the peer counts as the end), negative on an error or when the stream is
    // not open.
    long read(uint8_t* buffer, size_t maxLength);
    // True when a read would not wait: bytes are waiting, or the end (or an error) can be read.
    bool hasBytesAvailable() const;

private:
    friend class Stream;
    using Stream::Stream;
};

}  // namespace platform::foundation
