#pragma once
// The "_reliable" and "_lossy" data channels of one peer connection: sends user packets on them
// and decodes every message that arrives on either as one DataPacket.
//
// Threads: attach, send and close may be called from any thread except the WebRTC queue (send
// and close use it); the channel callbacks arrive on libwebrtc's thread, and onDataPacket is called
// there. The fields are guarded by one mutex that is never held while calling out (into a channel,
// the callback or a promise).

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Pelorix/Protos/pelorix_models.pb.h"
#include "Pelorix/Protos/pelorix_rtc.pb.h"
#include "Pelorix/Support/Loggable.h"
#include "Pelorix/Support/PromiseHelpers.h"
#include "Pelorix/Types/Reliability.h"
#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/webrtc/RTCDataChannel.h"

namespace pelorix::sdk {

class DataChannelPair : public platform::webrtc::RTCDataChannelDelegate,
                        public Loggable,
                        public std::enable_shared_from_this<DataChannelPair> {
public:
    using OnDataPacket = std::function<void(const pelorix::DataPacket&)>;
    using Channel = std::shared_ptr<platform::webrtc::RTCDataChannel>;

    // Stores the channels as they are (without becoming their delegate).
    explicit DataChannelPair(pelorix::SignalTarget target, Channel reliableChannel = nullptr,
                             Channel lossyChannel = nullptr);

    // The connection the pair belongs to; nothing here reads it.
    const pelorix::SignalTarget target;

    // Receives every packet decoded on either channel, on libwebrtc's thread.
    void setOnDataPacket(OnDataPacket onDataPacket);

    // Fulfilled once both channels are attached and open; close() rejects it and puts a fresh one in
    // its place. Read it each time: it is a different promise after every close().
    Promise<void> openCompleter() const;

    // Both channels attached and open.
    bool isOpen() const;

    // Attach a channel (an empty one detaches) and become its delegate. The replaced channel is
    // neither closed nor released as delegate.
    void setReliable(Channel channel);
    void setLossy(Channel channel);

    // Detaches both channels, fails a pending openCompleter with InternalError.state
    // "openCompleter did not complete" and makes a fresh one, and closes the detached channels on the
    // WebRTC queue (one still connecting is left to its peer connection's close, which follows);
    // fulfilled once those that were open have reached the closed state (the closing
    // handshake with the other side is over), or after kCloseLimit seconds, so that a close that
    // never finishes cannot hold up the caller. A channel this pair is not the delegate of reports
    // no state: its close is judged by the limit alone unless it is closed at once.
    Promise<void> close();
    static constexpr double kCloseLimit = 2.0;

    // Wraps the packet into a DataPacket of the matching kind and sends it in the binary encoding.
    // Throws InternalError.state "Data channel is nil" when a channel is missing and "sendData
    // returned false" when the channel refuses the message.
    void send(const pelorix::UserPacket& userPacket, Reliability reliability);

    // The attached channels, lossy first, then reliable.
    std::vector<pelorix::DataChannelInfo> infos() const;

    // RTCDataChannelDelegate
    void dataChannelDidChangeState(const Channel& dataChannel) override;
    void dataChannel(const Channel& dataChannel, const platform::webrtc::RTCDataBuffer& buffer) override;

private:
    void attach(Channel DataChannelPair::*field, Channel channel);
    // Fulfils the current completer when both channels are open.
    void fulfilIfOpen();
    static bool isOpen(const Channel& reliable, const Channel& lossy);
    // Fulfils the closes whose channels have all reached the closed state.
    void settleClosings();

    // A close() under way: its channels and its promise.
    struct Closing {
        Channel reliable;
        Channel lossy;
        Promise<void> done;
    };

    mutable platform::Mutex mutex_;
    OnDataPacket onDataPacket_ GUARDED_BY(mutex_);
    Promise<void> openCompleter_ GUARDED_BY(mutex_);
    Channel reliableChannel_ GUARDED_BY(mutex_);
    Channel lossyChannel_ GUARDED_BY(mutex_);
    std::vector<Closing> closings_ GUARDED_BY(mutex_);
};

}  // namespace pelorix::sdk
