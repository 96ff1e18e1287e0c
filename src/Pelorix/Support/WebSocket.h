#pragma once
// One WebSocket connection to the media server (ws or wss), over Boost.Beast.
//
// Threads: frames are written from the socket's serial queue "PelorixSDK.webSocket"; every
// callback of the connection (open, each received message, close, failure) arrives on the
// socket's own serial delegate queue "PelorixSDK.webSocket.delegate". Messages reach onMessage
// one at a time in arrival order: the next frame is read only after the callback for the previous
// one has returned. cleanUp() may be called from any thread.
//
// Time limits: opening (TCP, TLS and the upgrade) 10 s; no data for 60 s ends the connection; a
// connection lives at most 604800 s (seven days).
//
// wss verifies the server's chain against the system's trust store (plus TrustStore's added
// authorities) and the server's certificate against the host name of the URL.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Pelorix/Support/Loggable.h"
#include "Pelorix/Support/PromiseHelpers.h"
#include "Pelorix/Types/DisconnectReason.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/ThreadAnnotations.h"

namespace pelorix::sdk {

// One received frame: binary data or text.
struct WebSocketMessage {
    enum class Kind { data, string };
    Kind kind = Kind::data;
    std::string payload;

    static WebSocketMessage data(std::string bytes) { return {Kind::data, std::move(bytes)}; }
    static WebSocketMessage string(std::string text) { return {Kind::string, std::move(text)}; }
    bool operator==(const WebSocketMessage&) const = default;
};

class WebSocket final : public Loggable, public std::enable_shared_from_this<WebSocket> {
public:
    using OnMessage = std::function<void(const WebSocketMessage&)>;
    using OnDisconnect = std::function<void(const std::optional<DisconnectReason>&)>;

    static constexpr double openTimeout = 10.0;
    // An open connection from which nothing has come for this long (no message, no control frame
    // such as the peer's ping, no byte waiting unread) ends with a receive time-out.
    static constexpr double requestTimeout = 60.0;
    static constexpr double resourceTimeout = 604800.0;
    // A close waits this long at most for the frames handed over before it to be written.
    static constexpr double closeTimeout = 10.0;
    // The largest message read from the peer. A join response of a large room (hundreds of
    // participants with their tracks) takes a few MiB; a larger message ends the connection with
    // close code 1009 ("message too big") and a receive error that says so.
    static constexpr size_t maxMessageBytes = 8 * 1024 * 1024;

    // Opens a connection to `url` (ws:// or wss://). The promise is fulfilled with the socket once
    // the upgrade succeeded, or rejected with NetworkError.disconnected "WebSocket disconnected"
    // when the socket is cleaned up first (a failed open cleans up, and also calls onDisconnect
    // with networkError(NetworkError.disconnected "WebSocket disconnected", the cause underneath)).
    // A URL that is not a ws/wss URL fails the same way, its cause an InternalError.parse.
    static Promise<std::shared_ptr<WebSocket>> connect(const std::string& url, OnMessage onMessage,
                                                       OnDisconnect onDisconnect);

    // As connect(), but also hands back the socket while it is still opening (so its owner can
    // clean it up before it opens), and takes `onOpen`, which runs on the delegate queue when the
    // connection has opened: before the connect promise is fulfilled and before the first frame
    // is read, so the owner can take the socket into use before any message can arrive.
    using OnOpen = std::function<void(const std::shared_ptr<WebSocket>&)>;
    struct Opening {
        std::shared_ptr<WebSocket> socket;
        Promise<std::shared_ptr<WebSocket>> promise;
    };
    static Opening open(const std::string& url, OnMessage onMessage, OnDisconnect onDisconnect,
                        OnOpen onOpen = nullptr);

    ~WebSocket() override;

    // The idle limit of the connections opened from now on: requestTimeout, unless a test set a
    // shorter one (0 restores requestTimeout).
    static double idleTimeout();
    static void setIdleTimeoutForTesting(double seconds);

    // Sends one binary frame; the promise settles when the frame was written (rejected with the
    // socket's error, e.g. on a socket that is closed or not open, or whose peer has hung up: such a
    // frame is not tried, and the frames the peer sent before it hung up still arrive). A frame
    // handed over before the socket's clean-up or closeAfterSending() is written before the
    // connection closes (within closeTimeout).
    Promise<void> send(std::string data);

    // Ends the connection once; later calls only log a warning. Rejects a pending connect promise
    // with NetworkError.disconnected "WebSocket disconnected" and, when `notify`, calls
    // onDisconnect with the reason.
    void cleanUp(const std::optional<DisconnectReason>& reason, bool notify);
    // As cleanUp(), for an owner whose clean-up may cross the socket's own end (the peer closing,
    // the connection failing) or another clean-up: a socket already disconnected is left alone
    // without a warning. Returns whether this call ended the connection.
    bool cleanUpIfConnected(const std::optional<DisconnectReason>& reason, bool notify);

    // Gives the connection up after one last message, for an owner that leaves while the server may
    // already have taken the upgrade and made a session for it: the callbacks are dropped and a
    // pending connect promise is rejected at once, as by cleanUp(), and the socket counts as
    // disconnected. An open connection writes `message` and then closes; one still opening keeps
    // itself alive until it has opened (then writes and closes) or failed, within openTimeout. No
    // later clean-up, nor releasing the socket, closes it before `message` is written. Returns
    // false when the socket had ended.
    bool closeAfterSending(std::string message);

    // Only inside onMessage (on the delegate queue, while the callback runs): the next frame is read
    // not when the callback returns but once the returned function is called, from any thread (the
    // first call counts, later ones do nothing). So an owner that hands its messages on to be
    // handled elsewhere reads no faster than it handles them, and a peer that sends faster fills
    // its own socket. Called elsewhere, or a second time for one message, it holds nothing and
    // returns a function that does nothing.
    std::function<void()> holdNextRead();

    void setOnMessage(OnMessage fn);
    void setOnDisconnect(OnDisconnect fn);

    bool isDisconnected() const;

    struct Connection;  // the Beast stream and its I/O state (in the source)

private:
    WebSocket(OnMessage onMessage, OnDisconnect onDisconnect);
    void start(const std::string& url);

    // Called on the delegate queue by the connection.
    void didOpen();
    // Hands the message to onMessage, then reads the next frame unless onMessage held the read.
    void didReceive(WebSocketMessage message, std::function<void()> readNext);
    void didClose(int code, const std::string& reason);
    void didComplete(std::exception_ptr error);
    // Ends the connection unless it has ended already; returns whether it did.
    bool dispose(const std::optional<DisconnectReason>& reason, bool notify);

    std::shared_ptr<platform::dispatch::DispatchQueue> queue_;
    std::shared_ptr<platform::dispatch::DispatchQueue> delegateQueue_;
    std::shared_ptr<Connection> connection_;
    // The read of the frame after the one onMessage is being given; only on the delegate queue.
    std::function<void()> nextRead_;

    mutable platform::Mutex mutex_;  // guards the fields below
    OnMessage onMessage_ GUARDED_BY(mutex_);
    OnDisconnect onDisconnect_ GUARDED_BY(mutex_);
    OnOpen onOpen_ GUARDED_BY(mutex_);
    bool disconnected_ GUARDED_BY(mutex_) = false;
    std::optional<Promise<std::shared_ptr<WebSocket>>> connectPromise_ GUARDED_BY(mutex_);
};

}  // namespace pelorix::sdk
