// A script prints a message on the VM; the scene update types it out with the host's faces, the
// printing thread waits for the typing and resumes in the next step, the slot's graph holds the
// picture and a literal printed again is no longer new.
#include "engine/subsystem/components/syscalls/text.h"

#include "engine/script/context.h"
#include "engine/subsystem/resources/text_manager/layout/frame.h"
#include "engine/subsystem/tasmo_scene.h"
#include "tests/support/golden_image.h"
#include "tests/support/host_font_registry.h"
#include "tests/support/script_vm.h"
#include "tools/lib/script_builder.h"

#include <gtest/gtest.h>

namespace lumo::subsystem::components::syscalls {
namespace {

using tools::ScriptBuilder;

constexpr const char* kMessage = "[漢字|かんじ]テスト";

// Slot 0: a 320 x 96 box, white text with a black outline and shadow, size 28 with ruby 14, ruby
// above the base; the message printed once at speed 5 and once at speed 0 by the same literal.
// Globals 0 and 1 keep the two TextPrint results, global 2 turns 1 once the first print returned.
ScriptBuilder message_script() {
    ScriptBuilder b;
    b.entry("main");
    b.func("main");
    b.syscall("TextBuff", {0, 320, 96});
    b.syscall("TextColor", {0, 2, 1, 1});
    b.syscall("TextSize", {0, 28, 14});
    b.syscall("TextOutSize", {0, 4, 2});
    b.syscall("TextShadowDist", {0, 4});
    b.syscall("TextFunction", {0, 1, 2, 2});
    b.syscall("TextSpeed", {0, 5});
    b.call("show");
    b.push_global(3).pop_global(0);
    b.push(1).pop_global(2);
    b.syscall("TextSpeed", {0, 0});
    b.call("show");
    b.push_global(3).pop_global(1);
    b.label("idle").syscall("ThreadWait", {1000}).jmp("idle");
    b.func("show").syscall("TextPrint", {0, kMessage}).push_return().pop_global(3).ret();
    return b;
}

void frame(subsystem::TasmoScene& scene, World& w, uint32_t ms) {
    w.frame_clock.last_frame_secs = 0;
    w.frame_clock.last_frame_nanos = ms * 1'000'000;
    scene.update_after_vm(w);
}

TEST(TextPrintOnTheVm, TypesOutWaitsAndShowsTheMessage) {
    auto registry = testing::host_font_registry();
    if (!registry) GTEST_SKIP() << "the Konatu and Ume fonts are not installed";
    testing::ScriptVm vm(message_script(), 4, 4);
    vm.world.fonts = std::move(*registry);
    subsystem::TasmoScene scene;
    auto& slot = vm.world.motion_manager.text_manager.slots[0];

    vm.step(16);
    EXPECT_EQ(vm.state(0) & script::CONTEXT_STATUS_TEXT, script::CONTEXT_STATUS_TEXT);
    EXPECT_TRUE(vm.global(2).is_nil());
    ASSERT_GT(slot.total_units, 100u) << "the message has ink";
    EXPECT_EQ(slot.visible_units, 0u);

    // Speed 5: one reveal unit every 5 ms.
    for (uint64_t n = 1; n <= 4; ++n) {
        frame(scene, vm.world, 5);
        EXPECT_EQ(slot.visible_units, n);
    }
    frame(scene, vm.world, 3);
    EXPECT_EQ(slot.visible_units, 4u);
    frame(scene, vm.world, 2);
    EXPECT_EQ(slot.visible_units, 5u);
    EXPECT_TRUE(vm.world.requests.empty());

    // Skipping completes the text; the thread is released in the same frame and runs in the next step.
    vm.world.input.control_pulse = true;
    frame(scene, vm.world, 16);
    EXPECT_EQ(slot.visible_units, slot.total_units);
    ASSERT_EQ(vm.world.requests.size(), 1u);
    EXPECT_EQ(vm.world.requests[0], script::VmRequest::text_resume(0));
    vm.step(16);
    EXPECT_EQ(vm.global(2).as_int(), 1);
    EXPECT_EQ(vm.global(0).kind(), script::VariantKind::True) << "first print of the literal";
    EXPECT_TRUE(vm.global(1).is_nil()) << "the same literal again: already read";

    // The second print (speed 0) handed the finished picture to graph 0xFE0.
    const auto& graph = vm.world.motion_manager.graphs[resources::kTextGraphBase];
    ASSERT_TRUE(graph.image);
    testing::RgbaPicture picture{graph.image->width, graph.image->height, graph.image->pixels};
    EXPECT_TRUE(testing::matches_golden("text_message_ruby_outline", picture, 1));
}

}  // namespace
}  // namespace lumo::subsystem::components::syscalls
