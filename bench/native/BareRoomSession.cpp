/*
 * Joins a signalling server over a WebSocket, answers its offer through libwebrtc and reports when
 * the subscriber connection is up. connect opens the socket and runs the io_context on the calling
 * thread: the join message creates both peers, an offer starts the answer, and the connected
 * subscriber stops the loop. Peer callbacks come on another thread and post their work to that
 * loop, which keeps the socket, stage and error on the caller's thread. Posted work runs only
 * while connect or leave is inside run_for, and leave picks up the read that connect left pending.
 */
#include "bench/native/BareRoomSession.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <nlohmann/json.hpp>
#include <optional>

#include "Pelorix/Protos/pelorix_rtc.pb.h"
#include "api/jsep.h"
#include "platform/webrtc/native/Native.h"

namespace platform::webrtc {

// Reaches the factory's native objects (declared here, defined with the factory).
::webrtc::PeerConnectionFactoryInterface& nativeFactory(RTCPeerConnectionFactory& factory);

namespace baseline {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using PCI = ::webrtc::PeerConnectionInterface;

// The parts of "ws://host:port/target".
struct WsUrl {
  std::string host;
  uint16_t port = 0;
  std::string target;
};

std::optional<WsUrl> splitUrl(const std::string& url) {
  const std::string scheme = "ws://";
  if (url.rfind(scheme, 0) != 0) return std::nullopt;
  const auto rest = url.substr(scheme.size());
  const auto slash = rest.find('/');
  const auto authority = rest.substr(0, slash);
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos || slash == std::string::npos) return std::nullopt;
  WsUrl out;
  out.host = authority.substr(0, colon);
  // The last colon ends the host, so an IPv6 host arrives here whole with its brackets. They come
  // off because make_address takes the bare address; open puts them back for the Host header.
  if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']') out.host = out.host.substr(1, out.host.size() - 2);
  try {
    out.port = static_cast<uint16_t>(std::stoi(authority.substr(colon + 1)));
  } catch (...) {
    return std::nullopt;
  }
  out.target = rest.substr(slash);
  return out;
}

// libwebrtc's completion callbacks as functions.
class SetDone : public ::webrtc::SetLocalDescriptionObserverInterface,
                public ::webrtc::SetRemoteDescriptionObserverInterface {
 public:
  explicit SetDone(std::function<void(::webrtc::RTCError)> done) : done_(std::move(done)) {}
  void OnSetLocalDescriptionComplete(::webrtc::RTCError error) override { done_(std::move(error)); }
  void OnSetRemoteDescriptionComplete(::webrtc::RTCError error) override { done_(std::move(error)); }

 private:
  std::function<void(::webrtc::RTCError)> done_;
};

class Created : public ::webrtc::CreateSessionDescriptionObserver {
 public:
  // The callback takes over the raw description and has to free it or pass it on; null stands for
  // a failure.
  explicit Created(std::function<void(::webrtc::SessionDescriptionInterface*)> done) : done_(std::move(done)) {}
  void OnSuccess(::webrtc::SessionDescriptionInterface* d) override { done_(d); }
  void OnFailure(::webrtc::RTCError) override { done_(nullptr); }

 private:
  std::function<void(::webrtc::SessionDescriptionInterface*)> done_;
};

}  // namespace

// Has to be owned by a shared_ptr, because answer calls weak_from_this to guard callbacks that may
// come after the session is gone.
struct BareRoomSession::Impl : std::enable_shared_from_this<Impl> {
  // One connection and its observer; callbacks come on libwebrtc's signalling thread and are handed
  // to the socket's thread.
  struct Peer : ::webrtc::PeerConnectionObserver {
    Impl* owner = nullptr;
    pelorix::SignalTarget target = pelorix::PUBLISHER;
    rtc::scoped_refptr<PCI> pc;

