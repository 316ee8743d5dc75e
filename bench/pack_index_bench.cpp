// Pack indexing cost, read from files as the game's file system reads them: a large real-shaped pack
// (60,000 voice files), the largest pack allowed (1,048,576 records of distinct names) and forged
// sparse packs of 2 GiB whose headers claim zero-filled tables (the most records allowed, and a name
// table filling the file). The goal for every pack is well under a second; 1,048,576 records under
// 0.3 s and 64 MiB. The peer: the same index read as a plain array of fixed-size records (the
// header, the entry table and the name table read whole, nothing indexed), in the same process.
// Counters: "held_MiB" is what the index keeps, "peak_MiB" the most allocated while reading it.
#include "engine/host_api/fs.h"
#include "engine/subsystem/resources/pack.h"
#include "engine/subsystem/resources/vfs.h"
#include "tools/lib/pack_writer.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <malloc.h>
#include <new>
#include <memory>
#include <string>
#include <vector>

// Bytes allocated through operator new now and at most since the last reset (usable sizes).
std::atomic<int64_t> g_allocated{0};
std::atomic<int64_t> g_peak{0};

void* counted_alloc(size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    const int64_t now = g_allocated.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                        static_cast<int64_t>(malloc_usable_size(p));
    int64_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {}
    return p;
}

void counted_free(void* p) {
    if (p == nullptr) return;
    g_allocated.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
    std::free(p);
}

void* operator new(size_t n) { return counted_alloc(n); }
void* operator new[](size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }

namespace {

using namespace lumo;
using subsystem::resources::Pack;

// A temporary folder holding the packs, removed at exit.
struct PackFolder {
    std::filesystem::path path;
    PackFolder() {
        char pattern[] = "/tmp/lumo-pack-bench-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) path = pattern;
    }
    ~PackFolder() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

PackFolder& folder() {
    static PackFolder f;
    return f;
}

void write_file(const std::string& name, const std::vector<uint8_t>& head, uint64_t size) {
    const std::string path = (folder().path / name).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
        ::pwrite(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
    }
    ::close(fd);
}

void prepare() {
    static bool done = false;
    if (done) return;
    done = true;
    tools::PackWriter voices;
    for (int i = 0; i < 60000; ++i) voices.add(fmt::format("ch{:02}/v{:06}.ogg", i % 40, i), "");
    const auto bytes = voices.build();
    write_file("voice.bin", bytes, bytes.size());
    const auto most_named = tools::numbered_pack(static_cast<uint32_t>(Pack::kMaxEntries), "voice/ch01/v");
    write_file("most_named.bin", most_named, most_named.size());

    constexpr uint64_t k2GiB = uint64_t{2} << 30;
    tools::RawPack most;
    most.entry_count = static_cast<uint32_t>(Pack::kMaxEntries);
    most.name_table_size = static_cast<uint32_t>(k2GiB - 8 - 12 * Pack::kMaxEntries);
    write_file("most_records.bin", most.build(), k2GiB);
    tools::RawPack names;
    names.entry_count = 1;
    names.name_table_size = static_cast<uint32_t>(k2GiB - 8 - 12);
    write_file("zero_names.bin", names.build(), k2GiB);
}

using Source = utils::SharedSource;

// Opens the file and reads it with `read` (which answers an error text, empty on success) in each
// iteration, then reports the memory counters of the last one.
template <typename Read>
void measure(benchmark::State& state, const char* file, Read read) {
    prepare();
    auto host = std::make_shared<host_api::NativeHostFs>(folder().path.string());
    int64_t base = 0, held = 0;
    for (auto _ : state) {
        base = g_allocated.load();
        g_peak.store(base);
        auto source = subsystem::resources::open_host_file(host, file);
        std::string error = source.ok() ? read(source.release_value(), held) : source.error().to_string();
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    constexpr double kMiB = 1024.0 * 1024.0;
    state.counters["held_MiB"] = static_cast<double>(held - base) / kMiB;
    state.counters["peak_MiB"] = static_cast<double>(g_peak.load() - base) / kMiB;
}

void BM_PackIndex(benchmark::State& state, const char* file) {
    measure(state, file, [](Source source, int64_t& held) -> std::string {
        auto pack = Pack::parse_index("p", std::move(source), utils::Nls::ShiftJIS);
        if (!pack.ok()) return pack.error().to_string();
        held = g_allocated.load();
        benchmark::DoNotOptimize(pack.value().entry_count());
        return {};
    });
}

// The peer: the index as a plain array of fixed-size records, read whole (header, entry table and
// name table) through the same source, and nothing else.
struct PlainIndex {
    struct Record {
        uint32_t name_offset, data_offset, data_size;
    };
    std::vector<Record> records;
    std::vector<uint8_t> names;
};

template <typename T, size_t N>
bool read_into(const utils::RandomAccessSource& source, uint64_t at, std::span<T, N> out) {
    auto bytes = std::as_writable_bytes(out);
    return subsystem::resources::read_exact_at(source, at, std::span(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()))
        .ok();
}

void BM_PlainArrayOfRecords(benchmark::State& state, const char* file) {
    measure(state, file, [](Source source, int64_t& held) -> std::string {
        uint32_t header[2] = {};
        if (!read_into(*source, 0, std::span(header))) return "cannot read the header";
        PlainIndex index;
        index.records.resize(header[0]);
        index.names.resize(header[1]);
        if (!read_into(*source, 8, std::span(index.records)) ||
            !read_into(*source, 8 + 12 * uint64_t{header[0]}, std::span(index.names)))
            return "cannot read the tables";
        held = g_allocated.load();
        benchmark::DoNotOptimize(index.records.data());
        benchmark::DoNotOptimize(index.names.data());
        return {};
    });
}

BENCHMARK_CAPTURE(BM_PackIndex, voices_60000, "voice.bin")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PackIndex, named_1048576, "most_named.bin")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlainArrayOfRecords, named_1048576, "most_named.bin")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PackIndex, forged_2GiB_most_records, "most_records.bin")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PackIndex, forged_2GiB_zero_names, "zero_names.bin")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
