/*
 * Selects FFmpeg as this platform's decoder through one layer object, built on the first call and
 * shared by every caller.
 */
#include "engine/subsystem/resources/videoplayer/h264/decode_layer.h"

#include "engine/subsystem/resources/videoplayer/h264/ffmpeg_layer.h"

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::videoplayer::h264 {

DecodeLayer& platform_decode_layer() {
    static FfmpegDecodeLayer layer;
    return layer;
}

}  // namespace lumo::subsystem::resources::videoplayer::h264
