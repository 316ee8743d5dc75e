// A scene of the frame loop (its hooks come with the frame-loop work); the World keeps one queued for
// the next frame.
#pragma once

namespace lumo::subsystem {

class Scene {
public:
    virtual ~Scene() = default;
};

}  // namespace lumo::subsystem
