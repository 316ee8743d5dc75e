// Helpers for the application tests: a game folder with packs, a script, and an App built over them
// on the software GPU (tests skip when no EGL device can be made at all).
#pragma once

#include "engine/app.h"
#include "engine/app/headless_build.h"
#include "engine/utils/file.h"
#include "engine/utils/logger.h"
#include "tools/lib/game_folder.h"
#include "tools/lib/pack_writer.h"

#include "tests/support/gpu_required.h"
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace lumo::app::test {

// A scene that records its hooks as "<hook>@<frame counter of the World>".
struct RecordingScene : subsystem::Scene {
    explicit RecordingScene(std::vector<std::string>* log, std::string name = "scene") : log(log), name(std::move(name)) {}
    void on_start(World& w) override { log->push_back(name + ".on_start@" + std::to_string(w.frame_clock.frame_counter)); }
    void update_after_vm(World& w) override {
        log->push_back(name + ".update_after_vm@" + std::to_string(w.frame_clock.frame_counter));
    }
    void on_late_update(World& w) override {
        log->push_back(name + ".on_late_update@" + std::to_string(w.frame_clock.frame_counter));
    }
    void on_leave(World& w) override { log->push_back(name + ".on_leave@" + std::to_string(w.frame_clock.frame_counter)); }
    std::vector<std::string>* log;
    std::string name;
};

struct TestAppOptions {
    std::pair<uint32_t, uint32_t> canvas{64, 36};
    double backing_scale = 1.0;
    std::unique_ptr<subsystem::Scene> scene;
    std::vector<FrameCallback> callbacks;
    // Packs written into the game folder before the build: (file name, pack).
    std::vector<std::pair<std::string, tools::PackWriter>> packs;
    // The GPU back ends to try first (nothing: Vulkan and OpenGL ES, LUMO_GPU_BACKENDS not read).
    std::optional<gpu::Backends> backends;
    // Other files of the game folder: (relative path, contents).
    std::vector<std::pair<std::string, std::string>> files;
    // The VM's save side handed to the builder (none: captures skipped, loads fail).
    std::shared_ptr<vm_runner::SaveOps> save_ops;
};

// The game folder outlives the App (the Vfs reads packs from it).
struct TestGame {
    std::unique_ptr<tools::GameFolder> folder;
    std::unique_ptr<App> app;
    std::string skip_reason;
};

inline TestGame build_test_app(const std::vector<uint8_t>& script, TestAppOptions options = {}) {
    TestGame game;
    auto folder = tools::GameFolder::temporary("lumo-app-test");
    EXPECT_TRUE(folder.ok());
    if (!folder.ok()) return game;
    game.folder = std::make_unique<tools::GameFolder>(folder.release_value());
    for (auto& [name, pack] : options.packs) EXPECT_TRUE(game.folder->write_pack(name, pack).ok());
    for (auto& [path, bytes] : options.files) EXPECT_TRUE(game.folder->write(path, std::string_view(bytes)).ok());

    AppBuilder builder = App::builder(AppConfig::make("App Test", options.canvas.first, options.canvas.second));
    auto parser = script::Parser::create(script, utils::Nls::ShiftJIS);
    EXPECT_TRUE(parser.ok()) << (parser.ok() ? "" : parser.error().to_string());
    if (!parser.ok()) return game;
    builder.parser = parser.release_value();
    builder.scene = std::move(options.scene);
    builder.frame_callbacks = std::move(options.callbacks);
    builder.title = "App Test";
    builder.canvas_size = options.canvas;
    builder.game_folder = game.folder->root();
    builder.save_ops = std::move(options.save_ops);
    auto encoded = std::move(builder).with_text_encoding(utils::Nls::ShiftJIS);
    EXPECT_TRUE(encoded.ok()) << (encoded.ok() ? "" : encoded.error().to_string());
    if (!encoded.ok()) return game;
    auto app = nodwell_host::build_headless_app(encoded.release_value(), options.backing_scale, options.backends, {});
    if (app.is_error()) {
        game.skip_reason = app.error().to_string();
        return game;
    }
    game.app = app.release_value();
    return game;
}

#define LUMO_REQUIRE_APP(game)                                                                   \
    do {                                                                                         \
        if (!(game).app) {                                                                       \
            if (!(game).skip_reason.empty()) LUMO_NO_GPU("no App: " + (game).skip_reason);  \
            FAIL() << "the App could not be built";                                              \
        }                                                                                        \
    } while (0)

// The RGBA pixel at (x, y) of a packed image of width w.
inline std::array<uint8_t, 4> pixel_at(std::span<const uint8_t> rgba, uint32_t w, uint32_t x, uint32_t y) {
    const size_t at = (size_t{y} * w + x) * 4;
    if (at + 4 > rgba.size()) return {0, 0, 0, 0};
    return {rgba[at], rgba[at + 1], rgba[at + 2], rgba[at + 3]};
}

// Captured lines of this level and target whose message contains the fragment.
inline size_t count_lines(const utils::ScopedLogCapture& cap, utils::LogLevel level, std::string_view target,
                          std::string_view fragment) {
    size_t n = 0;
    for (const auto& line : cap->lines()) {
        if (line.level == level && line.target == target && line.message.find(fragment) != std::string::npos) ++n;
    }
    return n;
}

}  // namespace lumo::app::test
