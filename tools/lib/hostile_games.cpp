#include "tools/lib/hostile_games.h"

#include "tools/lib/game_folder.h"
#include "tools/lib/mpeg_video_writer.h"
#include "tools/lib/nvsg_writer.h"
#include "tools/lib/pack_writer.h"
#include "tools/lib/shell_quote.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

namespace lumo::tools::hostile {

namespace {

namespace fs = std::filesystem;
using Arg = ScriptBuilder::Arg;

// A script of thread 0 starting at "main" (no arguments, `locals` locals), with four saved and four
// volatile globals.
ScriptBuilder game_script(std::string_view title, int8_t locals = 0) {
    ScriptBuilder b(utils::Nls::ShiftJIS);
    b.title(title).globals(4, 4).entry("main").resolution(0);
    b.func("main", 0, locals);
    return b;
}

// Yields for ever.
void idle(ScriptBuilder& b) { b.label("idle").syscall("ThreadNext").jmp("idle"); }

// Local 1 becomes a table of 80 entries that all hold one text of 1 MiB (local 0): 1 MiB of script
// memory, 80 MiB once encoded.
void huge_table_in_local1(ScriptBuilder& b) {
    b.push_string("ab").pop_stack(0);
    for (int i = 0; i < 19; ++i) b.push_stack(0).push_stack(0).add().pop_stack(0);
    for (int8_t i = 0; i < 80; ++i) b.push_i8(i).push_stack(0).pop_local_table(1);
}

// Shows a line of text and idles (the fonts and overlays are then in use).
ScriptBuilder text_and_idle_script(std::string_view title) {
    ScriptBuilder b = game_script(title);
    b.syscall("TextPrint", {0, "a line shown while the game idles"});
    idle(b);
    return b;
}

ScriptBuilder graph_ids_script() {
    ScriptBuilder b = game_script("Every Graph Id", 1);
    b.push_i8(0).pop_stack(0);
    b.label("load").syscall("GraphLoad", {Arg::local(0), "bg/big.hzc"});
    b.push_stack(0).push_i8(1).add().pop_stack(0);
    // A yield every 32 loads: the picture budget, not the slice's time limit, is what stops it.
    b.push_stack(0).push_i8(32).mod().push_i8(0).set_e().jz("next");
    b.syscall("ThreadNext");
    b.label("next").push_stack(0).push_i16(4096).set_l().jz("idle").jmp("load");
    idle(b);
    return b;
}

// Gaiji "g0".."g4095" (size 24) from one glyph file, a yield every 32 loads.
ScriptBuilder gaiji_names_script(std::string_view title, std::string_view path) {
    ScriptBuilder b = game_script(title);
    for (int i = 0; i < 4096; ++i) {
        b.syscall("GaijiLoad", {fmt::format("g{}", i), 24, path});
        if (i % 32 == 31) b.syscall("ThreadNext");
    }
    idle(b);
    return b;
}

// Parts 0..15 from sixteen different sheets, parts 16..63 from the first again; a yield after every
// load (each a decode of 64 MiB): the picture budget, not the slice's time limit, is what stops it.
ScriptBuilder parts_bomb_script() {
    ScriptBuilder b = game_script("Parts Bomb");
    for (int i = 0; i < 64; ++i) {
        b.syscall("PartsLoad", {i, fmt::format("parts/bomb{}.hzc", i < 16 ? i : 0)});
        b.syscall("ThreadNext");
    }
    idle(b);
    return b;
}

// Thread 0 loads a 4096 x 4096 picture into graph 0 and releases it again, for ever, without
// yielding: every load is a whole decode.
ScriptBuilder long_decode_script() {
    ScriptBuilder b = game_script("Long Decodes");
    b.label("loop").syscall("GraphLoad", {0, "bg/large.hzc"}).syscall("GraphLoad", {0, Arg::nil()}).jmp("loop");
    return b;
}

// A picture file stored with zlib's fastest level (the payloads here are large and regular).
std::vector<uint8_t> fast_nvsg(const NvsgImage& image) {
    NvsgWriteOptions fast;
    fast.level = 1;
    return write_nvsg(image, fast);
}

// A 1-bit glyph of width x height, every pixel set.
std::vector<uint8_t> full_glyph(uint16_t width, uint16_t height) {
    return fast_nvsg(NvsgImage::gaiji(width, height, std::vector<uint8_t>(size_t{width} * height, 1)));
}

// Sixteen sheets of two 2896 x 2896 frames (64 MiB decoded each, a few KB stored), told apart by
// their first pixel.
PackWriter parts_bomb_pack() {
    NvsgImage sheet;
    sheet.type = 2;
    sheet.width = sheet.height = 2896;
    sheet.entry_count = 2;
    sheet.payload.assign(size_t{2896} * 2896 * 4 * 2, 0);
    PackWriter pack;
    for (int i = 0; i < 16; ++i) {
        sheet.payload[0] = static_cast<uint8_t>(i);
        pack.add(fmt::format("bomb{}.hzc", i), fast_nvsg(sheet));
    }
    return pack;
}

// A 4096 x 4096 picture with a gradient (64 MiB decoded, the largest graph there may be).
PackWriter large_picture_pack() {
    constexpr uint16_t kSide = 4096;
    NvsgImage img;
    img.type = 1;
    img.width = img.height = kSide;
    img.payload.resize(size_t{kSide} * kSide * 4);
    for (size_t i = 0; i < img.payload.size(); i += 4) {
        const size_t p = i / 4;
        img.payload[i] = static_cast<uint8_t>(p % kSide);
        img.payload[i + 1] = static_cast<uint8_t>(p / kSide);
        img.payload[i + 2] = static_cast<uint8_t>(p * 7);
        img.payload[i + 3] = 255;
    }
    PackWriter pack;
    pack.add("large.hzc", fast_nvsg(img));
    return pack;
}

ScriptBuilder movie_script(std::string_view title, std::string_view path, bool looping) {
    ScriptBuilder b = game_script(title);
    b.syscall("Movie", {path, looping ? Arg(1) : Arg::nil()});
    idle(b);
    return b;
}

ScriptBuilder oversize_slot_save_script() {
    ScriptBuilder b = game_script("Oversize Save", 2);
    huge_table_in_local1(b);
    b.push_stack(1).pop_global(0);
    b.syscall("SaveCreate", {0, "a state past the slot's limit"});
    b.syscall("SaveCreate", {3, 1});
    idle(b);
    return b;
}

ScriptBuilder oversize_volatile_global_script() {
    ScriptBuilder b = game_script("Oversize Global", 2);
    huge_table_in_local1(b);
    b.push_stack(1).pop_global(5);  // the second volatile global
    b.push_i8(42).pop_global(4);
    b.push_string("kept").pop_global(6);
    idle(b);
    return b;
}

// A 640 x 480 picture with a gradient, in a pack "bg.bin" as "big.hzc".
PackWriter picture_pack() {
    constexpr uint16_t kW = 640, kH = 480;
    std::vector<uint8_t> rgba(size_t{kW} * kH * 4);
    for (size_t i = 0; i < rgba.size(); i += 4) {
        const size_t p = i / 4;
        rgba[i] = static_cast<uint8_t>(p % kW);
        rgba[i + 1] = static_cast<uint8_t>(p / kW);
        rgba[i + 2] = static_cast<uint8_t>(p * 7);
        rgba[i + 3] = 255;
    }
    PackWriter pack;
    pack.add("big.hzc", write_nvsg(NvsgImage::from_rgba(kW, kH, rgba)));
    return pack;
}

// A translation overlay of about 51 MB: many short dialogue and string entries whose keys carry
// spaces (each also kept trimmed).
std::string large_overlay() {
    constexpr size_t kTarget = size_t{51} * 1000 * 1000;
    std::string doc;
    doc.reserve(kTarget + 256);
    doc += "{\"dialogue\":{";
    size_t i = 0;
    for (; doc.size() < kTarget / 2; ++i)
        doc += fmt::format("{}\" dialogue line {} \":\"translated line {}\"", i ? "," : "", i, i);
    doc += "},\"strings\":{";
    for (size_t j = 0; doc.size() < kTarget; ++j)
        doc += fmt::format("{}\" string {} \":\"translated string {}\"", j ? "," : "", j, j);
    doc += "}}";
    return doc;
}

Result<std::vector<uint8_t>> read_font(const fs::path& font) {
    std::ifstream in(font, std::ios::binary);
    if (!in) return Error::format("cannot read the font {}", font.string());
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 1024) return Error::format("{} is too small to be a font", font.string());
    return bytes;
}

// 60 fonts of 60 MiB each: five copies of the font padded with a hole (sparse where the file system
// allows) and hard links to them under other names. 3.5 GiB of fonts on paper, a few MiB on disk.
VoidResult write_large_fonts(const GameFolder& game, const fs::path& font) {
    const std::vector<uint8_t> bytes = TRY(read_font(font));
    constexpr uintmax_t kPadded = uintmax_t{60} << 20;
    constexpr int kCopies = 5;
    for (int i = 0; i < 60; ++i) {
        const std::string name = fmt::format("font/large{:02}.ttf", i);
        std::error_code ec;
        if (i >= kCopies) {
            fs::create_hard_link(game / fmt::format("font/large{:02}.ttf", i % kCopies), game / name, ec);
            if (ec) return Error::format("cannot link {}: {}", (game / name).string(), ec.message());
            continue;
        }
        const fs::path path = TRY(game.write(name, bytes));
        fs::resize_file(path, kPadded, ec);
        if (ec) return Error::format("cannot pad {}: {}", path.string(), ec.message());
    }
    return {};
}

// Thirteen damaged copies of the font: cut at several lengths, and with bits flipped in the table
// directory, a table's records and the middle of the file.
VoidResult write_corrupt_fonts(const GameFolder& game, const fs::path& font) {
    const std::vector<uint8_t> bytes = TRY(read_font(font));
    int n = 0;
    auto put = [&](const std::vector<uint8_t>& b) { return game.write(fmt::format("font/corrupt{:02}.ttf", n++), b); };
    for (size_t cut : {size_t{0}, size_t{4}, size_t{12}, size_t{100}, size_t{1000}, size_t{65536}, bytes.size() / 2}) {
        TRY(put(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut))));
    }
    for (size_t at : {size_t{4}, size_t{13}, size_t{28}, size_t{44}, size_t{300}, bytes.size() / 2}) {
        std::vector<uint8_t> b = bytes;
        for (size_t k = at; k < std::min(b.size(), at + 8); ++k) b[k] ^= 0xA5;
        TRY(put(b));
    }
    return {};
}

