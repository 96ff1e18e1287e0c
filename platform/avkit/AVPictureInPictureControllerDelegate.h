#pragma once
// Observer of a picture-in-picture controller's window. Every callback has an empty default. They
// arrive on the thread that started or stopped picture-in-picture (the main queue for an automatic
// start).

#include <string>

namespace platform::avkit {

class AVPictureInPictureController;

class AVPictureInPictureControllerDelegate {
public:
    virtual ~AVPictureInPictureControllerDelegate() = default;
    virtual void pictureInPictureControllerWillStartPictureInPicture(AVPictureInPictureController&) {}
    virtual void pictureInPictureControllerDidStartPictureInPicture(AVPictureInPictureController&) {}
    virtual void pictureInPictureControllerFailedToStartPictureInPicture(AVPictureInPictureController&,
                                                                        const std::string& error) {}
    virtual void pictureInPictureControllerWillStopPictureInPicture(AVPictureInPictureController&) {}
    virtual void pictureInPictureControllerDidStopPictureInPicture(AVPictureInPictureController&) {}
};

}  // namespace platform::avkit
