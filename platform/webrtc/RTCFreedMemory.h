#pragma once
// Freed memory given back to the system. A call's media threads each allocate from an arena of
// their own, and the buffers of a track that ended (its decoder, its jitter buffer, its frames)
// leave free pages in those arenas that the allocator keeps: a process that saw hundreds of
// tracks come and go held tens of megabytes more than its heap in use. The pages are given back a
// second after a connection closed or applied a remote description (a participant's tracks
// ended), and once a minute besides while the process has made a peer-connection factory. The
// release runs on a thread of its own, never on a caller's or on libwebrtc's threads.

namespace platform::webrtc {

// Asks for the free pages to be given back soon: a second after the last such request, or at
// most five seconds after the first of a run of them. Any thread; never blocks.
void releaseFreedMemorySoon();

// How many releases have been made in this process.
int freedMemoryReleases();

}  // namespace platform::webrtc