// An MPEG-2 movie with MP2 sound, 10 s of 320 x 240, made by the ffmpeg tool; `made` names the same
// movie written for another game, which is linked (or copied) instead when it is there.
VoidResult write_mpeg_movie(const fs::path& out, const fs::path& made = {}) {
    std::error_code ec;
    fs::create_directories(out.parent_path(), ec);
    if (ec) return Error::format("cannot create {}: {}", out.parent_path().string(), ec.message());
    if (!made.empty() && fs::exists(made, ec)) {
        fs::remove(out, ec);
        fs::create_hard_link(made, out, ec);
        if (ec) fs::copy_file(made, out, fs::copy_options::overwrite_existing, ec);
        if (!ec) return {};
    }
    const std::string cmd = fmt::format(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=10 "
        "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=10 -c:v mpeg2video -c:a mp2 -f mpeg {} "
        ">/dev/null 2>&1",
        shell_quote(out));
    if (std::system(cmd.c_str()) != 0 || !fs::exists(out)) return Error::format("the ffmpeg tool could not make {}", out.string());
    return {};
}

// The host's options naming a prepared translation overlay.
// Twelve packs of 1,048,576 records each (the most one pack may index), all with distinct names:
// one written, the others hard links to it under other names. 288 MiB of indexes on paper, 24 MiB on
// disk.
VoidResult write_twelve_big_packs(const GameFolder& game) {
    const fs::path first = TRY(game.write("big00.bin", numbered_pack(uint32_t{1} << 20, "v")));
    for (int i = 1; i < 12; ++i) {
        const fs::path link = game / fmt::format("big{:02}.bin", i);
        std::error_code ec;
        fs::create_hard_link(first, link, ec);
        if (ec) return Error::format("cannot link {}: {}", link.string(), ec.message());
    }
    return {};
}

