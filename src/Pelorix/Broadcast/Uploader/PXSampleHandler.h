#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Pelorix/Broadcast/Uploader/BroadcastUploadSocketConnection.h"
#include "Pelorix/Broadcast/Uploader/SampleUploader.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchSourceTimer.h"
#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/replaykit/RPBroadcastSampleHandler.h"

namespace pelorix::sdk {

// The sample handler of the host's broadcast upload extension (the host names this class, or a
// subclass, as its handler). It connects to the app's broadcast socket, retrying every 100 ms until
// the app listens; hands every video sample to its uploader; posts "iOS_BroadcastStarted" and
// "iOS_BroadcastStopped"; and ends the broadcast with RPRecordingErrorDomain code 10001, "Screen
// sharing stopped", when the app closes the connection (or with the stream's error).
//
// Threads: the platform calls every override on threads of its choosing. Connect attempts run on
// the serial queue "broadcast.connectTimer"; the timer stops when a connection opens or when the
// broadcast finishes.
class PXSampleHandler : public platform::replaykit::RPBroadcastSampleHandler {
public:
    // Makes the connection (and its socket) for this class's socket path, and the uploader; without
    // a socket the handler still answers the platform but never connects and drops every sample.
    PXSampleHandler();
    ~PXSampleHandler() override;

    // "RTCAppGroupIdentifier" of the main bundle's Info.plist, when it is text.
    virtual std::optional<std::string> appGroupIdentifier() const;
    // The socket path in the app group's container; empty without an identifier or container.
    virtual std::string socketFilePath() const;

    void broadcastStarted(const std::optional<std::map<std::string, std::string>>& setupInfo) override;
    void broadcastPaused() override {}
    void broadcastResumed() override {}
    void broadcastFinished() override;
    void processSampleBuffer(const std::shared_ptr<platform::media::CMSampleBuffer>& sampleBuffer,
                             platform::replaykit::RPSampleBufferType sampleBufferType) override;

    // Whether connect attempts are still being made.
    bool isConnecting() const;

protected:
    const std::shared_ptr<SampleUploader>& uploader() const { return uploader_; }

private:
    static std::string defaultSocketFilePath();
    void setupConnection();
    void openConnection();
    void stopConnectTimer();

    std::shared_ptr<BroadcastUploadSocketConnection> clientConnection_;
    std::shared_ptr<SampleUploader> uploader_;

    mutable platform::Mutex timerMutex_;
    std::shared_ptr<platform::dispatch::DispatchSourceTimer> connectTimer_ GUARDED_BY(timerMutex_);
};

}  // namespace pelorix::sdk
