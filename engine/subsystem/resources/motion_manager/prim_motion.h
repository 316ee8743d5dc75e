// Prim motions: one field of one prim (alpha, position, angle, scale, depth) moved from a source to a
// destination value over a duration along an easing curve. Each kind has its own fixed table of records
// (256 alpha, 512 of each other kind) with a free list and a high-water mark; scans stop at the mark.
// The scene update advances every live record once per frame with the frame's signed millisecond
// delta; a negative delta (the player skips) finishes every motion without `reverse` at its
// destination. All arithmetic is integer arithmetic.
//
// Prim ids reach the containers already checked by the syscalls; a record whose prim id is not a valid
// prim index anyway is skipped, never used to index the table.
#pragma once

#include "engine/subsystem/resources/prim.h"
#include "engine/utils/error.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace lumo::subsystem::resources::motion_manager {

inline constexpr size_t kAlphaMotionSlots = 256;
inline constexpr size_t kPrimMotionSlots = 512;

// Easing curve of move, rotation, scale and z motions and of the camera motion.
enum class MotionType : uint8_t {
    None = 0,  // no motion; a record with this type is never advanced
    Linear = 1,
    Accelerate = 2,
    Decelerate = 3,
    Rebound = 4,  // accelerates to the half-way point, decelerates to the end
    Bounce = 5,   // decelerates to the half-way point, accelerates away from it
};

// "None", "Linear", ...; "Unknown" for a byte outside 0..5.
std::string_view motion_type_name(MotionType type);

// Curve of alpha motions: Linear, or Immediate (the source until the end, then the destination).
enum class AlphaMotionType : uint8_t { Linear = 0, Immediate = 1 };

// The eased value at `elapsed` (0 <= elapsed < duration) of a motion from src to dst, computed with
// 128-bit intermediates so that every product is exact and each division truncates toward zero once.
// A curve whose divisor would be 0 (Rebound/Bounce over 1 ms, or a duration below 1) gives src; a type
// outside 1..5 gives src as well.
int64_t ease(MotionType type, int64_t src, int64_t dst, int64_t elapsed, int64_t duration);

// Linear alpha easing src + (dst - src) * elapsed / duration (truncating), as a byte.
uint8_t ease_alpha(uint8_t src, uint8_t dst, int32_t elapsed, int32_t duration);

// Whether the prim or one of its ancestors has `paused` set. The walk follows parent links with shared
// access to each prim, at most kPrimLinkLimit steps, and ends at -1 or at an id outside the table.
bool prim_motion_paused(const PrimManager& prims, int16_t id);

// The prim index of a record's prim id (its low 16 bits), or -1 when that is not a valid index.
int16_t motion_prim_index(int32_t prim_id);

// ---- records -------------------------------------------------------------------------------------

struct AlphaMotion {
    int32_t prim_id = 0;
    int32_t duration = 0;  // milliseconds
    int32_t elapsed = 0;   // milliseconds
    uint16_t slot = 0;     // written when the slot is taken
    uint8_t src = 0;
    uint8_t dst = 0;
    bool running = false;
    bool reverse = false;  // ignores skipping: advances by |delta|
    AlphaMotionType type = AlphaMotionType::Linear;

    bool live() const { return running; }
};

struct MoveMotion {
    int32_t prim_id = 0;
    int32_t src_x = 0;  // i16 values held as i32
    int32_t src_y = 0;
    int32_t dst_x = 0;
    int32_t dst_y = 0;
    int32_t duration = 0;
    int32_t elapsed = 0;
    uint16_t slot = 0;
    MotionType type = MotionType::None;
    bool running = false;
    bool reverse = false;

    bool live() const { return running && type != MotionType::None; }
};

struct RotationMotion {
    int32_t prim_id = 0;
    int32_t duration = 0;
    int32_t elapsed = 0;
    uint16_t slot = 0;
    int16_t src = 0;  // tenths of a degree
    int16_t dst = 0;
    MotionType type = MotionType::None;
    bool running = false;
    bool reverse = false;

    bool live() const { return running && type != MotionType::None; }
};

struct ZMotion {
    int32_t prim_id = 0;
    int32_t duration = 0;
    int32_t elapsed = 0;
    uint16_t slot = 0;
    int16_t src_z = 0;
    int16_t dst_z = 0;
    MotionType type = MotionType::None;
    bool running = false;
    bool reverse = false;

    bool live() const { return running && type != MotionType::None; }
};

struct ScaleMotion {
    int32_t prim_id = 0;
    int32_t duration = 0;
    int32_t elapsed = 0;
    uint16_t slot = 0;
    int16_t src_x = 1000;  // per mille
    int16_t src_y = 1000;
    int16_t dst_x = 1000;
    int16_t dst_y = 1000;
    MotionType type = MotionType::None;
    bool running = false;
    bool reverse = false;

    bool live() const { return running && type != MotionType::None; }
};

// ---- free lists ----------------------------------------------------------------------------------

// Stack of free slot numbers of the 512-slot kinds: 511, 510, ..., 0 at construction, so the first
// slot taken is 0; a slot given back is the next one taken.
class SlotStack {
public:
    explicit SlotStack(size_t capacity);
    bool take(uint16_t& slot);
    void give_back(uint16_t slot);
    const std::vector<uint16_t>& entries() const { return free_; }

private:
    std::vector<uint16_t> free_;
    size_t capacity_;
};