std::string overlay_options(const fs::path& overlay) {
    return nlohmann::json{{"prepared_overlay_path", overlay.string()}}.dump();
}

struct Recipe {
    const char* name;
    const char* what;
    uint64_t steps;
    std::function<ScriptBuilder()> script;
    // Writes the game's other files; may set the host's options and input on the game.
    std::function<VoidResult(const GameFolder&, const HostileSources&, HostileGame&)> files;
};

VoidResult no_files(const GameFolder&, const HostileSources&, HostileGame&) { return {}; }

// Writes a pack "font.bin" holding `name`, a full glyph of width x height.
std::function<VoidResult(const GameFolder&, const HostileSources&, HostileGame&)> glyph_files(const char* name,
                                                                                           uint16_t width,
                                                                                           uint16_t height) {
    return [=](const GameFolder& g, const HostileSources&, HostileGame&) -> VoidResult {
        PackWriter pack;
        pack.add(name, full_glyph(width, height));
        TRY(g.write_pack("font.bin", pack));
        return {};
    };
}

const std::vector<Recipe>& recipes() {
    static const std::vector<Recipe> all = {
        {"table-copy-loop", "g0[i] = g0 in a loop: each store copies the table into itself", 300,
         table_copy_loop_script, no_files},
        {"sparse-fill", "g2[i * 4099] = i in a loop without yielding", 300, sparse_fill_script, no_files},
        {"text-print-loop", "TextPrint and TextClear in a loop without yielding", 120, text_loop_script, no_files},
        {"jump-to-itself", "thread 0 jumps to itself", 120, jump_to_itself_script, no_files},
        {"faulting-thread-ends-game", "thread 0 faults in every slice, thread 1 ends the game", 300,
         faulting_thread_ends_game_script, no_files},
        {"graph-ids-4096", "one 640 x 480 picture loaded into graph ids 0..4095", 300, graph_ids_script,
         [](const GameFolder& g, const HostileSources&, HostileGame&) -> VoidResult {
             TRY(g.write_pack("bg.bin", picture_pack()));
             return {};
         }},
        {"large-fonts", "60 fonts of 60 MiB each in the game's font folder", 120,
         [] { return text_and_idle_script("Large Fonts"); },
         [](const GameFolder& g, const HostileSources& s, HostileGame&) { return write_large_fonts(g, s.font); }},
        {"corrupt-fonts", "13 truncated or bit-flipped fonts in the game's font folder", 120,
         [] { return text_and_idle_script("Corrupt Fonts"); },
         [](const GameFolder& g, const HostileSources& s, HostileGame&) { return write_corrupt_fonts(g, s.font); }},
        {"large-overlay", "a prepared translation overlay of 51 MB", 120,
         [] { return text_and_idle_script("Large Overlay"); },
         [](const GameFolder& g, const HostileSources&, HostileGame& game) -> VoidResult {
             game.options_json = overlay_options(TRY(g.write("overlay.json", large_overlay())));
             return {};
         }},
        {"overlay-not-object", "a prepared translation overlay that is a JSON array", 60,
         [] { return text_and_idle_script("Overlay Array"); },
         [](const GameFolder& g, const HostileSources&, HostileGame& game) -> VoidResult {
             game.options_json = overlay_options(TRY(g.write("overlay.json", R"([{"dialogue":{"a":"b"}}])")));
             return {};
         }},
        {"overlay-wrong-members", "a prepared translation overlay whose tables are not objects", 60,
         [] { return text_and_idle_script("Overlay Members"); },
         [](const GameFolder& g, const HostileSources&, HostileGame& game) -> VoidResult {
             game.options_json =
                 overlay_options(TRY(g.write("overlay.json", R"({"dialogue":["a","b"],"strings":"c","entries":7})")));
             return {};
         }},
        {"options-not-json", "the host's options are not JSON", 60, [] { return text_and_idle_script("Options"); },
         [](const GameFolder&, const HostileSources&, HostileGame& game) -> VoidResult {
             game.options_json = "not json";
             return {};
         }},
        {"junk-mpeg-movie", "a 10 KB MPEG movie: 4095 x 4095 and 600 junk pictures", 300,
         [] { return movie_script("Junk Movie", "movie/junk.mpg", false); },
         [](const GameFolder& g, const HostileSources&, HostileGame&) -> VoidResult {
             TRY(g.write("movie/junk.mpg", mpeg_video::junk_picture_stream()));
             return {};
         }},
        {"looping-movie-stop", "a looping MPEG-2 movie with sound, the host's stop after 2 s", 600,
         [] { return movie_script("Looping Movie", "movie/loop.mpg", true); },
         [](const GameFolder& g, const HostileSources&, HostileGame& game) -> VoidResult {
             game.input = "2s stop\n";
             return write_mpeg_movie(g / "movie/loop.mpg");
         }},
        {"looping-movie-destroy", "a looping MPEG-2 movie with sound, destroyed while it plays", 150,
         [] { return movie_script("Looping Movie", "movie/loop.mpg", true); },
         [](const GameFolder& g, const HostileSources&, HostileGame&) {
             return write_mpeg_movie(g / "movie/loop.mpg", g.path().parent_path() / "looping-movie-stop/movie/loop.mpg");
         }},
        {"twelve-big-packs", "twelve packs of 1,048,576 records each beside the game", 60,
         [] { return text_and_idle_script("Big Packs"); },
         [](const GameFolder& g, const HostileSources&, HostileGame&) { return write_twelve_big_packs(g); }},
        {"oversize-slot-save", "a slot save of a state over 64 MiB", 120, oversize_slot_save_script, no_files},
        {"oversize-volatile-global", "a volatile global over 64 MiB beside small ones", 120,
         oversize_volatile_global_script, no_files},
        {"gaiji-bomb", "one 4096 x 4096 1-bit glyph of a few KB loaded under 4096 gaiji names", 300,
         [] { return gaiji_names_script("Gaiji Bomb", "font/bomb.hzc"); }, glyph_files("bomb.hzc", 4096, 4096)},
        {"gaiji-16384", "a 16384 x 16383 1-bit glyph (a file of about 260 KB) under 4096 gaiji names", 300,
         [] { return gaiji_names_script("Huge Glyph", "font/huge.hzc"); }, glyph_files("huge.hzc", 16384, 16383)},
        {"parts-bomb", "sixteen sheets of two 2896 x 2896 frames in parts 0..15, the first again in 16..63", 120,
         parts_bomb_script,
         [](const GameFolder& g, const HostileSources&, HostileGame&) -> VoidResult {
             TRY(g.write_pack("parts.bin", parts_bomb_pack()));
             return {};
         }},
        {"long-decode-destroy", "4096 x 4096 pictures decoded one after another without yielding, then destroy", 60,
         long_decode_script,
         [](const GameFolder& g, const HostileSources&, HostileGame&) -> VoidResult {
             TRY(g.write_pack("bg.bin", large_picture_pack()));
             return {};
         }},
    };
    return all;
}

}  // namespace

