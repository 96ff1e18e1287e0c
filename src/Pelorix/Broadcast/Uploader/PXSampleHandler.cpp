/*
 * Ties the platform's broadcast calls to a socket connection and a sample uploader. The
 * constructor makes both and sets the callbacks before any attempt to connect. Starting the
 * broadcast posts a notification and starts a repeating timer that calls open() until it succeeds;
 * from then on video samples flow through the uploader. When the connection reports a close, the
 * broadcast context is told to finish with an error, while finishing from the platform's side
 * stops the timer and closes without such a report.
 */
#include "Pelorix/Broadcast/Uploader/PXSampleHandler.h"

#include "Pelorix/Broadcast/BroadcastFrameStream.h"
#include "Pelorix/Broadcast/BroadcastLog.h"
#include "Pelorix/Broadcast/Uploader/DarwinNotificationCenter.h"

namespace pelorix::sdk {

using platform::foundation::NSError;
using platform::foundation::NSLocalizedDescriptionKey;

namespace {
constexpr double kConnectInterval = 0.1;
constexpr int64_t kScreenSharingStoppedCode = 10001;
}  // namespace

PXSampleHandler::PXSampleHandler() {
    // The path comes from a static function, because a virtual call in a constructor does not
    // reach a subclass. Overriding socketFilePath() therefore does not change where this connects.
    clientConnection_ = BroadcastUploadSocketConnection::create(defaultSocketFilePath());
    if (!clientConnection_) return;
    setupConnection();
    uploader_ = SampleUploader::create(clientConnection_);
}

PXSampleHandler::~PXSampleHandler() {
    stopConnectTimer();
    if (clientConnection_) clientConnection_->close();
}

std::optional<std::string> PXSampleHandler::appGroupIdentifier() const { return BroadcastFrameStream::appGroupIdentifier(); }

std::string PXSampleHandler::socketFilePath() const { return defaultSocketFilePath(); }

std::string PXSampleHandler::defaultSocketFilePath() {
    auto identifier = BroadcastFrameStream::appGroupIdentifier();
    if (!identifier) return {};
    return BroadcastFrameStream::socketPath(*identifier).value_or(std::string());
}

void PXSampleHandler::setupConnection() {
    // The callback runs on the connection's event thread and holds only the context, weakly, so it
    // does not depend on this handler still existing.
    clientConnection_->setDidClose([context = std::weak_ptr(broadcastContext())](const std::optional<NSError>& error) {
        broadcastLog("client connection did close " + (error ? error->description() : std::string("nil")));
        const NSError reason = error ? *error
                                     : NSError{platform::replaykit::RPRecordingErrorDomain,
                                               kScreenSharingStoppedCode,
                                               {{NSLocalizedDescriptionKey, "Screen sharing stopped"}}};
        if (auto live = context.lock()) live->finishBroadcastWithError(reason);
    });
}

void PXSampleHandler::broadcastStarted(const std::optional<std::map<std::string, std::string>>&) {
    DarwinNotificationCenter::shared().postNotification(DarwinNotification::broadcastStarted);
    openConnection();
}

void PXSampleHandler::openConnection() {
    auto queue = platform::dispatch::DispatchQueue::serial("broadcast.connectTimer");
    auto timer = platform::dispatch::DispatchSourceTimer::make(queue);
    // The first attempt is immediate. If the app starts listening after 0.35 s, the attempts at 0,
    // 0.1, 0.2 and 0.3 s fail and the one at 0.4 s connects and cancels the timer.
    timer->schedule(0, kConnectInterval);
    // The timer holds this handler, so a strong reference to the timer in it would keep both
    // alive.
    timer->setEventHandler([connection = std::weak_ptr(clientConnection_), weakTimer = std::weak_ptr(timer)] {
        auto live = connection.lock();
        if (!live) return;
        if (live->open()) {
            if (auto t = weakTimer.lock()) t->cancel();
        }
    });
    std::shared_ptr<platform::dispatch::DispatchSourceTimer> previous;
    {
        std::lock_guard lock(timerMutex_);
        // Stored before resume(), so stopConnectTimer() can find the timer from its first tick on.
        previous = std::exchange(connectTimer_, timer);
    }
    if (previous) previous->cancel();
    timer->resume();
}

void PXSampleHandler::stopConnectTimer() {
    std::shared_ptr<platform::dispatch::DispatchSourceTimer> timer;
    {
        std::lock_guard lock(timerMutex_);
        timer = std::move(connectTimer_);
    }
    if (timer) timer->cancel();
}

bool PXSampleHandler::isConnecting() const {
    std::lock_guard lock(timerMutex_);
    // A successful attempt cancels the timer but leaves it stored, so a stored timer alone does
    // not mean that attempts go on.
    return connectTimer_ && !connectTimer_->isCancelled();
}

void PXSampleHandler::processSampleBuffer(const std::shared_ptr<platform::media::CMSampleBuffer>& sampleBuffer,
                                          platform::replaykit::RPSampleBufferType sampleBufferType) {
    if (sampleBufferType == platform::replaykit::RPSampleBufferType::video && uploader_) uploader_->send(sampleBuffer);
}

void PXSampleHandler::broadcastFinished() {
    DarwinNotificationCenter::shared().postNotification(DarwinNotification::broadcastStopped);
    // The timer stops before the connection closes. An attempt already running then finds the
    // handle gone and gives false.
    stopConnectTimer();
    if (clientConnection_) clientConnection_->close();
}

}  // namespace pelorix::sdk
