#include "tools/lib/demo_save.h"

namespace lumo::tools {

using Arg = ScriptBuilder::Arg;

void emit_demo_load_or_start_saver(ScriptBuilder& b, const DemoSyscall& sys) {
    sys("SaveData", {1, kDemoSaveSlot});
    b.push(Arg::ret()).jz("demo_fresh_start");
    // The load replaces every thread at the start of the next slice; this one stops here.
    sys("Load", {kDemoSaveSlot});
    b.label("demo_fresh_start");
    sys("ThreadStart", {kDemoSaveThread, Arg::addr("demo_saver")});
}

void emit_demo_saver(ScriptBuilder& b, const DemoSyscall& sys) {
    b.func("demo_saver");
    sys("ThreadWait", {kDemoSaveAtMs});
    sys("SaveCreate", {0, "lumo demo"});
    sys("SaveCreate", {1, "stars"});
    sys("SaveCreate", {3, kDemoSaveSlot});
    // True only in a game resumed from this save.
    sys("ThreadNext", {});
    b.push(Arg::ret()).jz("demo_saver_end");
    sys("SaveData", {2, kDemoSaveSlot});
    b.label("demo_saver_end");
    sys("ThreadExit", {});
    b.ret();
}

}  // namespace lumo::tools
