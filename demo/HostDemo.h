#pragma once
// The call as a host application runs it: two scripted hosts ("alice" and "bob"), each with its own
// call provider made by its registered name, join one room, publish camera and microphone, show
// each other's video in the provider's views, mute and unmute, speak, keep the other in
// picture-in-picture while the app is inactive, blur the background, share the screen and leave.
// Every host callback is printed as it arrives; PNG snapshots of the views go to the output folder.

#include <string>

namespace pelorix::demo {

struct HostDemoOptions {
    // Empty: the development server runs in-process on 127.0.0.1 with `secret` (a fresh random one
    // when empty) and issues both tokens. Else the server at this URL, with the two tokens given.
    std::string url;
    std::string secret;
    std::string aliceToken;
    std::string bobToken;
    std::string room = "host-call";
    std::string outputDir = "demo-out";
    // Longest wait for any one step.
    double stepTimeout = 20.0;
};

// 0 when every step happened; otherwise prints "failed: <step>" and answers 1.
int runHostDemo(const HostDemoOptions& options);

}  // namespace pelorix::demo
