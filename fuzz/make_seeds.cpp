// make_fuzz_seeds <folder>: writes the seed inputs of the fuzz targets into <folder>/<target>/
// (fuzz/corpus in the source tree), every one made by our own writers: global save files from the
// engine's encoder (small records, so that the fuzzer starts from whole files within its default
// input size), script programs from the script builder in the VM target's input format, code-page
// texts from the engine's encoder, and configuration and options texts. Given the folder of the
// shared media samples as well, it also cuts the VC-1 seeds: the first pictures of real WMV3 and WVC1
// movies, read with our ASF reader, in the input layout of the VC-1 stream targets.
#include "engine/script/variant.h"
#include "engine/subsystem/global_savedata.h"
#include "engine/utils/nls.h"
#include "fuzz/vm_program.h"
#include "na_wmv_player/asf.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using lumo::script::Table;
using lumo::script::Variant;
using lumo::subsystem::GlobalSaveDataV1;
using lumo::tools::ScriptBuilder;
using lumo::utils::Nls;
using Arg = ScriptBuilder::Arg;

bool write(const fs::path& folder, const std::string& name, const std::vector<uint8_t>& bytes) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "make_fuzz_seeds: cannot write %s\n", (folder / name).c_str());
        return false;
    }
    return true;
}

// A selector byte followed by text.
std::vector<uint8_t> with_selector(uint8_t selector, std::string_view text) {
    std::vector<uint8_t> out{selector};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// ---- global save files

Variant table_of(std::initializer_list<std::pair<int32_t, Variant>> entries) {
    Table t;
    for (const auto& [key, value] : entries) t.store(key, value);
    return Variant::from_table(std::move(t));
}

bool global_savedata(const fs::path& folder) {
    std::vector<std::pair<std::string, GlobalSaveDataV1>> records;
    records.emplace_back("empty.bin", GlobalSaveDataV1{});

    GlobalSaveDataV1 values;
    values.non_volatile = 4;
    values.volatile_count = 7;
    values.values = {Variant::from_int(-7),
                     Variant::from_float(0.25f),
                     Variant::from_string("\xE3\x82\xBB\xE3\x83\xBC\xE3\x83\x96"),
                     Variant::from_const_string("read", 4096),
                     table_of({{1, table_of({{2, Variant::from_int(3)}})}, {-5, Variant::make_true()}}),
                     Variant::make_true(),
                     Variant()};
    values.flags = {{0, 0x81}, {3, 0x10}, {255, 0xFF}};
    values.readed_text = {0x5, 0, 0x80000000u, 1};
    values.thumb_width = 20;
    values.thumb_height = 15;
    values.cursor_id = 2;
    values.window_mode = 1;
    values.window_mode_flag = false;
    values.exit_mode = false;
    values.font_id = -1;
    values.custom_font_name = "MS Mincho";
    records.emplace_back("values.bin", values);

    GlobalSaveDataV1 read_text;
    read_text.readed_text.assign(64, 0);
    for (size_t i = 0; i < read_text.readed_text.size(); i += 3) read_text.readed_text[i] = 1u << (i % 32);
    records.emplace_back("read_text.bin", read_text);

    GlobalSaveDataV1 nested;
    Variant deep = Variant::from_int(1);
    for (int i = 0; i < 8; ++i) deep = table_of({{i, deep}});
    nested.values = {deep};
    nested.volatile_count = 1;
    records.emplace_back("nested.bin", nested);

    for (const auto& [name, record] : records) {
        auto bytes = lumo::subsystem::encode_global_savedata(record);
        if (bytes.is_error()) {
            std::fprintf(stderr, "make_fuzz_seeds: %s: %s\n", name.c_str(), bytes.error().to_string().c_str());
            return false;
        }
        if (!write(folder, name, bytes.value())) return false;
    }
    return true;
}

// ---- script programs for the VM

bool vm(const fs::path& folder) {
    using lumo::fuzz::vm_input_of;
    using lumo::fuzz::vm_program_builder;
    using lumo::fuzz::vm_settings;
    bool ok = true;
    const uint8_t settings = vm_settings(8, 2);

    {  // arithmetic, comparisons and globals, then the end of the thread
        ScriptBuilder b = vm_program_builder(settings);
        b.push(7).push(5).add().pop_global(0);
        b.push(1.5f).push(2).mul().pop_global(1);
        b.push_global(0).push(3).mod().push(2).div().neg().pop_global(2);
        b.push_global(0).push_global(1).set_l().push_true().and_().pop_global(3);
        b.push(6).push(2).bit_test().push_nil().or_().pop_global(4);
        b.ret();
        ok &= write(folder, "arithmetic", vm_input_of(settings, b));
    }
    {  // a counted loop that grows a string, and tables
        ScriptBuilder b = vm_program_builder(settings);
        b.func("main", 0, 2);
        b.push(0).pop_stack(0).push_string("ab").pop_stack(1);
        b.label("loop");
        b.push_stack(1).push_stack(1).add().pop_stack(1);
        b.push_stack(0).push(1).add().pop_stack(0);
        b.push_stack(0).push(4).pop_global_table(5);
        b.push_stack(0).push(6).set_l().jz("done").jmp("loop");
        b.label("done");
        b.push(2).push_global_table(5).pop_global(6);
        b.push_stack(1).retv();
        ok &= write(folder, "loop_string_table", vm_input_of(settings, b));
    }
    {  // calls with arguments, return values and a recursion that runs out of stack
        ScriptBuilder b = vm_program_builder(settings);
        b.call("twice", {21}).push_return().pop_global(0);
        b.call("deep", {0}).ret();
        b.func("twice", 1, 0).push_stack(0).push_stack(0).add().retv();
        b.func("deep", 1, 1).push_stack(0).push(1).add().pop_stack(1).call("deep", {Arg::local(1)}).ret();
        ok &= write(folder, "calls", vm_input_of(settings, b));
    }
    {  // threads: start, wait, sleep, raise, next, exit
        ScriptBuilder b = vm_program_builder(settings);
        b.syscall("ThreadStart", {1, Arg::addr("t1")}).syscall("ThreadStart", {2, Arg::addr("t2")});
        b.syscall("ThreadWait", {20}).syscall("ThreadRaise", {0}).syscall("ThreadExit", {2});
        b.label("p0").syscall("ThreadNext", {}).jmp("p0");
        b.label("t1").syscall("ThreadSleep", {50}).push(1).pop_global(1).syscall("ThreadExit", {1});
        b.label("t2").syscall("Rand", {}).push_return().pop_global(2).syscall("ThreadNext", {}).jmp("t2");
        ok &= write(folder, "threads", vm_input_of(settings, b));
    }
    {  // flags, timers, colours, text, prims and motions with plausible arguments
        ScriptBuilder b = vm_program_builder(settings);
        b.syscall("FlagSet", {10, 1}).syscall("FlagGet", {10}).push_return().pop_global(0);
        b.syscall("TimerSet", {1, 100}).syscall("TimerGet", {1, 0}).syscall("TimerSuspend", {1});
        b.syscall("ColorSet", {1, 255, 128, 0, 255});
        b.syscall("IntToText", {1234, 6}).push_return().pop_global(1);
        b.syscall("TextBuff", {1, 20, 4}).syscall("TextPos", {1, 10, 20}).syscall("TextPrint", {1, "hello"});
        b.syscall("PrimSetNull", {1}).syscall("PrimGroupIn", {2, 1}).syscall("PrimSetXY", {2, 30, 40});
        b.syscall("PrimSetAlpha", {2, 128}).syscall("PrimSetZ", {2, 100}).syscall("PrimSetWH", {2, 64, 32});
        b.syscall("MotionMove", {2, 500, 0, 0, 100, 100, 0, 0}).syscall("MotionMoveTest", {2});
        b.syscall("MotionAlpha", {2, 300, 0, 255, 0, 0}).syscall("HistorySet", {1, 2});
        b.syscall("FloatToInt", {2.75f}).syscall("WindowMode", {0}).syscall("Debmess", {"x", 1});
        b.syscall("InputGetState", {}).syscall("SaveThumbSize", {96, 72});
        b.ret();
        ok &= write(folder, "syscalls", vm_input_of(settings, b));
    }
    {  // an unknown opcode after a few instructions
        ScriptBuilder b = vm_program_builder(settings);
        b.push(1).pop_global(0).raw({0xFF, 0x00});
        ok &= write(folder, "unknown_opcode", vm_input_of(settings, b));
    }
    return ok;
}

// ---- code pages

bool nls(const fs::path& folder) {
    struct Sample {
        const char* name;
        Nls page;
        std::string_view utf8;
    };
    const Sample samples[] = {
        {"sjis", Nls::ShiftJIS, "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF \xEF\xBD\xB1\xEF\xBD\xB2 \xE6\xBC\xA2\xE5\xAD\x97"},
        {"gbk", Nls::GBK, "\xE4\xBD\xA0\xE5\xA5\xBD \xE2\x82\xAC \xE4\xB8\xAD\xE6\x96\x87"},
        {"utf8", Nls::UTF8, "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"cp949", Nls::Cp949, "\xEC\x95\x88\xEB\x85\x95\xED\x95\x98\xEC\x84\xB8\xEC\x9A\x94"},
        {"cp1251", Nls::Cp1251, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE2\x84\x96"},
    };
    bool ok = true;
    for (const Sample& s : samples) {
        const std::string bytes = lumo::utils::nls_encode(s.page, s.utf8);
        ok &= write(folder, s.name, with_selector(static_cast<uint8_t>(s.page), bytes));
    }
    // A four-byte gb18030 sequence, byte-order marks, and malformed bytes in every page.
    ok &= write(folder, "gb18030_four_byte", with_selector(static_cast<uint8_t>(Nls::GBK), "a\x81\x30\x81\x30z"));
    ok &= write(folder, "utf8_bom", with_selector(static_cast<uint8_t>(Nls::ShiftJIS), "\xEF\xBB\xBFok"));
    ok &= write(folder, "utf16le_bom", with_selector(static_cast<uint8_t>(Nls::Cp1251), std::string_view("\xFF\xFEh\0i\0", 6)));
    ok &= write(folder, "utf16be_bom", with_selector(static_cast<uint8_t>(Nls::GBK), std::string_view("\xFE\xFF\0h\xD8\x3D\xDE\x00", 8)));
    for (int page = 0; page < 5; ++page) {
        ok &= write(folder, "malformed_" + std::to_string(page), with_selector(static_cast<uint8_t>(page), "\x81\xFF\x80\xC0\xAF\xA1"));
    }
    return ok;
}

// ---- configuration files (selector: 0 config.toml, 1 uif_config.json, 2 both split at a NUL)

bool game_config(const fs::path& folder) {
    const std::string toml = "# game settings\n[game]\nhcb = \"Main.hcb\"  # the script\nnls = 'gbk'\r\n\n[other]\nhcb = \"x\"\n";
    const std::string uif = R"({"locale_emulator":{"enable":true,"codepage":932},)"
                            R"("text_processor":{"rules":[{"type":"other"},)"
                            R"({"type":"replace_chars","source_chars":"\u00e9\u00e8","target_chars":"ab"}]}})";
    bool ok = write(folder, "config_toml", with_selector(0, toml));
    ok &= write(folder, "uif_config", with_selector(1, "\xEF\xBB\xBF" + uif));
    ok &= write(folder, "both", with_selector(2, "[game]\nnls = \"utf-8\"\n" + std::string(1, '\0') + uif));
    return ok;
}

// ---- options texts (selector: even picks a known set_option key, odd means "key=value")

bool options(const fs::path& folder) {
    const std::pair<const char*, std::vector<uint8_t>> seeds[] = {
        {"probe", with_selector(1, R"({"script":"main.hcb","encoding":"GBK "})")},
        {"create", with_selector(1, R"({"encoding":3,"backing_scale":" 1.6","text_hidpi":"off","font_fallback":0,)"
                                    R"("translation_font_path":" /fonts/x.ttf "})")},
        {"text_scale", with_selector(1, "text_scale= +1.25e0 ")},
        {"mute_audio", with_selector(1, "mute_audio=Yes")},
        {"font_path", with_selector(1, "font_path=/usr/share/fonts/")},
        {"target_language", with_selector(1, "translation_target_language=\"en\"")},
        {"overlay", with_selector(1, "prepared_overlay_path=/nonexistent/overlay.json")},
        {"known_key", with_selector(0, R"({"encoding":18446744073709551615})")},
    };
    bool ok = true;
    for (const auto& [name, bytes] : seeds) ok &= write(folder, name, bytes);
    return ok;
}

// ---- VC-1 streams cut from real movies

void put_u16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// The first `count` video objects of the movie at `path` after the target's header: the picture
// size, then (WMV3) the 4 bytes of STRUCT_C or (WVC1) the u16 length of the private data and its
// bytes; each object with its 3-byte length and key-frame bit.
bool vc1_stream(const fs::path& folder, const std::string& name, const fs::path& path, size_t count) {
    using namespace wmv_decoder;
    auto file = lumo::utils::FileSource::open(path.string());
    if (file.is_error()) {
        std::fprintf(stderr, "make_fuzz_seeds: cannot open %s: %s\n", path.c_str(), file.error().to_string().c_str());
        return false;
    }
    lumo::utils::FileSource& source = file.value();
    auto demuxer = asf::AsfDemuxer::open(source);
    if (demuxer.is_error() || demuxer.value().video_streams.empty()) {
        std::fprintf(stderr, "make_fuzz_seeds: no video stream in %s\n", path.c_str());
        return false;
    }
    const asf::AsfVideoStream video = demuxer.value().video_streams.front();
    const std::string fourcc(video.fourcc.begin(), video.fourcc.end());
    const bool wvc1 = fourcc == "WVC1";
    const size_t private_size = video.codec_private_data.size();
    if ((!wvc1 && (fourcc != "WMV3" || private_size < 4)) || private_size > 0xFFFF) {
        std::fprintf(stderr, "make_fuzz_seeds: %s is no WMV3 or WVC1 movie with usable codec data\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> out;
    put_u16(out, video.width);
    put_u16(out, video.height);
    if (wvc1) put_u16(out, static_cast<uint32_t>(private_size));
    out.insert(out.end(), video.codec_private_data.begin(),
               video.codec_private_data.begin() + static_cast<ptrdiff_t>(wvc1 ? private_size : 4));
    size_t taken = 0;
    while (taken < count) {
        auto next = demuxer.value().next_object(source, video.stream_number);
        if (next.is_error() || !next.value()) break;
        const MediaObject& object = *next.value();
        if (object.data.size() > 0x7FFFFF) continue;
        const uint32_t word = static_cast<uint32_t>(object.data.size()) | (object.key_frame ? 0x800000u : 0);
        for (int shift = 0; shift < 24; shift += 8) out.push_back(static_cast<uint8_t>(word >> shift));
        out.insert(out.end(), object.data.begin(), object.data.end());
        ++taken;
    }
    if (taken < count) {
        std::fprintf(stderr, "make_fuzz_seeds: only %zu of %zu pictures in %s\n", taken, count, path.c_str());
        return false;
    }
    return write(folder, name, out);
}

bool vc1(const fs::path& root, const fs::path& samples) {
    struct Cut {
        const char* target;
        const char* name;
        const char* movie;
        size_t pictures;
    };
    // Main with loop filter and overlap, Main with neither, Simple with fast chroma vectors; Advanced
    // with B pictures, and without.
    static constexpr Cut kCuts[] = {
        {"vc1_wmv3", "main_160x120_ip.bin", "wmv3_main_160x120_wmav2-8k_sampledriver.wmv", 8},
        {"vc1_wmv3", "main_320x240_motion.bin", "wmv3_main_320x240_wmav2-32k_ball_1s.wmv", 5},
        {"vc1_wmv3", "main_640x480_no_filters.bin", "wmv3_main_640x480_wmav2-44k_red2green.wmv", 3},
        {"vc1_wmv3", "simple_320x192.bin", "wmv3_simple_320x192_wmav2-44k_silverlightdemo.wmv", 10},
        {"vc1_wvc1", "advanced_512x288_b.bin", "wvc1_ap_512x288_bframes_wmapro_ladybug.wmv", 7},
        {"vc1_wvc1", "advanced_480x480.bin", "wvc1_ap_480x480_wmav2_silverlightsplash.wmv", 3},
    };
    bool ok = true;
    for (const Cut& c : kCuts) ok &= vc1_stream(root / c.target, c.name, samples / c.movie, c.pictures);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: make_fuzz_seeds <corpus folder> [media samples folder]\n");
        return 2;
    }
    const fs::path root(argv[1]);
    bool ok = global_savedata(root / "global_savedata");
    ok &= vm(root / "vm");
    ok &= nls(root / "nls");
    ok &= game_config(root / "game_config");
    ok &= options(root / "options");
    if (argc == 3) ok &= vc1(root, argv[2]);
    return ok ? 0 : 1;
}
