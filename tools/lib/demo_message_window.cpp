#include "tools/lib/demo_message_window.h"

#include <array>
#include <string>

namespace lumo::tools {

namespace {

constexpr int kColourWindow = 10, kColourText = 11, kColourOutline = 12;
constexpr int kSlot = 0;
constexpr int kClickKey = 4;  // the primary pointer button
// Frame bound of a page's wait, for runs whose timers do not advance.
constexpr int kMaxWaitFrames = 200;

// Two lines per page ("~" breaks the line); "[reading|base]" puts the reading above its base.
constexpr std::array<const char*, kDemoPages> kPages = {
    "夕暮れの[そら|空]に、[ほし|星]がひとつ灯りました。~今夜は長い夜になりそうです。",
    "画面をクリックすると、~次のページへ進みます。",
};

}  // namespace

void add_demo_message_window(ScriptBuilder& b, const DemoSyscall& sys, int timer) {
    sys("ColorSet", {kColourWindow, 12, 14, 40, 200});
    sys("ColorSet", {kColourText, 255, 255, 255, 255});
    sys("ColorSet", {kColourOutline, 20, 20, 50, 255});
    sys("PrimSetTile", {kDemoWindowPrim, kColourWindow, 20, 340, 600, 116});
    sys("PrimGroupIn", {kDemoWindowPrim, 0});
    sys("TextBuff", {kSlot, 560, 84});
    sys("TextColor", {kSlot, kColourText, kColourOutline, kColourOutline});
    sys("TextSize", {kSlot, 24, 12});
    sys("TextOutSize", {kSlot, 4, 2});
    sys("TextFunction", {kSlot, 1, 2, 2});
    sys("TextSpeed", {kSlot, 1});  // one reveal unit (a pixel column) per millisecond
    sys("PrimSetText", {kDemoWindowTextPrim, kSlot, 40, 356});
    sys("PrimGroupIn", {kDemoWindowTextPrim, 0});

    for (size_t page = 0; page < kPages.size(); ++page) {
        const std::string wait = "page_wait_" + std::to_string(page);
        const std::string next = "page_next_" + std::to_string(page);
        // The printing thread waits here until the page has typed out.
        sys("TextPrint", {kSlot, kPages[page]});
        // Then until a click, the timer or the frame bound.
        sys("TimerSet", {timer, static_cast<int>(kDemoPageWaitMs)});
        b.push_i8(0).pop_stack(1);
        b.label(wait);
        sys("InputGetDown", {});
        b.push_return().push_i8(kClickKey).bit_test().jz(next + "_check");
        b.jmp(next);
        b.label(next + "_check");
        sys("TimerGet", {timer, 1000});
        b.push_return().push_i16(1000).set_l().jz(next);
        b.push_stack(1).push_i8(1).add().pop_stack(1);
        b.push_stack(1).push_i16(kMaxWaitFrames).set_l().jz(next);
        sys("ThreadNext", {});
        b.jmp(wait);
        b.label(next);
        sys("TextClear", {kSlot});
    }
    sys("PrimSetDraw", {kDemoWindowTextPrim, 0});
    sys("PrimSetDraw", {kDemoWindowPrim, 0});
}

}  // namespace lumo::tools
