// The host's audio pull: sample conversion, mixing of the registered renderers, and silence while the
// registry is busy.
#include "engine/audio_player/host_audio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace lumo::audio_player {
namespace {

// The host pull is driven with small fake renderers whose output is known, so the sum, the
// clamping and the number and size of the calls can be checked exactly. A test registers its
// fakes, calls render_host_audio() on a buffer filled beforehand, and reads both the buffer and
// what the fakes recorded. The registry is shared by the whole process, so each test that pulls
// clears it first. The busy case needs a second thread, which is parked inside a renderer while
// the test thread makes its own pull.
TEST(HostAudio, SampleConversion) {
    struct Case {
        float in;
        int16_t out;
    };
    const Case cases[] = {
        {0.0f, 0},        {1.0f, 32767},   {-1.0f, -32767},  {2.5f, 32767},
        {-7.0f, -32767},  {0.5f, 16383},   {-0.5f, -16383},  {0.99999f, 32766},
        {std::numeric_limits<float>::infinity(), 32767},     {-std::numeric_limits<float>::infinity(), -32767},
        {std::nanf(""), 0},
    };
    // The conversion cuts toward zero and does not round: 0.5 * 32767 = 16383.5 gives 16383, and
    // -0.5 gives -16383. Values out of range and infinities stop at ±32767, and NaN becomes 0.
    for (const Case& c : cases) EXPECT_EQ(host_slot_pcm16(c.in), c.out) << c.in;
}

class Constant final : public HostAudioRenderer {
public:
    explicit Constant(float v) : value(v) {}
    void mix_into(std::span<float> out) override {
        ++pulls;
        // Adding instead of assigning makes anything left in the buffer visible in the result.
        for (float& s : out) s += value;
    }
    float value;
    std::atomic<int> pulls{0};
};

TEST(HostAudio, MixesEveryRendererIntoZeroedSamples) {
    clear_host_renderers();
    auto a = std::make_shared<Constant>(0.25f);
    auto b = std::make_shared<Constant>(-0.5f);
    register_host_renderer(a);
    register_host_renderer(b);
    std::vector<float> out(8, 9.0f);
    render_host_audio(out);
    // 0.25 - 0.5 = -0.25 comes out only if the old 9.0 was cleared before the first renderer ran.
    EXPECT_EQ(out, std::vector<float>(8, -0.25f));
    clear_host_renderers();
    render_host_audio(out);
    EXPECT_EQ(out, std::vector<float>(8, 0.0f));
    // The eight samples took one call, and the pull after the clear did not reach this renderer.
    EXPECT_EQ(a->pulls.load(), 1);
}

// A renderer that holds the registry until the test lets it go.
class Blocking final : public HostAudioRenderer {
public:
    void mix_into(std::span<float> out) override {
        std::unique_lock lock(m);
        // The flag is set under the mutex before the wait, so the test cannot miss it. The wait
        // then gives the mutex up, which lets the test set `release`.
        inside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        for (float& s : out) s += 1.0f;
    }
    std::mutex m;
    std::condition_variable cv;
    bool inside = false;
    bool release = false;
};

TEST(HostAudio, BusyRegistryGivesSilenceWithoutWaiting) {
    clear_host_renderers();
    auto blocking = std::make_shared<Blocking>();
    register_host_renderer(blocking);
    std::vector<float> first(4, 0.0f);
    std::thread puller([&] { render_host_audio(first); });
    {
        std::unique_lock lock(blocking->m);
        // Without this wait the test's own pull could enter the blocking renderer first and never
        // return, since `release` is set further down on the same thread.
        blocking->cv.wait(lock, [&] { return blocking->inside; });
    }
    std::vector<float> second(4, 5.0f);
    render_host_audio(second);  // the registry is held by the other pull
    // Reaching this line at all shows that the pull did not wait, because the other one is let go
    // only afterwards.
    EXPECT_EQ(second, std::vector<float>(4, 0.0f));
    {
        std::lock_guard lock(blocking->m);
        blocking->release = true;
    }
    blocking->cv.notify_all();
    puller.join();
    // The join makes `first` safe to read here. The pull that held the registry still delivers its
    // full result.
    EXPECT_EQ(first, std::vector<float>(4, 1.0f));
    clear_host_renderers();
}

// A renderer that records the sizes it was asked for and writes a fixed value into each sample.
class Recording final : public HostAudioRenderer {
public:
    explicit Recording(float v) : value(v) {}
    void start_block() override { ++blocks; }
    void mix_into(std::span<float> out) override {
        sizes.push_back(out.size());
        for (float& s : out) s += value;
    }
    float value;
    int blocks = 0;
    std::vector<size_t> sizes;
};

TEST(HostAudio, PullBeforeAnyEngineIsSilent) {
    clear_host_renderers();
    std::vector<float> out(64, 3.0f);
    render_host_audio(out);
    EXPECT_EQ(out, std::vector<float>(64, 0.0f));
}

TEST(HostAudio, OneRendererWritesStraightThroughUnclamped) {
    clear_host_renderers();
    auto loud = std::make_shared<Recording>(1.5f);
    register_host_renderer(loud);
    std::vector<float> out(1000);
    render_host_audio(out);
    // With a single renderer the host buffer is handed over whole, and 1.5 passes through
    // unchanged.
    EXPECT_EQ(loud->sizes, std::vector<size_t>{1000}) << "no chunking with one renderer";
    EXPECT_EQ(loud->blocks, 1);
    EXPECT_EQ(out, std::vector<float>(1000, 1.5f));
    clear_host_renderers();
}

TEST(HostAudio, SeveralRenderersAreSummedInChunksAndClamped) {
    clear_host_renderers();
    auto a = std::make_shared<Recording>(0.75f);
    auto b = std::make_shared<Recording>(0.5f);
    register_host_renderer(a);
    register_host_renderer(b);
    std::vector<float> out(1000);
    render_host_audio(out);
    // Chunks are counted in samples, not frames: 1000 = 512 + 488. start_block() still runs once
    // per pull, however many chunks follow.
    EXPECT_EQ(a->sizes, (std::vector<size_t>{512, 488}));
    EXPECT_EQ(b->sizes, (std::vector<size_t>{512, 488}));
    EXPECT_EQ(a->blocks, 1);
    EXPECT_EQ(b->blocks, 1);
    EXPECT_EQ(out, std::vector<float>(1000, 1.0f)) << "1.25 clamped to 1";
    b->value = -1.0f;
    render_host_audio(out);
    // 0.75 - 1.0 = -0.25 is within range and comes through unchanged, so the clamp acts on the sum
    // alone.
    EXPECT_EQ(out, std::vector<float>(1000, -0.25f));
    clear_host_renderers();
}

}  // namespace
}  // namespace lumo::audio_player
