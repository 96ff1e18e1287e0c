// The data-channel pair: opening, DataPackets both ways on the "_reliable" and "_lossy" channels of
// both connections, the wire form, decoding failures, channel infos and the open completer.

#include <gtest/gtest.h>

#include <algorithm>

#include "Pelorix/Core/DataChannelPair.h"
#include "Pelorix/Protos/MessageCodec.h"
#include "TransportTestSupport.h"
#include "support/LogCapture.h"

namespace pelorix::sdk::testing {
namespace {

using platform::webrtc::RTCDataBuffer;

// Records the packets a pair decodes.
struct PacketSink {
    explicit PacketSink(Signal& s) : signal(s) {}
    // The returned function holds a bare pointer to this sink, so the sink must outlive any pair
    // that may still deliver to it.
    DataChannelPair::OnDataPacket callback() {
        return [this](const pelorix::DataPacket& p) {
            {
                // The inner scope frees the mutex before the notify below, so a test thread woken
                // to evaluate a predicate that calls size() does not find it still held here.
                std::lock_guard lock(mutex);
                packets.push_back(p);
            }
            signal.notify();
        };
    }
    // Hands out a copy made under the lock, so a test can index the result while further packets
    // arrive.
    std::vector<pelorix::DataPacket> take() {
        std::lock_guard lock(mutex);
        return packets;
    }
    size_t size() {
        std::lock_guard lock(mutex);
        return packets.size();
    }
    Signal& signal;
    std::mutex mutex;
    std::vector<pelorix::DataPacket> packets;
};

// Raw messages of a channel, for the wire form.
struct RawSink : platform::webrtc::RTCDataChannelDelegate {
    explicit RawSink(Signal& s) : signal(s) {}
    // A state change only wakes waiting tests, which then read the channel's state themselves;
    // nothing is recorded.
    void dataChannelDidChangeState(const std::shared_ptr<RTCDataChannel>&) override { signal.notify(); }
    void dataChannel(const std::shared_ptr<RTCDataChannel>& ch, const RTCDataBuffer& buffer) override {
        {
            std::lock_guard lock(mutex);
            // The label is stored with the bytes because one sink can serve several channels.
            // Building the string from iterators keeps zero bytes.
            messages.push_back({ch->label(), std::string(buffer.data.begin(), buffer.data.end())});
        }
        signal.notify();
    }
    std::vector<std::pair<std::string, std::string>> take() {
        std::lock_guard lock(mutex);
        return messages;
    }
    Signal& signal;
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> messages;
};

// Builds the payload message only; the DataPacket around it and its kind are added by
// DataChannelPair::send. With no destinations the repeated field stays empty and adds nothing to
// the serialized form.
pelorix::UserPacket userPacket(const std::string& sid, const std::string& payload,
                               std::vector<std::string> destinations = {}) {
    pelorix::UserPacket p;
    p.set_participant_sid(sid);
    p.set_payload(payload);
    for (auto& d : destinations) p.add_destination_sids(d);
    return p;
}

// Matches by label and not by position, so the order in which channels were reported does not
// matter. A channel with another label is ignored.
void attachByLabel(DataChannelPair& pair, const std::vector<std::shared_ptr<RTCDataChannel>>& channels) {
    for (const auto& ch : channels) {
        if (ch->label() == "_reliable") pair.setReliable(ch);
        if (ch->label() == "_lossy") pair.setLossy(ch);
    }
}

// Four pairs form two links: clientPublisherPair talks to serverReceivingPair over channels the
// client made, and serverSendingPair talks to clientSubscriberPair over channels the server made.
// SetUp gives the making sides their channels without connecting, so a test can look at the state
// before negotiation; connectAndAttach then connects and gives the receiving sides theirs.
class DataChannelPairLoopbackTest : public TransportPairTest {
protected:
    // Client publisher channels (made by the client) and server-opened channels (the subscriber
    // side's pair in the engine), each picked up by the other side through transportDidOpen.
    void SetUp() override {
        TransportPairTest::SetUp();
        clientPublisherPair = std::make_shared<DataChannelPair>(pelorix::PUBLISHER);
        clientSubscriberPair = std::make_shared<DataChannelPair>(pelorix::SUBSCRIBER);
        serverReceivingPair = std::make_shared<DataChannelPair>(pelorix::PUBLISHER);
        serverSendingPair = std::make_shared<DataChannelPair>(pelorix::SUBSCRIBER);

        openClientChannels();
        clientPublisherPair->setReliable(reliable);
        clientPublisherPair->setLossy(lossy);
        serverSendingPair->setReliable(
            server->dataChannel("_reliable", WebRTCFactory::createDataChannelConfiguration(true, -1)));
        serverSendingPair->setLossy(server->dataChannel("_lossy", WebRTCFactory::createDataChannelConfiguration(true, 0)));

        // Callbacks are set before anything connects, so not even the earliest packet can arrive
        // at a pair without one.
        clientPublisherPair->setOnDataPacket(atClientPublisher.callback());
        clientSubscriberPair->setOnDataPacket(atClientSubscriber.callback());
        serverReceivingPair->setOnDataPacket(atServerReceiving.callback());
        serverSendingPair->setOnDataPacket(atServerSending.callback());
    }

