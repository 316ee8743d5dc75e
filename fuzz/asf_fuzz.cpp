// Opens the input as an ASF file and reads every data packet (putting media objects together), then
// decodes its video through AsfWmv2Decoder. Every outcome must be a value: no crash, no read outside
// the input, no allocation beyond the reader's limits.
#include "na_wmv_player/api.h"
#include "na_wmv_player/asf.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

using namespace wmv_decoder;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    {
        lumo::utils::MemorySource source(bytes);
        auto demuxer = asf::AsfDemuxer::open(source);
        if (demuxer.ok()) {
            for (int packets = 0; packets < 4096; ++packets)
                if (demuxer.value().read_packet(source).is_error()) break;
        }
    }
    auto video = AsfWmv2Decoder::open(std::make_unique<lumo::utils::MemorySource>(bytes));
    if (video.ok()) {
        for (int frames = 0; frames < 256; ++frames) {
            auto f = video.value().next_frame();
            if (f.is_error() || !f.value()) break;
        }
    }
    return 0;
}
