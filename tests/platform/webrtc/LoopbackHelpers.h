/*
 * Turns the asynchronous callbacks of peer connections, data channels and video tracks into state
 * that a test can poll. Callbacks store what they receive under the recorder's own mutex, release
 * it, then notify the shared Signal; a waiting test wakes and evaluates its predicate through
 * accessors that take the same mutex. In the other direction, FramePump pushes generated frames
 * into a video source from its own thread, and they come back out at a SizeRecorder attached to
 * the receiving track.
 */
#pragma once
// Helpers for tests that run real peer connections on loopback: recording delegates, a frame pump and a renderer that records frame sizes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/webrtc/RTCPeerConnectionFactory.h"
#include "support/Wait.h"

namespace platform::webrtc::testing {

// Every recorder notifies a Signal after recording; tests wait on predicates with a bound.
using pelorix::testing::Signal;

class ChannelRecorder : public RTCDataChannelDelegate {
 public:
  explicit ChannelRecorder(Signal& signal) : signal_(signal) {}
  void dataChannelDidChangeState(const std::shared_ptr<RTCDataChannel>&) override { signal_.notify(); }
  void dataChannel(const std::shared_ptr<RTCDataChannel>& channel, const RTCDataBuffer& buffer) override {
    {
      std::lock_guard lock(mutex_);
      received_[channel->label()].push_back(buffer);
    }
    signal_.notify();
  }
  // Returns a copy, so the caller can inspect it while more messages arrive. A label with no
  // messages yet gives an empty vector.
  std::vector<RTCDataBuffer> received(const std::string& label) {
    std::lock_guard lock(mutex_);
    return received_[label];
  }

 private:
  // Held by reference: the Signal must outlive the recorder and whatever can still call it.
  Signal& signal_;
  std::mutex mutex_;
  std::map<std::string, std::vector<RTCDataBuffer>> received_;
};

class PeerRecorder : public RTCPeerConnectionDelegate {
 public:
  explicit PeerRecorder(Signal& signal) : signal_(signal) {}

  void peerConnectionDidChangeConnectionState(const PeerConnection&, RTCPeerConnectionState s) override {
    record([&] { states.push_back(s); });
  }
  void peerConnectionDidGenerateIceCandidate(const PeerConnection&, const RTCIceCandidate& c) override {
    record([&] { candidates.push_back(c); });
  }
  void peerConnectionDidOpenDataChannel(const PeerConnection&, const std::shared_ptr<RTCDataChannel>& ch) override {
    record([&] { channels.push_back(ch); });
  }
  void peerConnectionDidAddReceiver(const PeerConnection&, const std::shared_ptr<RTCRtpReceiver>& receiver,
                                    const std::vector<std::shared_ptr<RTCMediaStream>>& streams) override {
    // Fetched before the lock is taken, so the mutex is not held during the call into the
    // receiver.
    auto track = receiver->track();
    record([&] {
      tracks.push_back(track);
      // One entry per receiver and stream, duplicates kept: three tracks in "stream-a" give three
      // equal ids.
      for (auto& s : streams) streamIds.push_back(s->streamId());
    });
  }
  void peerConnectionShouldNegotiate(const PeerConnection&) override { record([&] { ++negotiationNeeded; }); }
  void peerConnectionDidChangeSignalingState(const PeerConnection&, RTCSignalingState) override { record([] {}); }

  // Runs f under the mutex, which is not recursive, so f must not call read, reached or
  // takeCandidates. The plain auto return type drops references, so the result is a copy.
  template <class F>
  auto read(F&& f) {
    std::lock_guard lock(mutex);
    return f();
  }
  // Empties the queue in the same locked step, so repeated calls from a wait predicate hand out
  // each candidate once; later ones wait for the next call.
  std::deque<RTCIceCandidate> takeCandidates() {
    std::lock_guard lock(mutex);
    return std::exchange(candidates, {});
  }
  // Searches the whole history, so it stays true after the connection has moved on from s.
  bool reached(RTCPeerConnectionState s) {
    return read([&] { return std::find(states.begin(), states.end(), s) != states.end(); });
  }

  std::mutex mutex;
  std::vector<RTCPeerConnectionState> states;
  std::deque<RTCIceCandidate> candidates;
  std::vector<std::shared_ptr<RTCDataChannel>> channels;
  std::vector<std::shared_ptr<RTCMediaStreamTrack>> tracks;
  std::vector<std::string> streamIds;
  int negotiationNeeded = 0;
  std::atomic<int> callbacks{0};