    void OnSignalingChange(PCI::SignalingState) override {}
    void OnDataChannel(rtc::scoped_refptr<::webrtc::DataChannelInterface>) override {}
    void OnIceGatheringChange(PCI::IceGatheringState) override {}
    void OnIceCandidate(const ::webrtc::IceCandidateInterface* c) override {
      std::string line;
      c->ToString(&line);
      // The client's form: sdpMLineIndex, sdpMid, candidate, in that order.
      nlohmann::ordered_json json;
      json["sdpMLineIndex"] = c->sdp_mline_index();
      json["sdpMid"] = c->sdp_mid();
      json["candidate"] = line;
      pelorix::SignalRequest request;
      request.mutable_trickle()->set_candidateinit(json.dump());
      request.mutable_trickle()->set_target(target);
      // The bytes are built here and moved into the handler, since the outbox and the socket
      // belong to the thread that runs the loop.
      owner->post([o = owner, bytes = request.SerializeAsString()]() mutable { o->write(std::move(bytes)); });
    }
    // Only two states matter: connected may end the wait and failed ends it with an error. The
    // states in between are passed over, so a stalled connection shows up as the bound running
    // out.
    void OnConnectionChange(PCI::PeerConnectionState s) override {
      if (s == PCI::PeerConnectionState::kConnected) {
        owner->post([o = owner, t = target] { o->transportConnected(t); });
      } else if (s == PCI::PeerConnectionState::kFailed) {
        owner->post([o = owner] { o->fail("a peer connection failed"); });
      }
    }
  };

  Impl(RTCPeerConnectionFactory& f, const RTCConfiguration& c) : factory(nativeFactory(f)), configuration(toNative(c)) {
    subscriber.owner = publisher.owner = this;
    subscriber.target = pelorix::SUBSCRIBER;
    publisher.target = pelorix::PUBLISHER;
  }

  ~Impl() { closePeers(); }

  template <class F>
  void post(F f) {
    // Queues the work even while the loop is stopped; it then waits for the next run_for.
    asio::post(ioc, std::move(f));
  }

  // MARK: socket

