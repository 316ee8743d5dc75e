// Pack indexing cost, read from files as the game's file system reads them: a large real-shaped pack
// (60,000 voice files) and forged sparse packs of 2 GiB whose headers claim zero-filled tables (the
// most records allowed, and a name table filling the file). The goal for every pack up to 2 GiB is
// well under a second and a few MiB; the forged ones must not cost more than the real one.
#include "engine/host_api/fs.h"
#include "engine/subsystem/resources/pack.h"
#include "engine/subsystem/resources/vfs.h"
#include "tools/lib/pack_writer.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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

void BM_PackIndex(benchmark::State& state, const char* file) {
    prepare();
    auto host = std::make_shared<host_api::NativeHostFs>(folder().path.string());
    for (auto _ : state) {
        auto source = subsystem::resources::open_host_file(host, file);
        if (!source.ok()) {
            state.SkipWithError(source.error().to_string().c_str());
            return;
        }
        auto pack = Pack::parse_index("p", source.release_value(), utils::Nls::ShiftJIS);
        if (!pack.ok()) {
            state.SkipWithError(pack.error().to_string().c_str());
            return;
        }
        benchmark::DoNotOptimize(pack.value().entry_count());
    }
}

BENCHMARK_CAPTURE(BM_PackIndex, voices_60000, "voice.bin")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PackIndex, forged_2GiB_most_records, "most_records.bin")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PackIndex, forged_2GiB_zero_names, "zero_names.bin")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
