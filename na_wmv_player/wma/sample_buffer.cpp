/*
 * Passes the storage of a destroyed buffer on to the next one constructed, under a mutex because
 * the whole process shares the spare.
 */
#include "na_wmv_player/wma/sample_buffer.h"

#include <mutex>

#include "engine/utils/forbidden.h"

namespace wmv_decoder::wma {

namespace {

std::mutex spare_mutex;
std::vector<float>& spare() {
    static std::vector<float> buffer;
    return buffer;
}

}  // namespace

SampleBuffer::SampleBuffer() {
    std::lock_guard lock(spare_mutex);
    // The vector taken over keeps its old size and samples.
    samples.swap(spare());
}

SampleBuffer::~SampleBuffer() {
    if (samples.capacity() == 0 || samples.capacity() > kMaxSpare) return;
    std::lock_guard lock(spare_mutex);
    if (samples.capacity() > spare().capacity()) spare().swap(samples);
}

}  // namespace wmv_decoder::wma
