#include "Pelorix/Core/DataChannelPair.h"

#include <algorithm>
#include <string>

#include "Pelorix/Extensions/WebRTCFactory.h"
#include "Pelorix/Extensions/SignallingConversions.h"
#include "Pelorix/Extensions/WebRTCDefaults.h"
#include "Pelorix/Protos/MessageCodec.h"
#include "Pelorix/Types/Errors.h"

namespace pelorix::sdk {

using platform::webrtc::RTCDataBuffer;
using platform::webrtc::RTCDataChannelState;

DataChannelPair::DataChannelPair(pelorix::SignalTarget target, Channel reliableChannel, Channel lossyChannel)
    : target(target), reliableChannel_(std::move(reliableChannel)), lossyChannel_(std::move(lossyChannel)) {}

void DataChannelPair::setOnDataPacket(OnDataPacket onDataPacket) {
    std::lock_guard lock(mutex_);
    onDataPacket_ = std::move(onDataPacket);
}

Promise<void> DataChannelPair::openCompleter() const {
    std::lock_guard lock(mutex_);
    return openCompleter_;
}

bool DataChannelPair::isOpen(const Channel& reliable, const Channel& lossy) {
    return reliable && lossy && reliable->readyState() == RTCDataChannelState::open &&
           lossy->readyState() == RTCDataChannelState::open;
}

bool DataChannelPair::isOpen() const {
    Channel reliable, lossy;
    {
        std::lock_guard lock(mutex_);
        reliable = reliableChannel_;
        lossy = lossyChannel_;
    }
    return isOpen(reliable, lossy);
}

void DataChannelPair::fulfilIfOpen() {
    Channel reliable, lossy;
    Promise<void> completer;
    {
        std::lock_guard lock(mutex_);
        reliable = reliableChannel_;
        lossy = lossyChannel_;
        completer = openCompleter_;
    }
    if (!isOpen(reliable, lossy)) return;
    // The channels may have been replaced or detached meanwhile: fulfil only the completer that
    // still belongs to these channels.
    bool current;
    {
        std::lock_guard lock(mutex_);
        current = reliableChannel_ == reliable && lossyChannel_ == lossy && openCompleter_ == completer;
    }
    if (current) completer.fulfill();
}

void DataChannelPair::attach(Channel DataChannelPair::*field, Channel channel) {
    {
        std::lock_guard lock(mutex_);
        this->*field = channel;
    }
    if (channel) channel->setDelegate(weak_from_this());
    fulfilIfOpen();
}

void DataChannelPair::setReliable(Channel channel) { attach(&DataChannelPair::reliableChannel_, std::move(channel)); }

void DataChannelPair::setLossy(Channel channel) { attach(&DataChannelPair::lossyChannel_, std::move(channel)); }

Promise<void> DataChannelPair::close() {
    Channel reliable, lossy;
    Promise<void> previous;
    Promise<void> closed;
    {
        std::lock_guard lock(mutex_);
        reliable = std::exchange(reliableChannel_, nullptr);
        lossy = std::exchange(lossyChannel_, nullptr);
        previous = std::exchange(openCompleter_, Promise<void>());
    }
    previous.reject(InternalError::state("openCompleter did not complete"));
    if (!reliable && !lossy) return Promise<void>::fulfilled();
    // Only a channel that is open (or already closing) has a handshake to wait for; one that never
    // opened just ends.
    auto awaited = [](const Channel& channel) -> Channel {
        if (!channel) return nullptr;
        const auto state = channel->readyState();
        return state == RTCDataChannelState::open || state == RTCDataChannelState::closing ? channel : nullptr;
    };
    const Channel awaitedReliable = awaited(reliable), awaitedLossy = awaited(lossy);
    const bool awaiting = awaitedReliable || awaitedLossy;
    if (awaiting) {
        std::lock_guard lock(mutex_);
        closings_.push_back(Closing{awaitedReliable, awaitedLossy, closed});
    }

    // The closing handshake resets each channel's stream with the other side. Until it is over the
    // association must stay: a peer connection closed (or aborted by the other side) meanwhile
    // leaves the reset to a socket that is no longer connected.
    //
    // A channel still connecting is left to its peer connection's close, which always follows:
    // libwebrtc aborts the process when a channel it is still setting up (one waiting for its
    // stream id while the association comes up) is closed by hand and then given its id.
    std::weak_ptr<DataChannelPair> weak = weak_from_this();
    webRTCQueue()->async([weak, reliable, lossy, awaiting, closed] {
        for (const auto& channel : {reliable, lossy}) {
            if (channel && channel->readyState() != RTCDataChannelState::connecting) channel->close();
        }
        if (!awaiting) {
            closed.fulfill();
        } else if (auto self = weak.lock()) {
            self->settleClosings();
        }
    });
    // (The limit's handler names the close by its channels: holding `closed` there would make a
    // cycle with the promise that runs it until the limit.)
    return closed.timeout(webRTCQueue(), kCloseLimit)
        .recover(webRTCQueue(), [weak, awaitedReliable, awaitedLossy](std::exception_ptr) {
            if (auto self = weak.lock()) {
                self->log("data channels still closing after the limit; going on", LogLevel::debug);
                std::lock_guard lock(self->mutex_);
                std::erase_if(self->closings_, [&](const Closing& c) {
                    return c.reliable == awaitedReliable && c.lossy == awaitedLossy;
                });
            }
        });
}

void DataChannelPair::settleClosings() {
    std::vector<Closing> pending;
    {
        std::lock_guard lock(mutex_);
        pending = closings_;
    }
    if (pending.empty()) return;
    auto isClosed = [](const Channel& channel) {
        return !channel || channel->readyState() == RTCDataChannelState::closed;
    };
    std::vector<Promise<void>> done;
    for (const auto& closing : pending) {
        if (isClosed(closing.reliable) && isClosed(closing.lossy)) done.push_back(closing.done);
    }
    if (done.empty()) return;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(closings_, [&](const Closing& c) { return std::find(done.begin(), done.end(), c.done) != done.end(); });
    }
    for (const auto& promise : done) promise.fulfill();
}