// Free list of the alpha kind: 256 slot numbers (0..255 at first) and a count of slots in use. Taking a
// slot reads element [count] and increments count; giving one back decrements count (not below 0)
// and writes the slot number into element [count].
class AlphaSlotList {
public:
    AlphaSlotList();
    bool take(uint16_t& slot);
    void give_back(uint16_t slot);
    uint32_t in_use() const { return count_; }
    const std::vector<uint16_t>& entries() const { return slots_; }

private:
    std::vector<uint16_t> slots_;
    uint32_t count_ = 0;
};

// ---- containers ----------------------------------------------------------------------------------

// Shared shape of every container: the records (final length, never resized) and the high-water mark
// (one more than the largest slot ever taken; scans look at records below it only).
template <typename Record>
struct MotionTable {
    std::vector<Record> records;
    uint64_t high_water = 0;

    explicit MotionTable(size_t slots) : records(slots) {}
    // Records 0 .. high-water mark - 1.
    size_t scan_end() const { return high_water < records.size() ? static_cast<size_t>(high_water) : records.size(); }
    void raise_high_water(uint16_t slot) {
        if (high_water < uint64_t{slot} + 1) high_water = uint64_t{slot} + 1;
    }
    // Index of the first live record of the prim, or -1.
    int64_t find_live(int32_t prim_id) const {
        for (size_t i = 0; i < scan_end(); ++i) {
            if (records[i].live() && records[i].prim_id == prim_id) return static_cast<int64_t>(i);
        }
        return -1;
    }
    // Number of live records.
    size_t running_count() const {
        size_t n = 0;
        for (size_t i = 0; i < scan_end(); ++i) n += records[i].live() ? 1 : 0;
        return n;
    }
};

class AlphaMotionContainer : public MotionTable<AlphaMotion> {
public:
    AlphaMotionContainer();
    AlphaSlotList free_list;

    // Ends the prim's live motion (its slot given back), then starts the new one. Fails with "Failed to
    // allocate new motion" when all 256 slots are in use.
    VoidResult push(int32_t prim_id, uint8_t src, uint8_t dst, int32_t duration, AlphaMotionType type, bool reverse);
    // Ends the prim's live motion; the prim keeps its current alpha.
    void stop(int32_t prim_id);
    bool test(int32_t prim_id) const { return find_live(prim_id) >= 0; }
    // Advances every live record by delta (see the file comment); finished records give their slot back.
    void update(PrimManager& prims, int32_t delta);

private:
    void end(size_t index);
};

// The 512-slot kinds share this shape; `Kind` supplies the record type and how the prim field is
// written.
template <typename Kind>
class PrimMotionContainer : public MotionTable<typename Kind::Record> {
public:
    using Record = typename Kind::Record;
    PrimMotionContainer();
    SlotStack free_list;

    // Ends the prim's live motion, then starts `fresh` (prim id, sources, destinations, duration, type,
    // reverse filled by the caller) in a free slot. With every slot in use nothing starts. A type of
    // None starts nothing either (such a record could never be advanced or ended).
    void push_record(const Record& fresh);
    void stop(int32_t prim_id);
    bool test(int32_t prim_id) const { return this->find_live(prim_id) >= 0; }
    void update(PrimManager& prims, int32_t delta);

private:
    void end(size_t index);
};

struct MoveKind {
    using Record = MoveMotion;
    // Writes the destination (finish) or the eased value at the record's elapsed time.
    static void write(Prim& prim, const Record& r, bool finish);
};
struct RotationKind {
    using Record = RotationMotion;
    static void write(Prim& prim, const Record& r, bool finish);
};
struct ScaleKind {
    using Record = ScaleMotion;
    static void write(Prim& prim, const Record& r, bool finish);
};
struct ZKind {
    using Record = ZMotion;
    static void write(Prim& prim, const Record& r, bool finish);
};

class MoveMotionContainer : public PrimMotionContainer<MoveKind> {
public:
    // Coordinates are i16 values (the syscall passes the low 16 bits).
    void push(int32_t prim_id, int32_t src_x, int32_t src_y, int32_t dst_x, int32_t dst_y, int32_t duration,
              MotionType type, bool reverse);
};

class RotationMotionContainer : public PrimMotionContainer<RotationKind> {
public:
    void push(int32_t prim_id, int16_t src, int16_t dst, int32_t duration, MotionType type, bool reverse);
};

class ScaleMotionContainer : public PrimMotionContainer<ScaleKind> {
public:
    void push(int32_t prim_id, int16_t src_x, int16_t src_y, int16_t dst_x, int16_t dst_y, int32_t duration,
              MotionType type, bool reverse);
};

class ZMotionContainer : public PrimMotionContainer<ZKind> {
public:
    void push(int32_t prim_id, int16_t src_z, int16_t dst_z, int32_t duration, MotionType type, bool reverse);
};

extern template class PrimMotionContainer<MoveKind>;
extern template class PrimMotionContainer<RotationKind>;
extern template class PrimMotionContainer<ScaleKind>;
extern template class PrimMotionContainer<ZKind>;

// Elapsed time after a step, saturating at the i32 range (a huge frame delta cannot wrap it).
int32_t advance_elapsed(int32_t elapsed, int32_t step);

}  // namespace lumo::subsystem::resources::motion_manager