ScriptBuilder table_copy_loop_script() {
    ScriptBuilder b = game_script("Table Copy Loop", 1);
    b.push_i8(0).pop_stack(0);
    b.push_i8(0).push_i8(0).pop_global_table(0);
    b.label("loop").push_stack(0).push_global(0).pop_global_table(0);
    b.push_stack(0).push_i8(1).add().pop_stack(0).jmp("loop");
    return b;
}

ScriptBuilder sparse_fill_script() {
    ScriptBuilder b = game_script("Sparse Fill", 1);
    b.push_i8(0).pop_stack(0);
    b.label("loop").push_stack(0).push_i16(4099).mul().push_stack(0).pop_global_table(2);
    b.push_stack(0).push_i8(1).add().pop_stack(0).jmp("loop");
    return b;
}

ScriptBuilder text_loop_script() {
    ScriptBuilder b = game_script("Text Loop");
    b.label("loop").syscall("TextPrint", {0, "a line of text that never waits for the reader"});
    b.syscall("TextClear", {0}).jmp("loop");
    return b;
}

ScriptBuilder jump_to_itself_script() {
    ScriptBuilder b = game_script("Jump To Itself");
    b.label("self").jmp("self");
    return b;
}

ScriptBuilder faulting_thread_ends_game_script() {
    ScriptBuilder b = game_script("Faulting Thread");
    b.syscall("ThreadStart", {1, Arg::addr("t1")});
    b.label("fail").add().jmp("fail");  // "no top of the stack" in every slice
    b.label("t1").syscall("ThreadNext").syscall("ExitMode", {3}).ret();
    return b;
}