void DataChannelPair::send(const pelorix::UserPacket& userPacket, Reliability reliability) {
    Channel channel;
    {
        std::lock_guard lock(mutex_);
        if (!reliableChannel_ || !lossyChannel_) throw InternalError::state("Data channel is nil");
        channel = reliability == Reliability::lossy ? lossyChannel_ : reliableChannel_;
    }

    pelorix::DataPacket packet;
    packet.set_kind(reliability == Reliability::lossy ? pelorix::DataPacket::LOSSY : pelorix::DataPacket::RELIABLE);
    *packet.mutable_user() = userPacket;
    std::string bytes;
    if (!packet.SerializeToString(&bytes)) throw InternalError::convert("Failed to serialize data packet");

    auto buffer = WebRTCFactory::createDataBuffer(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    if (!channel->sendData(buffer)) throw InternalError::state("sendData returned false");
}

std::vector<pelorix::DataChannelInfo> DataChannelPair::infos() const {
    Channel reliable, lossy;
    {
        std::lock_guard lock(mutex_);
        reliable = reliableChannel_;
        lossy = lossyChannel_;
    }
    std::vector<pelorix::DataChannelInfo> result;
    if (lossy) result.push_back(toPXInfoType(*lossy));
    if (reliable) result.push_back(toPXInfoType(*reliable));
    return result;
}

void DataChannelPair::dataChannelDidChangeState(const Channel&) {
    fulfilIfOpen();
    settleClosings();
}

void DataChannelPair::dataChannel(const Channel&, const RTCDataBuffer& buffer) {
    auto packet = pelorix::decodeBinary<pelorix::DataPacket>(
        std::string_view(reinterpret_cast<const char*>(buffer.data.data()), buffer.data.size()));
    if (!packet) {
        log("could not decode data message", LogLevel::error);
        return;
    }
    OnDataPacket callback;
    {
        std::lock_guard lock(mutex_);
        callback = onDataPacket_;
    }
    if (callback) callback(*packet);
}

}  // namespace pelorix::sdk
