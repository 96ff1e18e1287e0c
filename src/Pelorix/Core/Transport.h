#pragma once
// One WebRTC peer connection of a room connection (publisher or subscriber) and the negotiation
// around it: debounced offers, ICE restarts, remote candidates held until they can be applied,
// answers for the subscriber, transceivers and data channels, statistics, close.
//
// Threads: every call into the peer connection is made on the WebRTC queue (webRTCQueue()); the
// continuation steps of the promise chains, the debounced offer and the holding of candidates run
// on the transport's own serial queue "PelorixSDK.transport". The constructor, the property reads,
// dataChannel(), createAndSendOffer() and addIceCandidate() wait for the WebRTC queue, so none of
// them may be called on it. Observers get their events on the transport's notification queue.
//
// Lifetime: hold it in a std::shared_ptr (create() makes one). The peer connection, the stats
// timer, the debounced offer and the stats completions reach the transport weakly; after close()
// no event is raised any more, and once the transport is gone nothing reaches it.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Pelorix/Protocols/TransportDelegate.h"
#include "Pelorix/Protos/pelorix_rtc.pb.h"
#include "Pelorix/Support/DispatchQueueTimer.h"
#include "Pelorix/Support/MulticastDelegate.h"
#include "Pelorix/Support/PromiseHelpers.h"
#include "Pelorix/Types/TrackStats.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchWorkItem.h"
#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/webrtc/RTCConfiguration.h"
#include "platform/webrtc/RTCDataChannel.h"
#include "platform/webrtc/RTCDataChannelConfiguration.h"
#include "platform/webrtc/RTCIceCandidate.h"
#include "platform/webrtc/RTCLegacyStatsReport.h"
#include "platform/webrtc/RTCPeerConnection.h"
#include "platform/webrtc/RTCPeerConnectionDelegate.h"
#include "platform/webrtc/RTCRtpSender.h"
#include "platform/webrtc/RTCRtpTransceiver.h"
#include "platform/webrtc/RTCRtpTransceiverInit.h"
#include "platform/webrtc/RTCSessionDescription.h"