std::vector<std::string> hostile_game_names() {
    std::vector<std::string> names;
    for (const Recipe& r : recipes()) names.emplace_back(r.name);
    return names;
}

Result<std::vector<HostileGame>> write_hostile_games(const fs::path& dir, const HostileSources& sources,
                                                     const std::vector<std::string>& only) {
    for (const std::string& name : only) {
        const auto& all = recipes();
        if (std::none_of(all.begin(), all.end(), [&](const Recipe& r) { return name == r.name; }))
            return Error::format("no hostile game is named {}", name);
    }
    std::vector<HostileGame> games;
    for (const Recipe& r : recipes()) {
        if (!only.empty() && std::find(only.begin(), only.end(), r.name) == only.end()) continue;
        std::error_code ec;
        fs::remove_all(dir / r.name, ec);
        if (ec) return Error::format("cannot clear {}: {}", (dir / r.name).string(), ec.message());
        GameFolder folder = TRY(GameFolder::at(dir / r.name));
        HostileGame game{r.name, r.what, folder.path(), r.steps, {}, {}};
        TRY(folder.write("game.hcb", r.script().build()));
        TRY(folder.write("config.toml", "[game]\nnls = \"sjis\"\n"));
        if (auto written = r.files(folder, sources, game); written.is_error())
            return Error::format("{}: {}", r.name, written.error().to_string());
        games.push_back(std::move(game));
    }
    return games;
}

}  // namespace lumo::tools::hostile