    void TearDown() override {
        // Pairs are closed, and waited for, before the base fixture is torn down and while the
        // sinks that their callbacks point to still exist. A pair that the test already closed can
        // be closed again: it holds no channels by then and its close still resolves.
        for (auto& p : {clientPublisherPair, clientSubscriberPair, serverReceivingPair, serverSendingPair}) p->close().wait(10);
        TransportPairTest::TearDown();
    }

    // Connects, then attaches the channels that each side received.
    void connectAndAttach() {
        connect();
        ASSERT_TRUE(signal.waitUntil([&] {
            // Both sides must have been told of exactly two channels before attaching, since
            // attachByLabel works on a snapshot and would miss one that came later.
            return serverEvents->read([&] { return serverEvents->channels.size(); }) == 2 &&
                   clientEvents->read([&] { return clientEvents->channels.size(); }) == 2;
        }));
        attachByLabel(*serverReceivingPair, serverEvents->read([&] { return serverEvents->channels; }));
        attachByLabel(*clientSubscriberPair, clientEvents->read([&] { return clientEvents->channels; }));
        for (auto& p : {clientPublisherPair, clientSubscriberPair, serverReceivingPair, serverSendingPair}) {
            // An empty failureText means the promise was fulfilled, so a failure or time-out shows
            // up here as its own text in the assertion.
            ASSERT_EQ(failureText(p->openCompleter().timeout(client->queue(), 20)), "");
            EXPECT_TRUE(p->isOpen());
        }
    }

