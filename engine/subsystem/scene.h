// A scene of the frame loop: hooks the frame step calls in this order each frame it is current —
// on_start (once, when installed), update_after_vm (after the VM slice, World write-locked),
// on_late_update, and on_leave (once, when replaced). The World keeps one queued for the next frame.
#pragma once

namespace lumo::subsystem {

class World;

class Scene {
public:
    virtual ~Scene() = default;
    virtual void on_start(World& world) {}
    virtual void update_after_vm(World& world) {}
    virtual void on_late_update(World& world) {}
    virtual void on_leave(World& world) {}
};

}  // namespace lumo::subsystem
