#pragma once
// The memory behind the image layer's pixels. A filter chain makes several frame-sized images per
// video frame and drops them at once; taking fresh memory from the system for each costs a page
// fault per page (tens of milliseconds per 720p frame on a virtual machine). The pool keeps the large
// blocks that images give back and hands them out again to images of the same byte size, up to a
// bound on what it holds. Installed as OpenCV's default matrix allocator on first use of a filter;
// OpenCV serves only this layer in the process. Thread-safe.

#include <cstddef>

namespace platform::coreimage {

// Idempotent; any thread.
void installImageBufferPool();

// What the pool holds for reuse right now, in bytes (for tests and diagnostics).
size_t imageBufferPoolCachedBytes();

}  // namespace platform::coreimage