namespace pelorix::sdk {

// A session description as it may appear in a log line: its type and the length of its SDP, never
// the SDP itself (which holds the ICE password and the DTLS fingerprint).
// "offer, 1234 bytes of SDP".
std::string sdpSummary(const platform::webrtc::RTCSessionDescription& description);

// The number of media sections of an SDP: its lines that begin with "m=".
size_t mediaSectionCount(const std::string& sdp);

class Transport : public MulticastDelegate<TransportDelegate>,
                  public platform::webrtc::RTCPeerConnectionDelegate,
                  public std::enable_shared_from_this<Transport> {
public:
    using OnOffer = std::function<Promise<void>(const platform::webrtc::RTCSessionDescription&)>;
    using StatsMap = std::map<std::string, TrackStats>;

    // Makes the peer connection through the process-wide factory with the default constraints,
    // becomes its delegate, registers `delegate` and switches statistics on or off. Throws
    // EngineError.webRTC "failed to create peerConnection" when the factory yields none.
    static std::shared_ptr<Transport> create(const platform::webrtc::RTCConfiguration& config,
                                             pelorix::SignalTarget target, bool primary,
                                             const std::shared_ptr<TransportDelegate>& delegate, bool reportStats);
    ~Transport() override;

    const pelorix::SignalTarget target;
    // Whether the engine waits for this transport when it connects; the transport never reads it.
    const bool primary;

    // An ICE restart was begun and the remote description that ends it is not applied yet. While
    // set, remote candidates are held.
    bool restartingIce() const { return restartingIce_.load(); }
    void setRestartingIce(bool value) {
        if (value) remoteCandidates_.store(0);
        restartingIce_.store(value);
    }

    // The most remote candidates one transport takes between two ICE restarts. A server has one or a
    // few per network path; each one taken costs libwebrtc a candidate pair per local candidate,
    // checked and sorted on its network thread, so a flood of them would starve the call. Those
    // beyond are dropped, with one warning.
    static constexpr size_t maxRemoteCandidates = 100;

    // Sends a local offer to the server; set by the engine on the publisher only.
    OnOffer onOffer() const;
    void setOnOffer(OnOffer onOffer);

    // Read from the peer connection on the WebRTC queue.
    platform::webrtc::RTCPeerConnectionState connectionState() const;
    std::optional<platform::webrtc::RTCSessionDescription> localDescription() const;
    std::optional<platform::webrtc::RTCSessionDescription> remoteDescription() const;
    platform::webrtc::RTCSignalingState signalingState() const;
    // connectionState() == connected.
    bool isConnected() const;

    // The debounced offer request: each call cancels the request of an earlier call that has not
    // run yet; a burst of calls makes one createAndSendOffer(false) 0.1 s after the last call.
    void negotiate();

    // Makes an offer (with the ICE-restart constraint when asked), sets it as local description and
    // hands it to onOffer; fulfilled when onOffer's promise is. While the transport's own offer is
    // unanswered, no offer is made: a follow-up offer is made once the answer is applied (an ICE
    // restart hands the unanswered offer, the first one included, to onOffer again, as it may have
    // been lost with a signalling connection, and makes the restart offer once it is answered; when the unanswered offer is itself an ICE restart, a plain follow-up carries what
    // was added since).
    // One offer is made at a time: a call while another call's offer is still being made and set
    // decides only once that offer is set.
    // Without onOffer: logs "onOffer is nil" and is fulfilled.
    Promise<void> createAndSendOffer(bool iceRestart = false);

    // Applies a remote description, then the held candidates, then makes the follow-up offer when
    // one was asked for meanwhile.
    // An answer is taken once the offer being made (if any) is set, and matched against the offer
    // awaiting it (the wire ties no answer to its offer, so by what the answer holds: its m-lines,
    // and whether its ICE credentials are new, as they are exactly in the answer to an ICE restart):
    // a second answer to an offer that was sent again for an ICE restart (the same m-lines and
    // credentials as the answer applied) is dropped with a debug line and the promise is fulfilled.
    // Any other answer is applied, and one that cannot be (a wrong state, a wrong m-line) fails as
    // libwebrtc says.
    Promise<void> setRemoteDescription(const platform::webrtc::RTCSessionDescription& sdp);

    // Adds a remote candidate now, or holds it while no remote description is set or an ICE
    // restart is under way. One beyond maxRemoteCandidates since the last ICE restart is dropped
    // (the first one dropped logs a warning) and the promise is fulfilled.
    Promise<void> addIceCandidate(const platform::webrtc::RTCIceCandidate& candidate);

    // An answer (mandatory constraints from the map when given).
    Promise<platform::webrtc::RTCSessionDescription> createAnswer(
        const std::optional<std::map<std::string, std::string>>& constraints = std::nullopt);
    Promise<platform::webrtc::RTCSessionDescription> setLocalDescription(
        const platform::webrtc::RTCSessionDescription& sdp);
    Promise<std::shared_ptr<platform::webrtc::RTCRtpTransceiver>> addTransceiver(
        const std::shared_ptr<platform::webrtc::RTCMediaStreamTrack>& track,
        const platform::webrtc::RTCRtpTransceiverInit& transceiverInit);
    Promise<void> removeTrack(const std::shared_ptr<platform::webrtc::RTCRtpSender>& sender);

    // Made on the WebRTC queue; the delegate is then set on the caller's thread (an empty one clears
    // it). Null when the peer connection makes no channel.
    std::shared_ptr<platform::webrtc::RTCDataChannel> dataChannel(
        const std::string& label, const platform::webrtc::RTCDataChannelConfiguration& configuration,
        std::weak_ptr<platform::webrtc::RTCDataChannelDelegate> delegate = {});

    // Stops events at once; on the transport's queue cancels a waiting offer request and stops
    // statistics, then (on the WebRTC queue) clears the peer connection's delegate, removes every
    // sender and closes the connection. Fulfilled once that last step is scheduled. Idempotent.
    Promise<void> close();
    bool isClosed() const { return closed_.load(); }

    // The peer connection itself: for the layer's thread-safe test hooks (fault injection); every
    // other call into it belongs on the WebRTC queue.
    const std::shared_ptr<platform::webrtc::RTCPeerConnection>& peerConnection() const { return pc_; }

    // Statistics every 1.0 s while on.
    void setReportStats(bool reportStats);

    // One statistics request's records: every "ssrc" report that names its track becomes a record
    // (rates against the record of the same source in `stats` as it stood before the request); the
    // records are then stored in `stats` by ssrc, later ones replacing earlier ones. Exposed for
    // tests.
    static std::vector<TrackStats> collectStats(const std::vector<platform::webrtc::RTCLegacyStatsReport>& reports,
                                                StatsMap& stats,
                                                TrackStats::Clock::time_point now = TrackStats::Clock::now());

    // The transport's serial queue.
    const std::shared_ptr<platform::dispatch::DispatchQueue>& queue() const { return queue_; }

    // RTCPeerConnectionDelegate: called on libwebrtc's signalling thread.
    void peerConnectionDidChangeConnectionState(const PeerConnection& pc,
                                                platform::webrtc::RTCPeerConnectionState state) override;
    void peerConnectionDidGenerateIceCandidate(const PeerConnection& pc,
                                               const platform::webrtc::RTCIceCandidate& candidate) override;
    void peerConnectionShouldNegotiate(const PeerConnection& pc) override;
    void peerConnectionDidAddReceiver(
        const PeerConnection& pc, const std::shared_ptr<platform::webrtc::RTCRtpReceiver>& receiver,
        const std::vector<std::shared_ptr<platform::webrtc::RTCMediaStream>>& streams) override;
    void peerConnectionDidRemoveReceiver(const PeerConnection& pc,
                                         const std::shared_ptr<platform::webrtc::RTCRtpReceiver>& receiver) override;
    void peerConnectionDidOpenDataChannel(const PeerConnection& pc,
                                          const std::shared_ptr<platform::webrtc::RTCDataChannel>& dataChannel) override;

private:
    struct Token {};

public:
    Transport(Token, pelorix::SignalTarget target, bool primary,
              std::shared_ptr<platform::webrtc::RTCPeerConnection> pc);

private:
    std::string targetText() const;
    // Queues one event for the observers, skipped when the transport is closed by then.
    void raise(std::function<void(Transport&, TransportDelegate&)> event);

    Promise<void> decideOffer(bool iceRestart, platform::webrtc::RTCMediaConstraints constraints, OnOffer onOffer);
    Promise<void> takeAnswer(const platform::webrtc::RTCSessionDescription& answer);
    // After a remote description was applied: the held candidates, then the follow-up offer.
    Promise<void> afterDescriptionApplied();
    Promise<void> afterRemoteDescription(size_t flushed);
    void holdOrAdd(const platform::webrtc::RTCIceCandidate& candidate, Promise<void> done);

    Promise<platform::webrtc::RTCSessionDescription> createOffer(const platform::webrtc::RTCMediaConstraints& constraints);
    Promise<platform::webrtc::RTCSessionDescription> setRemoteDescriptionPromise(
        const platform::webrtc::RTCSessionDescription& sdp);
    Promise<void> addIceCandidatePromise(const platform::webrtc::RTCIceCandidate& candidate);

    void onStatsTimer();
    void onStatsReports(std::vector<platform::webrtc::RTCLegacyStatsReport> reports);

    std::shared_ptr<platform::dispatch::DispatchQueue> queue_;
    std::atomic<bool> restartingIce_{false};
    std::atomic<size_t> remoteCandidates_{0};  // taken since the last ICE restart
    std::atomic<bool> renegotiate_{false};
    std::atomic<bool> closed_{false};

    mutable platform::Mutex mutex_;
    OnOffer onOffer_ GUARDED_BY(mutex_);
    std::function<void()> negotiate_ GUARDED_BY(mutex_);
    std::shared_ptr<platform::dispatch::DispatchWorkItem> debounceWorkItem_ GUARDED_BY(mutex_);

    const std::shared_ptr<platform::webrtc::RTCPeerConnection> pc_;
    std::vector<platform::webrtc::RTCIceCandidate> pendingCandidates_;  // only on queue_
    // Receivers whose remote side stopped sending (their m-section went inactive in the last remote
    // offer): their transceivers are stopped before the answer is made, so that the answer rejects
    // the m-section and the receive stream behind it is freed.
    std::set<std::string> silentReceivers_ GUARDED_BY(mutex_);
    // Stops the transceivers of silentReceivers_. On the WebRTC queue.
    void stopSilentReceivers();
    // The offer being made: settled once it is set as the local description (or has failed). Only
    // on queue_.
    Promise<void> offerMaking_ = Promise<void>::fulfilled();

    // What an answer to a sent offer must hold: the offer's m-lines (by mid, in order), and, when
    // the remote description at the offer's making had credentials, new ICE credentials exactly
    // when the offer restarted ICE.
    struct SentOffer {
        std::vector<std::string> mids;
        bool iceRestart = false;
        std::optional<std::string> remoteUfrag;  // of the remote description the offer was made over
    };
    struct AppliedAnswer {
        std::vector<std::string> mids;
        std::optional<std::string> ufrag;
    };
    // Only on queue_: the offer in the local description awaiting its answer; the answer applied
    // last; how many second answers may still come for offers sent again.
    std::optional<SentOffer> unanswered_;
    std::optional<AppliedAnswer> lastAnswer_;
    int owedAnswers_ = 0;
    // An ICE restart asked for while an offer was unanswered: made once that offer is answered.
    std::atomic<bool> restartPending_{false};

    // The timer is driven from the WebRTC queue, the stats completion and close(): the pointer is set
    // once at construction, every use of it holds timerMutex_.
    platform::Mutex timerMutex_;
    const std::shared_ptr<DispatchQueueTimer> statsTimer_ GUARDED_BY(timerMutex_);
    StatsMap stats_;  // only in the stats completion; completions never overlap
};

}  // namespace pelorix::sdk