    std::shared_ptr<DataChannelPair> clientPublisherPair, clientSubscriberPair, serverReceivingPair, serverSendingPair;
    // The sinks share one signal, so a waitUntil on it is woken by a packet at any of the four and
    // its predicate decides which one counts.
    PacketSink atClientPublisher{signal}, atClientSubscriber{signal}, atServerReceiving{signal}, atServerSending{signal};
};

TEST_F(DataChannelPairLoopbackTest, BothPairsOpenAndCarryPacketsBothWaysWithTheKindOfTheirChannel) {
    connectAndAttach();

    // The pointers are borrowed from the fixture, which outlives the table.
    struct Case {
        DataChannelPair* from;
        PacketSink* to;
        Reliability reliability;
        pelorix::DataPacket::Kind kind;
    };
    const Case cases[] = {
        {clientPublisherPair.get(), &atServerReceiving, Reliability::reliable, pelorix::DataPacket::RELIABLE},
        {clientPublisherPair.get(), &atServerReceiving, Reliability::lossy, pelorix::DataPacket::LOSSY},
        {serverSendingPair.get(), &atClientSubscriber, Reliability::reliable, pelorix::DataPacket::RELIABLE},
        {serverSendingPair.get(), &atClientSubscriber, Reliability::lossy, pelorix::DataPacket::LOSSY},
        // The channels carry messages back too.
        {serverReceivingPair.get(), &atClientPublisher, Reliability::lossy, pelorix::DataPacket::LOSSY},
        {clientSubscriberPair.get(), &atServerSending, Reliability::reliable, pelorix::DataPacket::RELIABLE},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        PacketSink& sink = *c.to;
        // Sinks are reused between cases, so arrival is judged by growth and not by a fixed count:
        // the first two cases both end at atServerReceiving, and the second starts with one packet
        // already there.
        const size_t before = sink.size();
        // The explicit length 3 is needed because the payload starts with a zero byte, which would
        // otherwise end the literal at once. The case number makes each packet distinct: case 2
        // sends sid "PA_2" and the bytes 00 01 ff followed by the character 2, so a packet left
        // from an earlier case cannot pass for it.
        auto sent = userPacket("PA_" + std::to_string(n), std::string("\x00\x01\xff", 3) + std::to_string(n), {"PA_x", "PA_y"});
        ASSERT_NO_THROW(c.from->send(sent, c.reliability));
        ASSERT_TRUE(signal.waitUntil([&] { return sink.size() > before; }));
        auto got = sink.take().back();
        // The sender passed a UserPacket, which carries no kind; the value seen here was put in by
        // send from the reliability argument.
        EXPECT_EQ(got.kind(), c.kind);
        ASSERT_EQ(got.value_case(), pelorix::DataPacket::kUser);
        EXPECT_EQ(got.user().participant_sid(), sent.participant_sid());
        EXPECT_EQ(got.user().payload(), sent.payload());
        ASSERT_EQ(got.user().destination_sids_size(), 2);
        EXPECT_EQ(got.user().destination_sids(1), "PA_y");
        ++n;
    }
}

TEST_F(DataChannelPairLoopbackTest, WireFormIsOneDataPacketWithTheKindWrittenOnlyForLossy) {
    // Plain connect() leaves serverReceivingPair without channels, so the raw sink can be the
    // delegate of the server's ends and see the bytes undecoded.
    connect();
    auto raw = std::make_shared<RawSink>(signal);
    ASSERT_TRUE(signal.waitUntil([&] { return serverEvents->read([&] { return serverEvents->channels.size(); }) == 2; }));
    for (auto& ch : serverEvents->read([&] { return serverEvents->channels; })) ch->setDelegate(raw);
    ASSERT_EQ(failureText(clientPublisherPair->openCompleter().timeout(client->queue(), 20)), "");

    auto packet = userPacket("PA_1", "abc");
    clientPublisherPair->send(packet, Reliability::reliable);
    clientPublisherPair->send(packet, Reliability::lossy);
    ASSERT_TRUE(signal.waitUntil([&] { return raw->take().size() == 2; }));

    std::string user;
    ASSERT_TRUE(packet.SerializeToString(&user));
    // 0x12 is the protobuf tag for field 2, length-delimited (2 << 3 | 2). The length fits in the
    // single byte only while the user packet is shorter than 128 bytes; a longer payload would
    // need a multi-byte varint here.
    const std::string field2 = std::string("\x12") + char(user.size()) + user;
    std::map<std::string, std::string> byLabel;
    // The two channels are independent streams, so either message may arrive first; keying by
    // label makes the checks independent of that order.
    for (auto& [label, bytes] : raw->take()) byLabel[label] = bytes;
    EXPECT_EQ(byLabel["_reliable"], field2) << "RELIABLE is the default kind and is not written";
    // 0x08 is the tag for field 1 as a varint (1 << 3 | 0), and 0x01 is its value, LOSSY.
    EXPECT_EQ(byLabel["_lossy"], std::string("\x08\x01") + field2);
}

TEST_F(DataChannelPairLoopbackTest, EveryDecodablePacketReachesTheCallbackAndOthersAreLoggedAndDropped) {
    connectAndAttach();
    pelorix::testing::LogCapture logs;
    // The client's end of the server-opened "_reliable" channel; the server's pair decodes.
    std::shared_ptr<RTCDataChannel> channel;
    for (auto& ch : clientEvents->read([&] { return clientEvents->channels; })) {
        if (ch->label() == "_reliable") channel = ch;
    }
    ASSERT_TRUE(channel);

    pelorix::DataPacket speaker;
    auto* s = speaker.mutable_speaker()->add_speakers();
    s->set_sid("PA_speaker");
    s->set_level(0.5f);
    s->set_active(true);
    // A packet with a kind but no value is still valid protobuf, so it must reach the callback,
    // with value_case() reporting VALUE_NOT_SET.
    pelorix::DataPacket kindOnly;
    kindOnly.set_kind(pelorix::DataPacket::LOSSY);

    auto bytes = [](const pelorix::DataPacket& p) {
        std::string out;
        p.SerializeToString(&out);
        return RTCDataBuffer(std::vector<uint8_t>(out.begin(), out.end()), true);
    };
    const size_t before = atServerSending.size();
    // The undecodable message goes first on purpose. The channel delivers in order, so once the
    // two good packets are in, the bad one has been handled too and its log line can be checked
    // without a wait of its own.
    ASSERT_TRUE(channel->sendData(RTCDataBuffer::text("not a packet \xff\xfe")));
    ASSERT_TRUE(channel->sendData(bytes(speaker)));
    ASSERT_TRUE(channel->sendData(bytes(kindOnly)));
    // Three messages were sent but only two are expected, which also shows that the bad one did
    // not reach the callback.
    ASSERT_TRUE(signal.waitUntil([&] { return atServerSending.size() == before + 2; }));

    auto got = atServerSending.take();
    EXPECT_EQ(got[before].value_case(), pelorix::DataPacket::kSpeaker);
    ASSERT_EQ(got[before].speaker().speakers_size(), 1);
    EXPECT_EQ(got[before].speaker().speakers(0).sid(), "PA_speaker");
    EXPECT_EQ(got[before + 1].value_case(), pelorix::DataPacket::VALUE_NOT_SET);
    EXPECT_EQ(got[before + 1].kind(), pelorix::DataPacket::LOSSY);
    EXPECT_TRUE(logs.contains("could not decode data message"));

    // The channel stays in use after a bad message.
    serverReceivingPair->send(userPacket("PA_2", "still"), Reliability::reliable);
    EXPECT_TRUE(signal.waitUntil([&] { return atClientPublisher.size() == 1; }));
}

TEST_F(DataChannelPairLoopbackTest, InfosListLossyFirstWithIdsOnceAssigned) {
    auto infos = clientPublisherPair->infos();
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].label(), "_lossy");
    EXPECT_EQ(infos[1].label(), "_reliable");
    for (auto& info : infos) EXPECT_EQ(info.target(), pelorix::PUBLISHER);
    // Not negotiated yet: no ids assigned.
    EXPECT_EQ(infos[0].id(), 0u);
    EXPECT_EQ(infos[1].id(), 0u);

