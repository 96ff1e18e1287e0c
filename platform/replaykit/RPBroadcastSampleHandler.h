#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/foundation/NSError.h"
#include "platform/media/CMSampleBuffer.h"
#include "platform/replaykit/RPSampleBufferType.h"

namespace platform::replaykit {

// The error domain of recording and broadcast failures.
inline const std::string RPRecordingErrorDomain = "com.apple.ReplayKit.RPRecordingErrorDomain";

// The platform's side of one running broadcast: what the extension reported back to it. Shared, so
// that callbacks can hold it weakly and outlive neither the handler nor the broadcast. Thread-safe.
class RPBroadcastContext {
public:
    // Ends the broadcast with `error`; only the first call counts.
    void finishBroadcastWithError(const foundation::NSError& error);
    std::optional<foundation::NSError> finishedError() const;
    // Waits up to `seconds` for the broadcast to be ended with an error (for the host and tests).
    std::optional<foundation::NSError> waitForFinish(double seconds) const;

private:
    mutable platform::Mutex mutex_;
    mutable platform::ConditionVariable changed_;
    std::optional<foundation::NSError> finishedError_ GUARDED_BY(mutex_);
};

// The base of a broadcast upload extension's sample handler. The platform makes one handler per
// broadcast and calls, each on a thread of its choosing: broadcastStarted(), then any number of
// processSampleBuffer() (with broadcastPaused()/broadcastResumed() in between), then
// broadcastFinished(). The default overrides do nothing.
class RPBroadcastSampleHandler {
public:
    RPBroadcastSampleHandler() : context_(std::make_shared<RPBroadcastContext>()) {}
    virtual ~RPBroadcastSampleHandler() = default;
    RPBroadcastSampleHandler(const RPBroadcastSampleHandler&) = delete;
    RPBroadcastSampleHandler& operator=(const RPBroadcastSampleHandler&) = delete;

    virtual void broadcastStarted(const std::optional<std::map<std::string, std::string>>& setupInfo) {}
    virtual void broadcastPaused() {}
    virtual void broadcastResumed() {}
    virtual void broadcastFinished() {}
    virtual void processSampleBuffer(const std::shared_ptr<media::CMSampleBuffer>& sampleBuffer,
                                     RPSampleBufferType sampleBufferType) {}

    // Ends the broadcast with an error shown to the user. Any thread.
    void finishBroadcastWithError(const foundation::NSError& error) { context_->finishBroadcastWithError(error); }

    const std::shared_ptr<RPBroadcastContext>& broadcastContext() const { return context_; }

private:
    std::shared_ptr<RPBroadcastContext> context_;
};

}  // namespace platform::replaykit
