// Connects a room, prints its connection states, publishes the camera, renders the first remote
// video track in a video view and disconnects.   usage: room-example URL TOKEN
#include <chrono>
#include <iostream>
#include <thread>

#include "Pelorix/Core/Room.h"
#include "Pelorix/Extensions/WebRTCDefaults.h"
#include "Pelorix/Participant/LocalParticipant.h"
#include "Pelorix/Participant/RemoteParticipant.h"
#include "Pelorix/Track/Local/LocalVideoTrack.h"
#include "Pelorix/Views/VideoView.h"
#include "platform/dispatch/DispatchQueue.h"

using namespace pelorix::sdk;
using platform::dispatch::DispatchQueue;

// Room events arrive on the room's notification queue; views are used on the main queue.
class Observer final : public RoomDelegate {
public:
    std::shared_ptr<VideoView> view = DispatchQueue::main()->sync([] { return VideoView::create({0, 0, 640, 360}); });

    void roomDidUpdate(Room&, const ConnectionState& state, const ConnectionState& old) override {
        std::cout << "connection state " << old.id() << " -> " << state.id() << std::endl;
    }
    void roomParticipantDidSubscribePublication(Room&, const std::shared_ptr<RemoteParticipant>& participant,
                                                const std::shared_ptr<RemoteTrackPublication>&,
                                                const std::shared_ptr<Track>& track) override {
        if (track->kind() != Track::Kind::video) return;
        std::cout << "showing the video of " << participant->identity() << std::endl;
        DispatchQueue::main()->async([view = view, track] { view->setTrack(track); });
    }
};

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: room-example URL TOKEN\n";
        return 2;
    }
    // The default configuration without its public STUN servers: the server names its own.
    auto configuration = copyConfiguration(*pelorixDefaultConfiguration());
    configuration->iceServers.clear();
    auto observer = std::make_shared<Observer>();
    auto room = Room::make(observer, ConnectOptions(true, configuration));
    bool rendered = false;
    try {
        room->connect(argv[1], argv[2]).wait();
        room->localParticipant()->publishVideoTrack(LocalVideoTrack::createCameraTrack()).wait();
        for (int i = 0; i < 300 && !rendered; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            rendered = observer->view->isRendering();
        }
        std::cout << (rendered ? "remote video is rendering" : "no remote video") << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "failed: " << e.what() << std::endl;
    }
    room->disconnect().wait();
    return rendered ? 0 : 1;
}