  void open(const WsUrl& url) {
    stage = "socket";
    ws.emplace(ioc);
    beast::error_code bad;
    const auto address = asio::ip::make_address(url.host, bad);
    // No name lookup is done. This fail stops the loop before it has run, so the run_for in
    // connect returns at once with the error.
    if (bad) return fail("not an IP address: " + url.host);
    tcp::endpoint endpoint(address, url.port);
    const std::string host =
        (address.is_v6() ? "[" + url.host + "]" : url.host) + ":" + std::to_string(url.port);
    beast::get_lowest_layer(*ws).async_connect(endpoint, [this, host, target = url.target](beast::error_code ec) {
      if (ec) return fail("connect: " + ec.message());
      beast::error_code ignored;
      // Sends small signalling messages at once instead of letting TCP hold them to be merged. A
      // refusal costs only time, so the error is dropped.
      beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true), ignored);
      ws->async_handshake(host, target, [this](beast::error_code ec) {
        if (ec) return fail("handshake: " + ec.message());
        stage = "join";
        // Serialized protobuf is not valid UTF-8 in general, which a text message would have to
        // be.
        ws->binary(true);
        read();
      });
    });
  }

  void read() {
    // One read is outstanding at a time, and each completion starts the next. When the loop stops
    // on success, the read stays pending, and leave uses it to see the server close the socket.
    ws->async_read(incoming, [this](beast::error_code ec, size_t) {
      if (ec) {
        if (leaving) return ioc.stop();
        return fail("read: " + ec.message());
      }
      pelorix::SignalResponse response;
      const bool parsed = response.ParseFromString(beast::buffers_to_string(incoming.data()));
      // Empties the buffer so that the next message starts clean; async_read appends to what is
      // there. A message that does not parse is skipped and reading goes on.
      incoming.consume(incoming.size());
      if (parsed) handle(response);
      read();
    });
  }

  void write(std::string bytes) {
    // Beast allows one async_write at a time, so the front entry is the one being sent and stays
    // queued until it is done. With two quick calls, the first makes the size 1 and starts
    // writing; the second makes it 2 and waits for writeNext to reach it.
    outbox.push_back(std::move(bytes));
    if (outbox.size() == 1) writeNext();
  }

  void writeNext() {
    // The buffer points into the front string without copying it. Adding to the back of a deque
    // leaves that string in place, so write may queue more meanwhile.
    ws->async_write(asio::buffer(outbox.front()), [this](beast::error_code ec, size_t) {
      if (ec) {
        if (leaving) return ioc.stop();
        return fail("write: " + ec.message());
      }
      outbox.pop_front();
      if (!outbox.empty()) writeNext();
    });
  }

  void send(const pelorix::SignalRequest& request) { write(request.SerializeAsString()); }

  // MARK: signalling

  void handle(const pelorix::SignalResponse& response) {
    switch (response.message_case()) {
      case pelorix::SignalResponse::kJoin:
        // connect waits for the subscriber alone, and no offer is ever made for the publisher, so
        // a room that relies on the publisher could only time out.
        if (!response.join().subscriber_primary()) return fail("the room's primary connection is the publisher");
        makePeers();
        return;
      case pelorix::SignalResponse::kOffer:
        answer(response.offer().sdp());
        return;
      case pelorix::SignalResponse::kTrickle:
        addCandidate(response.trickle().candidateinit(), response.trickle().target());
        return;
      default:
        return;
    }
  }

  void makePeers() {
    stage = "offer";
    for (Peer* peer : {&subscriber, &publisher}) {
      // The peer is passed as a raw observer pointer, so it has to stay in place until its
      // connection is closed; closePeers sees to that.
      auto made = factory.CreatePeerConnectionOrError(configuration, ::webrtc::PeerConnectionDependencies(peer));
      if (!made.ok()) return fail("no peer connection");
      peer->pc = made.MoveValue();
    }
    ::webrtc::DataChannelInit reliable;  // ordered, retransmitted
    ::webrtc::DataChannelInit lossy;
    // A lost message is not sent again. Ordering keeps its default, which is on.
    lossy.maxRetransmits = 0;
    auto r = publisher.pc->CreateDataChannelOrError("_reliable", &reliable);
    auto l = publisher.pc->CreateDataChannelOrError("_lossy", &lossy);
    if (!r.ok() || !l.ok()) return fail("no data channel");
    channels = {r.MoveValue(), l.MoveValue()};
  }

  void answer(const std::string& sdp) {
    // The subscriber exists only after makePeers, so the join has to come first.
    if (!subscriber.pc) return fail("an offer before the join");
    stage = "answer";
    auto offer = ::webrtc::CreateSessionDescription(::webrtc::SdpType::kOffer, sdp);
    if (!offer) return fail("unreadable offer");
    // The callbacks hold the session weakly and the connection strongly: a late callback finds the
    // session gone and stops, while pc lives on for the chain's next step.
    std::weak_ptr<Impl> weak = weak_from_this();
    auto pc = subscriber.pc;
    // Remote offer, answer, local answer; then the answer goes out from the socket's thread.
    pc->SetRemoteDescription(std::move(offer), rtc::make_ref_counted<SetDone>([weak, pc](::webrtc::RTCError error) {
      auto self = weak.lock();
      if (!self) return;
      if (!error.ok()) return self->post([s = self.get()] { s->fail("offer refused"); });
      pc->CreateAnswer(rtc::make_ref_counted<Created>([weak, pc](::webrtc::SessionDescriptionInterface* made) {
                         auto self = weak.lock();
                         // The description is owned by this callback, so it has to be freed when
                         // nobody is left to use it.
                         if (!self) return delete made;
                         if (!made) return self->post([s = self.get()] { s->fail("no answer"); });
                         // The text is taken now because SetLocalDescription takes over the
                         // description in the next step.
                         std::string text;
                         made->ToString(&text);
                         pc->SetLocalDescription(
                             std::unique_ptr<::webrtc::SessionDescriptionInterface>(made),
                             rtc::make_ref_counted<SetDone>([weak, text](::webrtc::RTCError error) {
                               auto self = weak.lock();
                               if (!self) return;
                               self->post([s = self.get(), ok = error.ok(), text] {
                                 if (!ok) return s->fail("answer refused");
                                 pelorix::SignalRequest request;
                                 request.mutable_answer()->set_type("answer");
                                 request.mutable_answer()->set_sdp(text);
                                 // Set on the loop's thread, like every other stage, so that
                                 // connect can read it without a lock.
                                 s->stage = "connection";
                                 s->send(request);
                               });
                             }));
                       }).get(),
                       {});
    }));
  }

  void addCandidate(const std::string& text, pelorix::SignalTarget target) {
    auto& pc = target == pelorix::SUBSCRIBER ? subscriber.pc : publisher.pc;
    // A candidate that arrives before the join has no connection to go to and is dropped.
    if (!pc) return;
    // With exceptions turned off, bad JSON comes back as a discarded value, which fails the
    // is_object check below. A missing sdpMid or sdpMLineIndex falls back to an empty string or 0.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object() || !json.contains("candidate") || !json["candidate"].is_string()) return;
    const std::string mid = json.contains("sdpMid") && json["sdpMid"].is_string() ? json["sdpMid"].get<std::string>() : "";
    const int index = json.contains("sdpMLineIndex") && json["sdpMLineIndex"].is_number_integer()
                          ? json["sdpMLineIndex"].get<int>()
                          : 0;
    std::unique_ptr<::webrtc::IceCandidateInterface> candidate(
        ::webrtc::CreateIceCandidate(mid, index, json["candidate"].get<std::string>(), nullptr));
    if (candidate) pc->AddIceCandidate(std::move(candidate), [](::webrtc::RTCError) {});
  }

  void transportConnected(pelorix::SignalTarget target) {
    // The second test matters after connect: leave runs the same loop, and a repeated connected
    // report would otherwise stop it before the server had closed the socket.
    if (target != pelorix::SUBSCRIBER || connected) return;
    connected = true;
    ioc.stop();
  }

  void fail(const std::string& what) {
    // The first error is kept, since later ones are often just its consequences.
    if (error.empty()) error = what;
    ioc.stop();
  }

  void closePeers() {
    // Can run repeatedly, as leave and both destructors call it: the list is emptied and each pc
    // is set to null. After Close returns, libwebrtc no longer calls the observer.
    for (auto& channel : channels) channel->Close();
    channels.clear();
    for (Peer* peer : {&subscriber, &publisher}) {
      if (peer->pc) peer->pc->Close();
      peer->pc = nullptr;
    }
  }

  ::webrtc::PeerConnectionFactoryInterface& factory;
  PCI::RTCConfiguration configuration;
  asio::io_context ioc;  // before the socket, which it outlives
  std::optional<websocket::stream<beast::tcp_stream>> ws;
  beast::flat_buffer incoming;
  std::deque<std::string> outbox;
  Peer subscriber, publisher;
  std::vector<rtc::scoped_refptr<::webrtc::DataChannelInterface>> channels;
  // The stage names the step being waited for, and connect adds it to the message: a timeout after
  // the answer was sent ends in "(at connection)".
  std::string stage = "start", error;
  bool connected = false, leaving = false;
};

