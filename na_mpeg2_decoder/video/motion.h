// Motion-compensated prediction of one macroblock from reference pictures (frame, field, 16×8 and
// dual-prime prediction in frame and field pictures).
#pragma once

#include <cstddef>
#include <cstdint>

#include "na_mpeg2_decoder/video/videodsp.h"

namespace na_mpeg2_decoder::video {

struct MpegPicture;

struct MotionRequest {
    int motion_mode = 0;        // 0 frame, 1 16×8, 2 field, 3 dual prime
    int picture_structure = 3;  // 1 top field, 2 bottom field, 3 frame
    size_t mb_x = 0;
    size_t mb_y = 0;            // in field pictures: 2 × field macroblock row + parity
    const int (*mv)[2] = nullptr;           // 4 vectors: first, second, dual-prime derived 0 and 1
    const int* field_select = nullptr;      // 2 entries
    // The picture a field is predicted from, by reference field parity (0 top, 1 bottom); in frame
    // pictures both are the same reference frame.
    const MpegPicture* ref_field[2] = {nullptr, nullptr};
    bool average = false;
};

void predict_macroblock(MpegPicture& dst, const MotionRequest& request, uint8_t* scratch_luma, uint8_t* scratch_chroma);

}  // namespace na_mpeg2_decoder::video