    connectAndAttach();
    infos = clientPublisherPair->infos();
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].id(), uint32_t(lossy->channelId()));
    EXPECT_EQ(infos[1].id(), uint32_t(reliable->channelId()));
    // Both channels belong to the same connection, where a stream id can be in use by only one
    // channel.
    EXPECT_NE(infos[0].id(), infos[1].id());
    // A pair whose own target is SUBSCRIBER still reports PUBLISHER.
    for (auto& info : clientSubscriberPair->infos()) EXPECT_EQ(info.target(), pelorix::PUBLISHER);
}

TEST_F(DataChannelPairLoopbackTest, AttachingChannelsThatAreAlreadyOpenFulfilsOnTheSecondAttach) {
    connectAndAttach();
    // These channels are already open and held by clientSubscriberPair, so no later change to open
    // will come to announce them; the new pair has to look at their state when they are attached.
    auto late = std::make_shared<DataChannelPair>(pelorix::SUBSCRIBER);
    auto channels = clientEvents->read([&] { return clientEvents->channels; });
    // connectAndAttach has made sure there are exactly two channels, one per label, so if the
    // first is not the wanted one the second must be.
    auto reliableEnd = channels[0]->label() == "_reliable" ? channels[0] : channels[1];
    auto lossyEnd = channels[0]->label() == "_lossy" ? channels[0] : channels[1];

    late->setLossy(lossyEnd);
    EXPECT_FALSE(late->isOpen());
    EXPECT_TRUE(late->openCompleter().isPending()) << "one open channel is not enough";
    late->setReliable(reliableEnd);
    EXPECT_TRUE(late->isOpen());
    EXPECT_TRUE(late->openCompleter().isFulfilled()) << "fulfilled by the attach itself";
    // This pair is local to the test and TearDown does not know it, so it is closed here.
    late->close().wait(10);
}

