/*
 * Moves prim properties (alpha, position, rotation, scale, z) from a start to an end value over
 * time. A push ends the motion its prim already has in that container, takes a slot from a free
 * list and fills the record there. The per-frame update walks the records, adds the frame's step
 * to the elapsed time, writes the eased value to the prim and gives the slot back when the motion
 * finishes. The alpha container has its own record handling and free list; the other kinds share
 * one template and differ in the write function that stores their values.
 */
#include "engine/subsystem/resources/motion_manager/prim_motion.h"

#include <limits>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::motion_manager {

std::string_view motion_type_name(MotionType type) {
    switch (type) {
        case MotionType::None: return "None";
        case MotionType::Linear: return "Linear";
        case MotionType::Accelerate: return "Accelerate";
        case MotionType::Decelerate: return "Decelerate";
        case MotionType::Rebound: return "Rebound";
        case MotionType::Bounce: return "Bounce";
    }
    return "Unknown";
}

namespace {

using i128 = __int128;

// a * b / c with one truncating division; c != 0.
int64_t mul_div(i128 a, i128 b, i128 c) { return static_cast<int64_t>(a * b / c); }

}  // namespace

// Gives the value at elapsed on the way from src to dst. Linear is even, Accelerate starts slowly
// and Decelerate ends slowly. Rebound and Bounce join two quadratic halves at the middle: Rebound
// is slow at both ends, Bounce is slow around the midpoint. From 0 to 100 over 1000, Rebound gives
// 12 at 250 and 88 at 750, where Bounce gives 38 and 62.
int64_t ease(MotionType type, int64_t src, int64_t dst, int64_t elapsed, int64_t duration) {
    const i128 v = duration;
    const i128 u = elapsed;
    // The difference of two 32-bit positions times a squared time can pass 64 bits, hence the
    // 128-bit operands.
    const i128 d = i128{dst} - src;
    const i128 h = d / 2;
    const i128 m = v / 2;
    // A duration of zero or less would break the divisions below, so the start value is returned.
    if (v <= 0) return src;
    switch (type) {
        case MotionType::Linear: return static_cast<int64_t>(src + d * u / v);
        case MotionType::Accelerate: return static_cast<int64_t>(src + d * (u * u) / (v * v));
        case MotionType::Decelerate: return static_cast<int64_t>(dst - d * ((v - u) * (v - u)) / (v * v));
        case MotionType::Rebound:
            if (u <= m) {
                // A duration of 1 has a midpoint of 0, and dividing by its square must be avoided.
                if (m == 0) return src;
                return static_cast<int64_t>(src + h * (u * u) / (m * m));
            }
            // The second half covers d - h over v - m, which takes up the odd unit lost by
            // halving. With a distance of 5 the halves are 2 and 3, so the curve still lands on
            // dst.
            return static_cast<int64_t>(dst - (d - h) * ((v - u) * (v - u)) / ((v - m) * (v - m)));
        case MotionType::Bounce:
            if (u <= m) {
                if (m == 0) return src;
                return static_cast<int64_t>(src + h - h * ((m - u) * (m - u)) / (m * m));
            }
            return static_cast<int64_t>(src + h + (d - h) * ((u - m) * (u - m)) / ((v - m) * (v - m)));
        case MotionType::None: break;
    }
    return src;
}

// Linear fade: from 0 to 255, at 500 of 1000, it gives 127. The result fits a byte as long as
// elapsed lies between 0 and duration.
uint8_t ease_alpha(uint8_t src, uint8_t dst, int32_t elapsed, int32_t duration) {
    if (duration == 0) return src;
    // 64-bit so that the product cannot overflow; the result equals the 32-bit formula wherever that
    // one does not overflow.
    int64_t value = int64_t{src} + mul_div(int64_t{dst} - int64_t{src}, elapsed, duration);
    return static_cast<uint8_t>(value);
}

