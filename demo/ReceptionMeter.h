#pragma once
// What arrives of the subscribed remote tracks, per second: video frames counted by a renderer on
// each video track, and the received bit rate of each audio track from its statistics (sampled
// every second by the room's transports). Use from one thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "demo/DemoObserver.h"
#include "demo/FrameCounter.h"

namespace pelorix::demo {

class ReceptionMeter {
public:
    ReceptionMeter();
    ~ReceptionMeter();  // takes its renderers off the tracks
    ReceptionMeter(const ReceptionMeter&) = delete;
    ReceptionMeter& operator=(const ReceptionMeter&) = delete;

    // Starts measuring each subscription not measured yet and drops those no longer listed.
    void follow(const std::vector<Subscription>& subscriptions);

    // One line per remote participant, each track measured since the previous report or since it
    // was first followed, for example "bob: video \"camera\" 640x360 15.0 frames/s, audio
    // \"microphone\" 31.9 kbit/s" ("video \"camera\" no frame yet" before its first frame).
    std::vector<std::string> report();
    // What the process's audio device played out since the previous call, for example "100 of
    // 100 10 ms frames/s carried sound" (all remote audio is mixed into it).
    std::string playout();

private:
    struct Measured {
        Subscription subscription;
        std::shared_ptr<FrameCounter> counter;  // video only
        long framesAtLastReport = 0;
        std::chrono::steady_clock::time_point since;  // followed, or last reported
    };
    std::vector<Measured> measured_;
    std::chrono::steady_clock::time_point lastPlayout_;
    uint64_t played_ = 0;
    uint64_t playedWithSound_ = 0;
};

}  // namespace pelorix::demo
