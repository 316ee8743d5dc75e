/*
 * Checks how a headless GPU is requested, which limits its device asks for and what a GpuContext
 * holds once built. Tests that need a real adapter start with LUMO_REQUIRE_GPU; the failure tests
 * pass request_headless_gpu their own adapter request instead, so each attempt's outcome is theirs
 * to choose. Together they pin the order of attempts: the configured back ends, then GL, then the
 * configured back ends with the fallback flag. A ScopedLogCapture is created before the call under
 * test, because what is logged matters as much as what is returned.
 */
#include "engine/rendering/gpu_context.h"

#include "tests/engine/gpu/gpu_test_support.h"

#include <gtest/gtest.h>

namespace lumo::rendering {
namespace {

using utils::LogLevel;
using utils::ScopedLogCapture;

// The log target the headless request writes under. The tests count exact lines below it, and one
// uses it to sort out lines that other targets log.
constexpr const char* BUILD_TARGET = "lumo::app::nodwell_host";

// An adapter whose device request always fails.
class BrokenAdapter : public gpu::Adapter {
public:
    const gpu::AdapterInfo& info() const override { return info_; }
    const gpu::Limits& limits() const override { return limits_; }
    // The adapter itself is found, so an attempt gets past the adapter request and fails at the
    // device. The text "boom" has to turn up again in the warnings and in the returned error.
    Result<std::shared_ptr<gpu::Device>> request_device(const gpu::DeviceDescriptor&) override { return Error("boom"); }

private:
    gpu::AdapterInfo info_;
    gpu::Limits limits_;
};

TEST(HeadlessGpu, FirstAttemptUsesTheConfiguredBackEnds) {
    LUMO_REQUIRE_GPU();
    ScopedLogCapture cap;
    auto gpu = request_headless_gpu(std::nullopt);
    ASSERT_TRUE(gpu.ok()) << gpu.error().to_string();
    // nullopt stands for Vulkan and GL together, as the failure texts further down show. Expecting
    // GL ties the test to an environment where the request settles on GL.
    EXPECT_EQ(gpu->device->adapter_info().backend, gpu::Backend::Gl);
    EXPECT_EQ(gpu->device->label(), HEADLESS_DEVICE_LABEL);
    EXPECT_EQ(cap->count(LogLevel::Info, BUILD_TARGET,
                         "headless GPU ready: " + gpu::describe_adapter(gpu->adapter->info())),
              1u);
    // Counted over every target and level: the ready line names the back end through
    // describe_adapter, and no second line may do so.
    EXPECT_EQ(cap->count_containing("backend=Gl"), 1u);
}

TEST(HeadlessGpu, MissingAdapterInTheFirstAttemptIsNotLogged) {
    LUMO_REQUIRE_GPU();
    ScopedLogCapture cap;
    std::vector<std::string> asked;
    // The callable makes the real request and only notes what it was asked for, so the outcome of
    // each attempt still comes from the machine.
    auto gpu = request_headless_gpu(gpu::Backends::vulkan(), [&](gpu::Backends backends, bool fallback) {
        asked.push_back(backends.debug_string() + (fallback ? " fallback" : ""));
        return gpu::Instance::create({backends, 0})->request_adapter({gpu::PowerPreference::None, fallback});
    });
    ASSERT_TRUE(gpu.ok()) << gpu.error().to_string();
    // Two entries and not three: the GL attempt succeeds, so the attempt with the fallback flag is
    // not made.
    EXPECT_EQ(asked, (std::vector<std::string>{"Backends(VULKAN)", "Backends(GL)"}));
    EXPECT_EQ(gpu->adapter->info().backend, gpu::Backend::Gl);
    for (const auto& line : cap->lines()) {
        if (line.target == BUILD_TARGET) {
            EXPECT_EQ(line.level, LogLevel::Info) << line.message;
        }
    }
}

TEST(HeadlessGpu, AllAttemptsFailingReturnsTheLastError) {
    struct Case {
        std::optional<gpu::Backends> configured;
        const char* message;
    };
    const Case cases[] = {
        {std::nullopt, "no compatible GPU adapter is available (backends=Backends(VULKAN | GL), fallback=true)"},
        {gpu::Backends::gl(), "no compatible GPU adapter is available (backends=Backends(GL), fallback=true)"},
    };
    for (const Case& c : cases) {
        ScopedLogCapture cap;
        int calls = 0;
        auto gpu = request_headless_gpu(c.configured, [&](gpu::Backends, bool) -> Result<std::shared_ptr<gpu::Adapter>> {
            ++calls;
            return Error("none here");
        });
        ASSERT_TRUE(gpu.is_error());
        // The callable's own "none here" is not passed on. The text names the back ends and the
        // flag of the third attempt.
        EXPECT_EQ(gpu.error().to_string(), c.message);
        // Also three when GL is the configured back end: attempts are not merged when they ask for
        // the same thing.
        EXPECT_EQ(calls, 3);
        // A missing adapter leaves no log line at all, unlike a failed device request, which the
        // next test expects to be logged per attempt.
        EXPECT_TRUE(cap->lines().empty());
    }
}

TEST(HeadlessGpu, FailedDeviceRequestsAreLoggedEachTime) {
    ScopedLogCapture cap;
    auto gpu = request_headless_gpu(std::nullopt, [](gpu::Backends, bool) -> Result<std::shared_ptr<gpu::Adapter>> {
        return std::shared_ptr<gpu::Adapter>(std::make_shared<BrokenAdapter>());
    });
    ASSERT_TRUE(gpu.is_error());
    // A failed device does not end the search. The error keeps only the cause, while the three
    // warnings below tell the attempts apart by back ends and flag.
    EXPECT_EQ(gpu.error().to_string(), "the GPU device could not be created: boom");
    EXPECT_EQ(cap->count(LogLevel::Warn, BUILD_TARGET,
                         "headless GPU device request failed (backends=Backends(VULKAN | GL), fallback=false): boom"),
              1u);
    EXPECT_EQ(cap->count(LogLevel::Warn, BUILD_TARGET, "headless GPU device request failed (backends=Backends(GL), fallback=false): boom"),
              1u);
    EXPECT_EQ(cap->count(LogLevel::Warn, BUILD_TARGET,
                         "headless GPU device request failed (backends=Backends(VULKAN | GL), fallback=true): boom"),
              1u);
}

TEST(HeadlessGpu, DeviceLimitsAreWebGl2WithTheAdaptersTextureSizes) {
    gpu::Limits adapter;
    adapter.max_texture_dimension_1d = adapter.max_texture_dimension_2d = 16384;
    adapter.max_texture_dimension_3d = 2048;
    adapter.min_uniform_buffer_offset_alignment = 16;
    gpu::Limits wanted = headless_device_limits(adapter);
    EXPECT_EQ(wanted.max_texture_dimension_2d, 16384u);
    EXPECT_EQ(wanted.max_texture_dimension_3d, 2048u);
    // The alignment is the larger of 256 and the adapter's own: 16 gives 256 here, 512 gives 512
    // below. A larger alignment is the weaker demand, and a device request below the adapter's
    // minimum would be refused.
    EXPECT_EQ(wanted.min_uniform_buffer_offset_alignment, 256u);
    EXPECT_EQ(wanted.max_uniform_buffer_binding_size, 16384u);
    EXPECT_EQ(wanted.max_buffer_size, 268435456u);
    EXPECT_EQ(wanted.max_vertex_buffer_array_stride, 255u);
    // A GPU with a coarser alignment than 256 is asked for its own.
    adapter.min_uniform_buffer_offset_alignment = 512;
    EXPECT_EQ(headless_device_limits(adapter).min_uniform_buffer_offset_alignment, 512u);
}

TEST(GpuContext, BuildsTheSharedLayoutAndPipelines) {
    LUMO_REQUIRE_GPU();
    auto context = GpuContext::create(*test_gpu::shared_gpu().gpu, 0, 720);
    ASSERT_TRUE(context.ok()) << context.error().to_string();
    // A width of 0 is raised to 1, so the canvas is not empty; the height of 720 passes unchanged.
    EXPECT_EQ((*context)->canvas_width, 1u);
    EXPECT_EQ((*context)->canvas_height, 720u);
    EXPECT_EQ((*context)->texture_layout->entries().size(), 2u);
    EXPECT_EQ((*context)->pipelines.fill.pipeline()->label(), "lumo_render.fill_pipeline.wasm");
    EXPECT_EQ((*context)->pipelines.sprite.alpha_pipeline()->label(), "lumo_render.sprite_pipeline.wasm");
    // The output pipeline carries the same label as the canvas one, so a label in a GPU message
    // does not tell the two apart.
    EXPECT_EQ((*context)->pipelines.sprite_output.additive_pipeline()->label(), "lumo_render.sprite_pipeline.wasm");
    EXPECT_EQ((*context)->pipelines.fill.uniforms().buffer()->label(), "lumo_render.fill_pc_uniform.wasm");
    EXPECT_EQ((*context)->pipelines.sprite.uniforms().bind_group()->label(), "lumo_render.sprite_pc_bind_group.wasm");
}

}  // namespace
}  // namespace lumo::rendering