TEST_F(DataChannelPairLoopbackTest, ClosedChannelsFailSendingAndCloseTheChannels) {
    connectAndAttach();
    ASSERT_EQ(failureText(clientPublisherPair->close()), "");
    EXPECT_FALSE(clientPublisherPair->isOpen());
    EXPECT_TRUE(clientPublisherPair->infos().empty());
    // The pair has let go of its channels, but the fixture keeps its own references, through which
    // their state can still be read.
    EXPECT_TRUE(signal.waitUntil([&] {
        return reliable->readyState() == platform::webrtc::RTCDataChannelState::closed &&
               lossy->readyState() == platform::webrtc::RTCDataChannelState::closed;
    }));
    // Caught by hand, and not with EXPECT_THROW, so that the kind and message can be checked as
    // well. The message is the same as for a pair that never had channels.
    try {
        clientPublisherPair->send(userPacket("PA_1", "x"), Reliability::reliable);
        FAIL() << "sent on a closed pair";
    } catch (const InternalError& e) {
        EXPECT_EQ(e.kind(), InternalError::Kind::state);
        EXPECT_EQ(e.message(), "Data channel is nil");
    }
}

TEST_F(DataChannelPairLoopbackTest, CloseResolvesOnlyOnceTheClosingHandshakeIsOver) {
    connectAndAttach();
    // Taken before the close, so the server's ends can be followed afterwards.
    auto atServer = serverEvents->read([&] { return serverEvents->channels; });
    ASSERT_EQ(atServer.size(), 2u);
    ASSERT_EQ(failureText(clientPublisherPair->close()), "");
    // Both streams are reset both ways by then: the connections may go without leaving a reset to a
    // dead association.
    EXPECT_EQ(reliable->readyState(), platform::webrtc::RTCDataChannelState::closed);
    // Read without waiting, unlike the server's ends below: the closed state must already hold
    // when close() resolves, and a wait here would hide a promise that resolves too early.
    EXPECT_EQ(lossy->readyState(), platform::webrtc::RTCDataChannelState::closed);
    // The other side's ends follow within the same exchange.
    EXPECT_TRUE(signal.waitUntil([&] {
        return std::all_of(atServer.begin(), atServer.end(), [](const auto& channel) {
            return channel->readyState() == platform::webrtc::RTCDataChannelState::closed;
        });
    }));
}

// Closed before its connection came up: the pair lets go of its channels at once but leaves them
// to the connection's own close (which the engine always does next). Closing a channel by hand
// while libwebrtc is still setting it up (before the association gives it its stream id) can abort
// the process when the id then comes.
TEST_F(DataChannelPairLoopbackTest, AChannelStillConnectingIsLeftToItsConnectionsClose) {
    // Guards the premise: if the channels were past connecting, the rest would test an ordinary
    // close.
    ASSERT_EQ(reliable->readyState(), platform::webrtc::RTCDataChannelState::connecting);
    ASSERT_EQ(failureText(clientPublisherPair->close()), "");
    EXPECT_FALSE(clientPublisherPair->isOpen());
    EXPECT_TRUE(clientPublisherPair->infos().empty());
    connect();
    // The pair is already closed, so reaching open can only be seen through the fixture's
    // references. A channel closed by the pair would never get there.
    EXPECT_TRUE(signal.waitUntil([&] {
        return reliable->readyState() == platform::webrtc::RTCDataChannelState::open &&
               lossy->readyState() == platform::webrtc::RTCDataChannelState::open;
    })) << "the channels were closed by hand while connecting";
}