 private:
  template <class F>
  void record(F&& f) {
    // Counts before storing, and also for callbacks that store nothing, so a test can compare two
    // readings to show that no callback came between them.
    ++callbacks;
    {
      std::lock_guard lock(mutex);
      f();
    }
    signal_.notify();
  }
  Signal& signal_;
};

class SizeRecorder : public RTCVideoRenderer {
 public:
  explicit SizeRecorder(Signal& signal) : signal_(signal) {}
  // Does not notify; waiting tests are woken by renderFrame.
  void setSize(RTCSize size) override {
    std::lock_guard lock(mutex_);
    sizes_.push_back(size);
  }
  void renderFrame(const std::optional<RTCVideoFrame>& frame) override {
    if (!frame) return;
    {
      std::lock_guard lock(mutex_);
      ++frames_;
      // Taken from the frame itself, independently of what setSize reported.
      last_ = RTCSize{double(frame->width()), double(frame->height())};
      if (auto i420 = frame->buffer()->toI420()) lastLuma_ = i420->dataY()[0];
    }
    signal_.notify();
  }
  int frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  RTCSize lastFrameSize() {
    std::lock_guard lock(mutex_);
    return last_;
  }
  std::vector<RTCSize> sizes() {
    std::lock_guard lock(mutex_);
    return sizes_;
  }

 private:
  Signal& signal_;
  std::mutex mutex_;
  int frames_ = 0;
  RTCSize last_;
  int lastLuma_ = -1;
  std::vector<RTCSize> sizes_;
};

// Host candidates on loopback only: no ICE servers, never a public one.
inline RTCConfiguration loopbackConfiguration() {
  RTCConfiguration c;
  c.sdpSemantics = RTCSdpSemantics::unifiedPlan;
  // A test that waits for gathering to complete sets gatherOnce instead.
  c.continualGatheringPolicy = RTCContinualGatheringPolicy::gatherContinually;
  return c;
}

// The "a=ice-ufrag:" value of a description's first media section, "" without one.
inline std::string iceUfrag(const RTCSessionDescription& sdp) {
  auto pos = sdp.sdp.find("a=ice-ufrag:");
  if (pos == std::string::npos) return "";
  // Skips the 12 characters of the prefix. For "a=ice-ufrag:Ab12\r\n" at 0, the value starts at
  // 12, the line end is at 16, and 4 characters are returned.
  pos += 12;
  return sdp.sdp.substr(pos, sdp.sdp.find_first_of("\r\n", pos) - pos);
}
inline std::string iceUfrag(const std::optional<RTCSessionDescription>& sdp) { return sdp ? iceUfrag(*sdp) : ""; }

// A synthetic I420 frame: a gradient that moves with the frame number.
inline RTCVideoFrame syntheticFrame(int width, int height, int n) {
  auto buffer = RTCI420Buffer::create(width, height);
  for (int y = 0; y < height; ++y) {
    // Wraps at 256: the top left pixel is 0, 4, 8 and so on, and is 0 again at frame 64. Indexing
    // uses the stride because a row may be longer than the width.
    for (int x = 0; x < width; ++x) buffer->mutableDataY()[y * buffer->strideY() + x] = uint8_t((x + y + n * 4) & 0xff);
  }
  for (int y = 0; y < buffer->chromaHeight(); ++y) {
    for (int x = 0; x < buffer->chromaWidth(); ++x) {
      buffer->mutableDataU()[y * buffer->strideU() + x] = 128;
      buffer->mutableDataV()[y * buffer->strideV() + x] = uint8_t((x * 2 + n) & 0xff);
    }
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  return RTCVideoFrame(buffer, RTCVideoRotation::rotation0, ns.count());
}

// Feeds a source with synthetic frames at about 30 fps until destroyed (a pacing producer,
// not a wait for a result).
class FramePump {
 public:
  FramePump(std::shared_ptr<RTCVideoSource> source, int width, int height)
      : thread_([this, source = std::move(source), width, height] {
          auto capturer = std::make_shared<RTCVideoCapturer>(source);
          for (int n = 0; !stop_; ++n) {
            source->capturer(capturer, syntheticFrame(width, height, n));
            std::unique_lock lock(mutex_);
            // Checks stop_ before sleeping, so a stop set while a frame was being built ends the
            // loop without another wait.
            cv_.wait_for(lock, std::chrono::milliseconds(33), [this] { return stop_.load(); });
          }
        }) {}
  ~FramePump() {
    stop_ = true;
    cv_.notify_all();
    // The thread uses this object's members, so it must finish before they are destroyed.
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  // Declared last so that the flag, mutex and condition variable exist before the thread starts
  // using them.
  std::thread thread_;
};

}  // namespace platform::webrtc::testing
