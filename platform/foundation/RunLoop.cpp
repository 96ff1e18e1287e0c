/*
 * Runs one thread's events in passes. A pass copies the scheduled streams and read sources under
 * mutex_, collects the events that need no waiting or else polls the descriptors, and then calls
 * handlers with deliveryMutex_ held and mutex_ free. Other threads change the lists under mutex_
 * and write to the eventfd to end a poll based on the old lists; a removal also waits on
 * deliveryMutex_.
 */
#include "platform/foundation/RunLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "platform/foundation/Stream.h"

namespace platform::foundation {

std::shared_ptr<RunLoop> RunLoop::current() {
    thread_local std::shared_ptr<RunLoop> loop = [] {
        auto made = std::make_shared<RunLoop>();
        // Set here so that isCurrent() holds before the first pass.
        made->thread_ = std::this_thread::get_id();
        return made;
    }();
    return loop;
}

RunLoop::RunLoop() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

RunLoop::~RunLoop() {
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool RunLoop::isCurrent() const { return std::this_thread::get_id() == thread_; }

void RunLoop::wakeUp() {
    const uint64_t one = 1;
    // The eventfd stays readable until a pass drains it, so a wake-up that comes just before poll
    // still ends that poll. A write that fails on a full counter loses nothing, since the
    // descriptor is readable then.
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
}

uint64_t RunLoop::addReadSource(int fd, std::function<void()> handler) {
    uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = nextSourceId_++;
        readSources_.push_back({id, fd, std::make_shared<std::function<void()>>(std::move(handler))});
    }
    wakeUp();
    return id;
}

void RunLoop::removeReadSource(uint64_t id) {
    {
        std::lock_guard lock(mutex_);
        std::erase_if(readSources_, [id](const ReadSource& s) { return s.id == id; });
    }
    wakeUp();
    // Waits with mutex_ released: the delivering thread takes mutex_ in hasReadSource() while it
    // holds deliveryMutex_, so waiting with it held could deadlock. For the same reason a caller
    // must not hold a lock that a running handler needs.
    waitForDelivery();
}

void RunLoop::addStream(const std::shared_ptr<Stream>& stream) {
    {
        std::lock_guard lock(mutex_);
        streams_.push_back(stream);
    }
    wakeUp();
}

void RunLoop::removeStream(const Stream* stream) {
    std::shared_ptr<Stream> released;  // dropped outside the lock
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(streams_.begin(), streams_.end(), [stream](auto& s) { return s.get() == stream; });
        if (it != streams_.end()) {
            released = std::move(*it);
            streams_.erase(it);
        }
    }
    wakeUp();
    waitForDelivery();
}

bool RunLoop::isScheduled(const Stream* stream) const {
    std::lock_guard lock(mutex_);
    return std::any_of(streams_.begin(), streams_.end(), [stream](auto& s) { return s.get() == stream; });
}

bool RunLoop::hasReadSource(uint64_t id) const {
    std::lock_guard lock(mutex_);
    return std::any_of(readSources_.begin(), readSources_.end(), [id](auto& s) { return s.id == id; });
}

void RunLoop::waitForDelivery() {
    // On the loop's own thread the recursive mutex is ours already; elsewhere this waits for the
    // delivery in progress, if any.
    std::lock_guard wait(deliveryMutex_);
}

bool RunLoop::runOnce(double timeoutSeconds) {
    std::vector<std::shared_ptr<Stream>> streams;
    std::vector<ReadSource> sources;
    {
        std::lock_guard lock(mutex_);
        thread_ = std::this_thread::get_id();
        streams = streams_;
        sources = readSources_;
    }
    if (streams.empty() && sources.empty()) return false;

    // Events that need no waiting (open, end, error) go first, in scheduling order.
    std::vector<std::pair<std::shared_ptr<Stream>, StreamEvent>> due;
    for (auto& stream : streams) {
        if (auto event = stream->takeImmediateEvent(); event != StreamEvent::none) due.emplace_back(stream, event);
    }

    if (due.empty()) {
        std::vector<pollfd> fds;
        fds.push_back({wakeFd_, POLLIN, 0});
        std::vector<std::shared_ptr<Stream>> polledStreams;
        for (auto& stream : streams) {
            int fd = -1;
            if (short interest = stream->pollInterest(&fd); interest != 0) {
                fds.push_back({fd, interest, 0});
                polledStreams.push_back(stream);
            }
        }
        for (auto& source : sources) fds.push_back({source.fd, POLLIN, 0});
        // Rounded up, so 0.0004 s waits 1 ms instead of becoming 0, which would not wait at all.
        const int timeout = timeoutSeconds < 0 ? -1 : static_cast<int>(std::ceil(timeoutSeconds * 1000));
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready <= 0) return true;
        if (fds[0].revents) {
            uint64_t count;
            // One read takes the whole count and resets it to 0; the next fails without blocking
            // and ends the loop.
            while (::read(wakeFd_, &count, sizeof count) > 0) {
            }
        }
        for (size_t i = 0; i < polledStreams.size(); ++i) {
            if (auto event = polledStreams[i]->takeReadyEvent(fds[1 + i].revents); event != StreamEvent::none) {
                due.emplace_back(polledStreams[i], event);
            }
        }
        std::lock_guard delivering(deliveryMutex_);
        for (auto& [stream, event] : due) {
            // Checked per event, since an earlier handler or another thread may have removed this
            // stream after the snapshot.
            if (isScheduled(stream.get())) stream->deliver(event);
        }
        for (size_t i = 0; i < sources.size(); ++i) {
            // The slots are the wake-up descriptor, the polled streams, then the sources: with two
            // polled streams, source 0 is at fds[3]. The snapshot's handler pointer keeps the
            // function alive if it removes its own source.
            if (fds[1 + polledStreams.size() + i].revents && hasReadSource(sources[i].id)) (*sources[i].handler)();
        }
        return true;
    }

    // Read sources were not polled in this pass; a descriptor that stays readable is found by a
    // later one.
    std::lock_guard delivering(deliveryMutex_);
    for (auto& [stream, event] : due) {
        if (isScheduled(stream.get())) stream->deliver(event);
    }
    return true;
}

}  // namespace platform::foundation