BareRoomSession::BareRoomSession(RTCPeerConnectionFactory& factory, const RTCConfiguration& configuration)
    : impl_(std::make_shared<Impl>(factory, configuration)) {}

// Closes here, on the caller's thread, because a running callback may briefly hold the last
// reference to Impl and so delay its destructor.
BareRoomSession::~BareRoomSession() { impl_->closePeers(); }

std::string BareRoomSession::connect(const std::string& url, std::chrono::milliseconds bound) {
  auto parts = splitUrl(url);
  if (!parts) return "not a ws:// URL with host and port: " + url;
  auto& s = *impl_;
  // A stopped io_context does not run again until restarted. This has to come before open, whose
  // early failure stops the loop and must stay in effect.
  s.ioc.restart();
  s.open(*parts);
  // Returns when the subscriber connects, when something fails or when the bound runs out. The two
  // checks below tell these apart.
  s.ioc.run_for(bound);
  if (!s.error.empty()) return s.error + " (at " + s.stage + ")";
  if (!s.connected) return "no connected primary within the bound (at " + s.stage + ")";
  return {};
}

void BareRoomSession::leave(std::chrono::milliseconds bound) {
  auto& s = *impl_;
  if (s.ws && s.ws->is_open()) {
    s.ioc.restart();
    // Set before sending, so that the read or write error caused by the server's close ends the
    // loop quietly and is not recorded as a failure.
    s.leaving = true;
    pelorix::SignalRequest request;
    request.mutable_leave()->set_can_reconnect(false);
    request.mutable_leave()->set_reason(pelorix::CLIENT_INITIATED);
    s.send(request);
    // The server closes the socket on a leave; the pending read ends then.
    s.ioc.run_for(bound);
    // Drops the TCP connection directly, whether or not the server closed its end in time.
    beast::error_code ignored;
    beast::get_lowest_layer(*s.ws).socket().close(ignored);
  }
  s.closePeers();
}

}  // namespace baseline
}  // namespace platform::webrtc