TEST_F(DataChannelPairLoopbackTest, ChannelThatRefusesTheMessageIsReported) {
    // Attached but never negotiated: the channels are not open and refuse every message.
    try {
        // SetUp attached the channels, so the lookup succeeds and the error comes from the
        // channel's refusal, which is why the message differs from "Data channel is nil".
        clientPublisherPair->send(userPacket("PA_1", "x"), Reliability::lossy);
        FAIL() << "no error";
    } catch (const InternalError& e) {
        EXPECT_EQ(e.kind(), InternalError::Kind::state);
        EXPECT_EQ(e.message(), "sendData returned false");
    }
}

// Without channels: the completer and the failures that need no connection.
TEST(DataChannelPairTest, CloseFailsTheWaitingCompleterAndPutsAFreshOneInItsPlace) {
    auto pair = std::make_shared<DataChannelPair>(pelorix::PUBLISHER);
    // Kept from before the close, so the test can tell the completer that failed from the one that
    // replaced it.
    auto first = pair->openCompleter();
    EXPECT_TRUE(first.isPending());
    EXPECT_FALSE(pair->isOpen());

    EXPECT_EQ(failureText(pair->close()), "") << "closing no channels still resolves";
    EXPECT_EQ(failureText(first), "InternalError.state openCompleter did not complete");
    auto second = pair->openCompleter();
    EXPECT_FALSE(second == first);
    EXPECT_TRUE(second.isPending());

    // A second round shows that the replacement is failed and replaced in its turn, so nobody
    // waiting on a closed pair is left hanging.
    EXPECT_EQ(failureText(pair->close()), "");
    EXPECT_EQ(failureText(second), "InternalError.state openCompleter did not complete");
    EXPECT_TRUE(pair->openCompleter().isPending());
}

TEST(DataChannelPairTest, SendingWithAChannelMissingThrowsAndSendsNothing) {
    auto pair = std::make_shared<DataChannelPair>(pelorix::PUBLISHER);
    for (auto reliability : {Reliability::reliable, Reliability::lossy}) {
        try {
            pair->send(userPacket("PA_1", "x"), reliability);
            // ADD_FAILURE lets the loop go on to the other reliability, where FAIL would leave the
            // test.
            ADD_FAILURE() << "no error";
        } catch (const InternalError& e) {
            EXPECT_EQ(e.kind(), InternalError::Kind::state);
            EXPECT_EQ(e.message(), "Data channel is nil");
        }
    }
    EXPECT_TRUE(pair->infos().empty());
}

TEST(DataChannelPairTest, MessagesThatAreNotDataPacketsAreDroppedWithAnErrorLog) {
    auto pair = std::make_shared<DataChannelPair>(pelorix::SUBSCRIBER);
    int calls = 0;
    pair->setOnDataPacket([&](const pelorix::DataPacket&) { ++calls; });
    pelorix::testing::LogCapture logs;
    // Three ways to be malformed: a tag varint whose continuation bits never end, field 2
    // announcing 5 bytes with only 2 following, and a length-delimited tag with no length behind
    // it. The second literal is split because "ab" are hex digits and would otherwise be read as
    // part of the \x05 escape.
    const std::vector<std::string> bad = {std::string("\xff\xff\xff", 3), std::string("\x12\x05" "ab", 4),
                                          std::string("\x0a", 1)};
    for (const auto& bytes : bad) {
        // Calls the delegate method directly with a null channel, so decoding is tested without
        // any connection and the call count can be checked right after the loop.
        pair->dataChannel(nullptr, RTCDataBuffer(std::vector<uint8_t>(bytes.begin(), bytes.end()), true));
    }
    EXPECT_EQ(calls, 0);
    size_t errors = 0;
    // Other log lines may be captured too, so only the matching ones are counted; the total must
    // be one per bad message.
    for (auto& r : logs.records()) {
        if (r.message.find("could not decode data message") != std::string::npos) {
            EXPECT_EQ(r.level, platform::logging::Level::error);
            ++errors;
        }
    }
    EXPECT_EQ(errors, bad.size());
}

}  // namespace
}  // namespace pelorix::sdk::testing