// Adds in 64 bits and clamps to the 32-bit range. A wrapped sum would turn negative, and a
// long-running motion would then miss its finish test.
int32_t advance_elapsed(int32_t elapsed, int32_t step) {
    int64_t sum = int64_t{elapsed} + step;
    if (sum > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (sum < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(sum);
}

// The id is cut to its low 16 bits before the range check, so 65541 addresses prim 5.
int16_t motion_prim_index(int32_t prim_id) {
    auto id = static_cast<int16_t>(prim_id);
    return prim_id_valid(id) ? id : kNoPrim;
}

bool prim_motion_paused(const PrimManager& prims, int16_t id) {
    // Climbs from the prim through its parents, so a paused ancestor holds the motions of
    // everything below it. The step limit ends the walk if the parent links form a loop, and the
    // answer is then not paused.
    for (uint32_t steps = 0; steps < kPrimLinkLimit && prim_id_valid(id); ++steps) {
        PrimRef p = prims.borrow(id);
        if (p->paused) return true;
        id = p->parent;
    }
    return false;
}

namespace {

// Step of one frame: |delta| for a reverse motion, else delta (negative = skipping).
int32_t motion_step(bool reverse, int32_t delta) {
    if (!reverse) return delta;
    // The smallest 32-bit value has no positive counterpart, so negating it would overflow; the
    // largest one stands in for it.
    if (delta == std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::max();
    return delta < 0 ? -delta : delta;
}

// The advance rule shared by every kind: gate, step, and whether the motion finishes now. Returns
// false when the record is not advanced this frame.
template <typename Record>
bool advance(const PrimManager& prims, Record& r, int32_t delta, int16_t& index, bool& finish) {
    if (!r.live()) return false;
    if (static_cast<int16_t>(r.prim_id) == kNoPrim) return false;
    index = motion_prim_index(r.prim_id);
    if (index == kNoPrim) return false;
    // Tested before the elapsed time is touched, so a paused motion later resumes from where it
    // stopped.
    if (prim_motion_paused(prims, index)) return false;
    int32_t step = motion_step(r.reverse, delta);
    r.elapsed = advance_elapsed(r.elapsed, step);
    // With a delta of -16 a forward motion finishes at once, while a reverse one gets a step of
    // +16 and runs on. A duration of 0 finishes at the first advance.
    finish = step < 0 || r.elapsed >= r.duration;
    return true;
}

}  // namespace

// ---- free lists ----------------------------------------------------------------------------------

SlotStack::SlotStack(size_t capacity) : capacity_(capacity) {
    free_.reserve(capacity);
    // Pushed from high to low, so that slot 0 is on top and handed out first. After that the slot
    // freed last is reused first.
    for (size_t i = capacity; i > 0; --i) free_.push_back(static_cast<uint16_t>(i - 1));
}

bool SlotStack::take(uint16_t& slot) {
    if (free_.empty()) return false;
    slot = free_.back();
    free_.pop_back();
    return true;
}

void SlotStack::give_back(uint16_t slot) {
    // The stack never holds more entries than there are slots (a double give-back is ignored).
    if (free_.size() < capacity_) free_.push_back(slot);
}

AlphaSlotList::AlphaSlotList() : slots_(kAlphaMotionSlots) {
    for (size_t i = 0; i < kAlphaMotionSlots; ++i) slots_[i] = static_cast<uint16_t>(i);
}

bool AlphaSlotList::take(uint16_t& slot) {
    if (count_ >= slots_.size()) return false;
    // Entries from count_ onwards are the free slots; those before it are stale and are
    // overwritten as slots come back. After taking 0, 1 and 2, giving back 0 sets count_ to 2 and
    // stores 0 there, so the next take returns 0.
    slot = slots_[count_];
    ++count_;
    return true;
}

void AlphaSlotList::give_back(uint16_t slot) {
    if (count_ > 0) --count_;
    slots_[count_] = slot;
}

// ---- alpha ---------------------------------------------------------------------------------------

AlphaMotionContainer::AlphaMotionContainer() : MotionTable<AlphaMotion>(kAlphaMotionSlots) {}

// Clears just the running flag; the prim id and values stay in the record until the slot is filled
// again. Call it once per live record, since it also returns the slot.
void AlphaMotionContainer::end(size_t index) {
    records[index].running = false;
    free_list.give_back(records[index].slot);
}

VoidResult AlphaMotionContainer::push(int32_t prim_id, uint8_t src, uint8_t dst, int32_t duration,
                                      AlphaMotionType type, bool reverse) {
    int64_t found = find_live(prim_id);
    // Ending the old motion first keeps a prim from having two alpha motions at odds, and the slot
    // it frees is the one taken next, so replacing works even with a full table.
    if (found >= 0) end(static_cast<size_t>(found));
    uint16_t slot = 0;
    if (!free_list.take(slot) || slot >= records.size()) return Error("Failed to allocate new motion");
    raise_high_water(slot);
    AlphaMotion& r = records[slot];
    r.prim_id = prim_id;
    r.src = src;
    r.dst = dst;
    r.duration = duration;
    r.type = type;
    r.reverse = reverse;
    r.elapsed = 0;
    r.running = true;
    // Kept in the record because end() reads the slot to return from here.
    r.slot = slot;
    return {};
}

void AlphaMotionContainer::stop(int32_t prim_id) {
    int64_t found = find_live(prim_id);
    if (found >= 0) end(static_cast<size_t>(found));
}

void AlphaMotionContainer::update(PrimManager& prims, int32_t delta) {
    for (size_t i = 0; i < scan_end(); ++i) {
        AlphaMotion& r = records[i];
        int16_t index = kNoPrim;
        bool finish = false;
        if (!advance(prims, r, delta, index, finish)) continue;
        {
            PrimMut p = prims.borrow_mut(index);
            p->attr |= kPrimAttrChanged;
            if (finish) {
                // The end value is written directly because elapsed may have overshot: at 1010 of
                // 1000, a fade from 0 to 255 would compute 257 and wrap to 1 in a byte.
                p->alpha = r.dst;
            } else if (r.type == AlphaMotionType::Immediate) {
                // An Immediate motion holds the start value for the whole duration and jumps to
                // the end value when it finishes.
                p->alpha = r.src;
            } else {
                p->alpha = ease_alpha(r.src, r.dst, r.elapsed, r.duration);
            }
        }
        if (finish) end(i);
    }
}

// ---- the 512-slot kinds --------------------------------------------------------------------------

template <typename Kind>
PrimMotionContainer<Kind>::PrimMotionContainer()
    : MotionTable<Record>(kPrimMotionSlots), free_list(kPrimMotionSlots) {
    for (size_t i = 0; i < this->records.size(); ++i) this->records[i].slot = static_cast<uint16_t>(i);
}

template <typename Kind>
void PrimMotionContainer<Kind>::end(size_t index) {
    Record& r = this->records[index];
    // The source and target values are left as they are; the next push into this slot replaces the
    // whole record.
    r.prim_id = 0;
    r.duration = 0;
    r.elapsed = 0;
    r.type = MotionType::None;
    r.running = false;
    free_list.give_back(static_cast<uint16_t>(index));
}

template <typename Kind>
void PrimMotionContainer<Kind>::push_record(const Record& fresh) {
    int64_t found = this->find_live(fresh.prim_id);
    if (found >= 0) end(static_cast<size_t>(found));
    // Comes after the old motion was ended, so pushing type None simply stops the prim's motion of
    // this kind.
    if (fresh.type == MotionType::None) return;
    uint16_t slot = 0;
    // With no slot free the push is dropped silently, whereas the alpha container returns an
    // error.
    if (!free_list.take(slot) || slot >= this->records.size()) return;
    this->raise_high_water(slot);
    Record& r = this->records[slot];
    r = fresh;
    // The assignment above also copied the caller's slot, elapsed and running fields, so these are
    // set again to fit the place the record now has.
    r.slot = slot;
    r.elapsed = 0;
    r.running = true;
}

template <typename Kind>
void PrimMotionContainer<Kind>::stop(int32_t prim_id) {
    int64_t found = this->find_live(prim_id);
    if (found >= 0) end(static_cast<size_t>(found));
}

template <typename Kind>
void PrimMotionContainer<Kind>::update(PrimManager& prims, int32_t delta) {
    for (size_t i = 0; i < this->scan_end(); ++i) {
        Record& r = this->records[i];
        int16_t index = kNoPrim;
        bool finish = false;
        if (!advance(prims, r, delta, index, finish)) continue;
        {
            PrimMut p = prims.borrow_mut(index);
            p->attr |= kPrimAttrChanged;
            // Has to run before end(), which zeroes the duration and type that the easing reads.
            Kind::write(*p, r, finish);
        }
        if (finish) end(i);
    }
}

// The template bodies live in this source file, so a further kind needs its own line here or its
// users will not link.
template class PrimMotionContainer<MoveKind>;
template class PrimMotionContainer<RotationKind>;
template class PrimMotionContainer<ScaleKind>;
template class PrimMotionContainer<ZKind>;

namespace {

// Keeps the low 16 bits, so 40000 becomes -25536. Going through unsigned types makes the wrap
// explicit.
int16_t low16(int64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(v))); }

int16_t eased16(const auto& r, int64_t src, int64_t dst) { return low16(ease(r.type, src, dst, r.elapsed, r.duration)); }

}  // namespace

// Positions are eased at their full 32-bit width and narrowed afterwards, so from 0 to 70000 the
// halfway value 35000 is stored as -30536. The finishing frame uses the target itself, whatever
// the elapsed time.
void MoveKind::write(Prim& prim, const Record& r, bool finish) {
    prim.x = finish ? low16(r.dst_x) : eased16(r, r.src_x, r.dst_x);
    prim.y = finish ? low16(r.dst_y) : eased16(r, r.src_y, r.dst_y);
}

void RotationKind::write(Prim& prim, const Record& r, bool finish) {
    // The target is already 16 bits wide here, as it is for scale and z, so it is stored without
    // narrowing.
    prim.angle = finish ? r.dst : eased16(r, r.src, r.dst);
}

void ScaleKind::write(Prim& prim, const Record& r, bool finish) {
    prim.factor.x = finish ? r.dst_x : eased16(r, r.src_x, r.dst_x);
    prim.factor.y = finish ? r.dst_y : eased16(r, r.src_y, r.dst_y);
}

void ZKind::write(Prim& prim, const Record& r, bool finish) {
    prim.z = finish ? r.dst_z : eased16(r, r.src_z, r.dst_z);
}

void MoveMotionContainer::push(int32_t prim_id, int32_t src_x, int32_t src_y, int32_t dst_x, int32_t dst_y,
                               int32_t duration, MotionType type, bool reverse) {
    MoveMotion r;
    r.prim_id = prim_id;
    r.src_x = src_x;
    r.src_y = src_y;
    r.dst_x = dst_x;
    r.dst_y = dst_y;
    r.duration = duration;
    r.type = type;
    r.reverse = reverse;
    // Slot, elapsed time and running flag are not set here, because push_record fills them in once
    // a slot is found. The other push methods below work the same way.
    push_record(r);
}

void RotationMotionContainer::push(int32_t prim_id, int16_t src, int16_t dst, int32_t duration, MotionType type,
                                   bool reverse) {
    RotationMotion r;
    r.prim_id = prim_id;
    r.src = src;
    r.dst = dst;
    r.duration = duration;
    r.type = type;
    r.reverse = reverse;
    push_record(r);
}

void ScaleMotionContainer::push(int32_t prim_id, int16_t src_x, int16_t src_y, int16_t dst_x, int16_t dst_y,
                                int32_t duration, MotionType type, bool reverse) {
    ScaleMotion r;
    r.prim_id = prim_id;
    r.src_x = src_x;
    r.src_y = src_y;
    r.dst_x = dst_x;
    r.dst_y = dst_y;
    r.duration = duration;
    r.type = type;
    r.reverse = reverse;
    push_record(r);
}

void ZMotionContainer::push(int32_t prim_id, int16_t src_z, int16_t dst_z, int32_t duration, MotionType type,
                            bool reverse) {
    ZMotion r;
    r.prim_id = prim_id;
    r.src_z = src_z;
    r.dst_z = dst_z;
    r.duration = duration;
    r.type = type;
    r.reverse = reverse;
    push_record(r);
}

}  // namespace lumo::subsystem::resources::motion_manager
