/*
 * Tests a table of prims that link to each other by int16_t ids: tree edits, borrow tracking, the
 * draw-order walk, hit testing and node transforms. Most tests build a tree through add_child,
 * set_type and insert_after, then write fields through get_mut, sometimes to plant damage that
 * those calls would not leave behind, and check that edits, walks and hit tests still end with a
 * defined answer. Results are read back through children and get, with tree_problems judging the
 * links and walk recording the visits. Each test makes its own PrimManager, but steps inside a
 * test build on the tree left by the steps before them, so their order matters.
 */
#include "engine/subsystem/resources/prim.h"

#include "engine/utils/logger.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace lumo::subsystem::resources {
namespace {

using utils::LogLevel;
using utils::ScopedLogCapture;

// Log target the captured lines are matched against, together with level and text.
constexpr std::string_view kTarget = "lumo::subsystem::resources::prim";

// Gives EXPECT_EQ a typed vector to compare with. A bare braced list has no type to deduce, and
// the parentheses of the call keep its commas from splitting the macro arguments.
std::vector<int16_t> ids(std::initializer_list<int16_t> list) { return list; }

// Group `id` at (x, y) under `parent` (made a group first, so adding children keeps its position).
void add_group(PrimManager& pm, int16_t parent, int16_t id, int16_t x, int16_t y) {
    // The type change also switches draw on, which is off in a fresh prim; without it the group
    // would be hidden along with its subtree.
    pm.set_type(id, PrimTypeGroup);
    pm.add_child(parent, id);
    pm.get_mut(id).x = x;
    pm.get_mut(id).y = y;
}

// Every linked prim once in its parent's list, prev/next consistent, list ends right.
std::string tree_problems(const PrimManager& pm) {
    // Gathers all findings instead of stopping at the first, so comparing the result with ""
    // prints the whole damage at once. An empty string means the links agree.
    std::string out;
    for (int16_t id = 0; id < static_cast<int16_t>(kPrimCount); ++id) {
        const Prim& p = pm.get(id);
        if (p.parent < 0) {
            // -1 means no link. A prim without parent must have left its sibling list completely.
            if (p.prev != -1 || p.next != -1) out += fmt::format("unlinked {} has siblings; ", id);
            continue;
        }
        auto kids = pm.children(p.parent);
        // Counts rather than searches: 0 shows a child its parent has lost, 2 or more a child
        // listed twice.
        size_t seen = std::count(kids.begin(), kids.end(), id);
        if (seen != 1) out += fmt::format("{} listed {} times under {}; ", id, seen, p.parent);
        if (p.prev >= 0 && pm.get(p.prev).next != id) out += fmt::format("{}.prev.next broken; ", id);
        if (p.next >= 0 && pm.get(p.next).prev != id) out += fmt::format("{}.next.prev broken; ", id);
        // A missing prev or next is legal only at the ends of the list, so the parent's
        // first_child and last_child must name this prim there.
        if (p.prev < 0 && pm.get(p.parent).first_child != id) out += fmt::format("{} not first; ", id);
        if (p.next < 0 && pm.get(p.parent).last_child != id) out += fmt::format("{} not last; ", id);
    }
    return out;
}

// ---- tree -----------------------------------------------------------------------------------------

TEST(PrimTree, FreshTable) {
    PrimManager pm;
    const Prim& root = pm.get(0);
    EXPECT_EQ(root.type, PrimTypeGroup);
    EXPECT_EQ(root.alpha, 255);
    EXPECT_TRUE(root.draw);
    // The root starts out marked as changed, unlike prim 17, which equals a default Prim.
    EXPECT_EQ(root.attr, kPrimAttrChanged);
    EXPECT_EQ(root.first_child, -1);
    EXPECT_EQ(pm.custom_root, 0);
    const Prim& p = pm.get(17);
    EXPECT_EQ(p, Prim{});
    EXPECT_EQ(p.alpha, 0);
    EXPECT_FALSE(p.draw);
    // 1000 stands for scale 1; the transform tests use 2000 to double and 500 to halve.
    EXPECT_EQ(p.factor, (PrimPair{1000, 1000}));
    EXPECT_EQ(p.parent, -1);
    EXPECT_EQ(prim_type_name(PrimTypeSprt), "PrimTypeSprt");
    EXPECT_EQ(prim_type_name(static_cast<PrimType>(3)), "");
}

TEST(PrimTree, AddChildAppendsAndMovesOnce) {
    PrimManager pm;
    pm.add_child(0, 5);
    pm.add_child(0, 6);
    pm.add_child(0, 7);
    EXPECT_EQ(pm.children(0), ids({5, 6, 7}));
    pm.add_child(0, 5);  // again: moves to the end, listed once
    EXPECT_EQ(pm.children(0), ids({6, 7, 5}));
    // 6 is not a group yet, so this call also turns it into one, besides taking 7 out of the
    // root's list.
    pm.add_child(6, 7);  // moves under another parent
    EXPECT_EQ(pm.children(0), ids({6, 5}));
    EXPECT_EQ(pm.children(6), ids({7}));
    EXPECT_EQ(pm.get(7).parent, 6);
    EXPECT_NE(pm.get(7).attr & kPrimAttrChanged, 0u);
    EXPECT_EQ(tree_problems(pm), "");
}

TEST(PrimTree, AddChildToNonGroupMakesItAGroupAtOrigin) {
    PrimManager pm;
    pm.set_type(7, PrimTypeSprt);
    pm.get_mut(7).x = 30;
    pm.get_mut(7).y = 40;
    pm.add_child(7, 5);
    EXPECT_EQ(pm.get(7).type, PrimTypeGroup);
    // A group's position shifts its children, so the sprite's old 30, 40 would have moved 5 if it
    // had been kept.
    EXPECT_EQ(pm.get(7).x, 0);
    EXPECT_EQ(pm.get(7).y, 0);
    // An existing group keeps its position.
    pm.get_mut(7).x = 12;
    pm.add_child(7, 6);
    EXPECT_EQ(pm.get(7).x, 12);
    EXPECT_EQ(pm.children(7), ids({5, 6}));
}

// Takes prims from the middle, the front and the back of one list, because each case repairs
// different links: both neighbours, first_child, or last_child.
TEST(PrimTree, UnlinkFixesSiblingsAndMarksOnlyLinkedPrims) {
    PrimManager pm;
    for (int16_t id : {1, 2, 3, 4}) pm.add_child(0, id);
    pm.unlink(2);  // middle
    EXPECT_EQ(pm.children(0), ids({1, 3, 4}));
    pm.unlink(1);  // first
    pm.unlink(4);  // last
    EXPECT_EQ(pm.children(0), ids({3}));
    EXPECT_EQ(pm.get(0).first_child, 3);
    EXPECT_EQ(pm.get(0).last_child, 3);
    EXPECT_EQ(tree_problems(pm), "");
    EXPECT_EQ(pm.get(2).parent, -1);

    // attr is zeroed first so that a new mark can be seen. 9 was never linked, so unlink changes
    // nothing and must not mark it.
    pm.get_mut(9).attr = 0;
    pm.unlink(9);
    EXPECT_EQ(pm.get(9).attr, 0u);
    pm.get_mut(3).attr = 0;
    pm.unlink(3);
    EXPECT_EQ(pm.get(3).attr, kPrimAttrChanged);
    EXPECT_EQ(pm.get(0).first_child, -1);
    EXPECT_EQ(pm.get(0).last_child, -1);
}

// unlink cuts only the link to the parent. The subtree stays on the prim, and the sprt walk test
// relies on this when it detaches group 12 and still finds 13 below it.
TEST(PrimTree, UnlinkKeepsChildrenAttached) {
    PrimManager pm;
    pm.add_child(0, 10);
    pm.add_child(10, 11);
    pm.unlink(10);
    EXPECT_EQ(pm.children(10), ids({11}));
    EXPECT_EQ(pm.get(11).parent, 10);
}

TEST(PrimTree, SetTypeSameTypeOnlyMarksAndClearsSprt) {
    PrimManager pm;
    pm.set_type(5, PrimTypeSprt);
    // The reference is read again after the second set_type, so this relies on a prim keeping its
    // address in the table.
    Prim& p = pm.get_mut(5);
    p.attr = 0;
    p.sprt = 9;
    p.x = 3;
    p.draw = false;
    pm.set_type(5, PrimTypeSprt);
    EXPECT_EQ(p.attr, kPrimAttrChanged);
    // A repeated set_type is not a no-op: it drops the sprt redirect. Tests that need a sprt
    // therefore write it after setting the type.
    EXPECT_EQ(p.sprt, -1);
    EXPECT_EQ(p.x, 3);
    EXPECT_FALSE(p.draw);  // only a real change makes it drawn
}

// Only the direct children 11 and 12 are released. 13 stays under 11, and 10 keeps its own place
// under the root.
TEST(PrimTree, LeavingGroupUnlinksChildrenKeepingTheirSubtrees) {
    PrimManager pm;
    pm.add_child(0, 10);
    pm.add_child(10, 11);
    pm.add_child(10, 12);
    pm.add_child(11, 13);
    pm.set_type(10, PrimTypeTile);
    EXPECT_EQ(pm.get(10).type, PrimTypeTile);
    EXPECT_TRUE(pm.get(10).draw);
    EXPECT_EQ(pm.children(10), ids({}));
    EXPECT_EQ(pm.get(11).parent, -1);
    EXPECT_EQ(pm.get(12).parent, -1);
    EXPECT_EQ(pm.children(11), ids({13}));
    EXPECT_EQ(pm.children(0), ids({10}));
    EXPECT_EQ(tree_problems(pm), "");
}

TEST(PrimTree, InsertAfterReorders) {
    PrimManager pm;
    for (int16_t id : {1, 2, 3}) pm.add_child(0, id);
    // The first argument is the anchor, the second the prim that moves behind it: 3 leaves the end
    // of {1, 2, 3} and lands after 1.
    pm.insert_after(1, 3);
    EXPECT_EQ(pm.children(0), ids({1, 3, 2}));
    pm.insert_after(2, 1);  // behind the last: becomes last
    EXPECT_EQ(pm.children(0), ids({3, 2, 1}));
    EXPECT_EQ(pm.get(0).last_child, 1);
    pm.add_child(0, 8);
    pm.add_child(8, 9);
    pm.insert_after(9, 2);  // into another parent
    EXPECT_EQ(pm.children(0), ids({3, 1, 8}));
    EXPECT_EQ(pm.children(8), ids({9, 2}));
    EXPECT_EQ(tree_problems(pm), "");

    // An anchor without parent leaves the moved prim unlinked.
    pm.insert_after(50, 3);
    EXPECT_EQ(pm.get(3).parent, -1);
    EXPECT_EQ(pm.children(0), ids({1, 8}));
    // Behind itself: it just ends up unlinked.
    pm.insert_after(1, 1);
    // The result matches the case above: once 1 is taken out of its list, the anchor, being 1
    // itself, has no parent to insert under.
    EXPECT_EQ(pm.get(1).parent, -1);
    EXPECT_EQ(tree_problems(pm), "");
}

TEST(PrimTree, AddChildRepairsListWithoutLastChild) {
    PrimManager pm;
    for (int16_t id : {1, 2, 3}) pm.add_child(0, id);
    pm.get_mut(0).last_child = -1;  // damaged
    pm.add_child(0, 4);
    // The tail has to be found by following next from first_child. Taking last_child -1 as an
    // empty list would lose 1, 2 and 3.
    EXPECT_EQ(pm.children(0), ids({1, 2, 3, 4}));
    EXPECT_EQ(pm.get(0).last_child, 4);
    EXPECT_EQ(pm.get(4).prev, 3);
    EXPECT_EQ(tree_problems(pm), "");
}

TEST(PrimTree, AddChildToEndlessListMakesTheChildTheOnlyListed) {
    PrimManager pm;
    pm.add_child(0, 1);
    pm.add_child(0, 2);
    pm.get_mut(2).next = 1;  // the sibling list loops
    pm.get_mut(1).prev = 2;
    // With no last_child the tail must be searched for, and the loop 1 -> 2 -> 1 has none. The
    // search has to give up instead of running forever.
    pm.get_mut(0).last_child = -1;
    pm.add_child(0, 3);
    EXPECT_EQ(pm.get(0).first_child, 3);
    EXPECT_EQ(pm.get(0).last_child, 3);
    // 1 and 2 still carry links planted by hand, so only the root's list ends and the new child
    // are checked here.
    EXPECT_EQ(pm.get(3).prev, -1);
}

TEST(PrimTree, CyclesAreRefused) {
    PrimManager pm;
    pm.add_child(0, 10);
    pm.add_child(10, 11);
    pm.add_child(11, 12);
    {
        ScopedLogCapture cap;
        pm.add_child(12, 10);  // 12 is inside 10's subtree
        pm.add_child(10, 10);  // itself
        EXPECT_EQ(cap->count_containing("add_child: prim"), 2u);
        // The message names the intended parent first and the refused child second.
        EXPECT_TRUE(cap->contains(LogLevel::Debug, kTarget, "add_child: prim 12 lies in the subtree of prim 10; not linked"));
    }
    EXPECT_EQ(pm.get(10).parent, 0);
    EXPECT_EQ(pm.get(12).type, PrimTypeNone);  // refused before anything changed
    EXPECT_EQ(pm.children(12), ids({}));
    // Moving a prim behind its own descendant is refused too.
    pm.add_child(11, 13);
    pm.insert_after(13, 10);
    // The new parent would be 11, which lies below 10. The refusal comes before any unlinking, so
    // 10 keeps its old place.
    EXPECT_EQ(pm.get(10).parent, 0);
    EXPECT_EQ(pm.children(11), ids({12, 13}));
    EXPECT_EQ(tree_problems(pm), "");
    // A proper move is still fine.
    pm.add_child(0, 12);
    EXPECT_EQ(pm.children(0), ids({10, 12}));
}

// Valid ids run from 0 to 4095, so 4096 is the first one past the table. Bad ids are tried as
// child, as parent and as anchor, and none of the calls may link anything.
TEST(PrimTree, BadIdsDoNothing) {
    PrimManager pm;
    pm.add_child(0, 4096);
    pm.add_child(-1, 5);
    pm.unlink(-3);
    pm.set_type(5000, PrimTypeGroup);
    pm.insert_after(4096, 5);
    EXPECT_EQ(pm.children(0), ids({}));
    EXPECT_EQ(pm.get(5).parent, -1);
}

TEST(PrimTree, DamagedLinksStayInRange) {
    PrimManager pm;
    pm.add_child(0, 1);
    pm.get_mut(1).parent = 5000;
    pm.get_mut(1).next = 7000;
    pm.unlink(1);  // no list to repair; still ends unlinked
    EXPECT_EQ(pm.get(1).parent, -1);
    pm.get_mut(0).first_child = 9000;
    pm.add_child(0, 2);  // a first child beyond the table counts as none
    EXPECT_EQ(pm.children(0), ids({2}));
    pm.get_mut(3).type = PrimTypeGroup;
    // 3 has no parent, so unlinking it as its own child does not take it off this list. Releasing
    // the children must not depend on the list becoming empty.
    pm.get_mut(3).first_child = 3;  // lists itself
    pm.set_type(3, PrimTypeTile);   // leaving the group terminates
    EXPECT_EQ(pm.get(3).type, PrimTypeTile);
}

TEST(PrimTree, ChainPausedLooksAtTheAncestors) {
    PrimManager pm;
    pm.add_child(0, 10);
    pm.add_child(10, 11);
    EXPECT_FALSE(pm.chain_paused(11));
    pm.get_mut(0).paused = true;
    EXPECT_TRUE(pm.chain_paused(11));
    pm.get_mut(0).paused = false;
    pm.get_mut(11).paused = true;
    EXPECT_TRUE(pm.chain_paused(11));
    // The look goes upwards only: a paused child does not pause its parent. The prim itself
    // counts, as the check on 11 shows.
    EXPECT_FALSE(pm.chain_paused(10));
    pm.get_mut(11).paused = false;
    // Now 10 and 11 are each other's parent and neither is paused, so nothing but a guard against
    // cycles can end the climb.
    pm.get_mut(10).parent = 11;  // a parent cycle ends
    EXPECT_FALSE(pm.chain_paused(11));
    EXPECT_FALSE(pm.chain_paused(4096));
}

TEST(PrimTree, MarkGraphUsersChanged) {
    PrimManager pm;
    pm.set_type(5, PrimTypeSprt);
    pm.get_mut(5).graph_id = 0xFE3;
    pm.set_type(6, PrimTypeText);
    // A text prim uses the graph 0xFE0 + text_index, so index 3 matches 0xFE3 while index 4 means
    // 0xFE4. Sprites match by graph_id; a tile is passed over even with the same graph_id.
    pm.get_mut(6).text_index = 3;
    pm.set_type(7, PrimTypeText);
    pm.get_mut(7).text_index = 4;
    pm.set_type(8, PrimTypeTile);
    pm.get_mut(8).graph_id = 0xFE3;
    pm.set_type(9, PrimTypeText);
    pm.get_mut(9).text_index = 35;  // 0xFE0 | 35 would be 0xFE3, but 35 is no slot
    // Prim 0 stays unmarked even when its type and graph_id would match.
    pm.get_mut(0).type = PrimTypeSprt;
    pm.get_mut(0).graph_id = 0xFE3;
    // set_type leaves the changed mark behind, so it is cleared here; a mark found afterwards
    // comes from the call under test.
    for (int16_t id : {0, 5, 6, 7, 8, 9}) pm.get_mut(id).attr = 0;
    pm.mark_graph_users_changed(0xFE3);
    EXPECT_EQ(pm.get(5).attr, kPrimAttrChanged);
    EXPECT_EQ(pm.get(6).attr, kPrimAttrChanged);
    EXPECT_EQ(pm.get(7).attr, 0u);
    EXPECT_EQ(pm.get(8).attr, 0u);
    EXPECT_EQ(pm.get(9).attr, 0u);
    EXPECT_EQ(pm.get(0).attr, 0u);
}

TEST(PrimAccess, ConflictsAreLoggedNotFatal) {
    PrimManager pm;
    {
        ScopedLogCapture cap;
        {
            PrimRef r1 = pm.borrow(5);
            PrimRef r2 = pm.borrow(5);  // two readers are fine
            // The conflict is logged when the borrow is taken, yet the guard still gives access to
            // the real prim, not to a scratch copy.
            PrimMut w = pm.borrow_mut(5);
            w->x = 4;  // still reaches the prim
        }
        EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, "already immutably borrowed"));
        {
            PrimMut w = pm.borrow_mut(5);
            PrimRef r = pm.borrow(5);
            EXPECT_EQ(r->x, 4);
        }
        // The word "already" matters in this search: the earlier message in the same capture says
        // "immutably borrowed", which contains "mutably borrowed" as well.
        EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, "already mutably borrowed"));
    }
    // Released: no conflict now.
    ScopedLogCapture cap;
    { PrimMut w = pm.borrow_mut(5); }
    { PrimRef r = pm.borrow(5); }
    EXPECT_EQ(cap->lines().size(), 0u);
    // The borrow state must return to 0 after conflicting borrows too; a count left over would
    // make later borrows report false conflicts.
    EXPECT_EQ(pm.cells()[5].access.load(), 0u);
}

TEST(PrimAccess, OutOfRangeIdsReachAScratchPrim) {
    PrimManager pm;
    ScopedLogCapture cap;
    // The 99 lands in the scratch prim and not in the table. The next bad access resets the
    // scratch prim, so the value is not seen by later callers.
    pm.get_mut(4096).x = 99;
    EXPECT_EQ(pm.get(-1).x, 0);  // reset on every bad access
    { PrimMut w = pm.borrow_mut(7000); }
    EXPECT_EQ(cap->count_containing("out of range"), 3u);
}

TEST(PrimAccess, RestorePrimsNeedsTheWholeTable) {
    PrimManager pm;
    std::vector<Prim> saved(pm.cells().size());
    for (size_t i = 0; i < saved.size(); ++i) saved[i] = pm.cells()[i].prim;
    saved[3].x = 77;
    // The 100 prims offered include the changed prim 3, so x still being 0 afterwards shows that a
    // short table is refused whole and not copied in part.
    EXPECT_FALSE(pm.restore_prims(std::span<const Prim>(saved).first(100)));
    EXPECT_EQ(pm.get(3).x, 0);
    EXPECT_TRUE(pm.restore_prims(saved));
    EXPECT_EQ(pm.get(3).x, 77);
}

// ---- draw-order walk ----------------------------------------------------------------------------

struct Visit {
    // id is the prim met in the tree, draw_id the prim its sprt chain ends at; both are equal when
    // there is no sprt.
    int16_t id, draw_id;
    // Sum of the positions of the prims above this one. Its own position is not included.
    int32_t acc_x, acc_y;
    // Steps below the prim the walk started from, which itself has depth 0.
    uint32_t depth;
    bool operator==(const Visit&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Visit.
// Without it a failed comparison would print raw bytes.
void PrintTo(const Visit& v, std::ostream* os) {
    *os << "{" << v.id << "->" << v.draw_id << " @" << v.acc_x << "," << v.acc_y << " d" << v.depth << "}";
}

std::vector<Visit> walk(const PrimManager& pm, int16_t root) {
    std::vector<Visit> out;
    walk_prims(pm, root, [&](const PrimVisit& v) {
        out.push_back(Visit{v.id, v.draw_id, v.acc_x, v.acc_y, v.depth});
        return WalkAction::Continue;
    });
    return out;
}

// Root (0) -> group 10 at (100, 50) -> [tile 11 at (1, 2), group 12 at (5, 5) -> [tile 13]], tile 14.
PrimManager sample_tree() {
    PrimManager pm;
    add_group(pm, 0, 10, 100, 50);
    // Setting the type makes these prims drawn; hidden ones would be missing from the walk.
    for (int16_t id : {11, 13, 14}) pm.set_type(id, PrimTypeTile);
    pm.add_child(10, 11);
    pm.get_mut(11).x = 1;
    pm.get_mut(11).y = 2;
    add_group(pm, 10, 12, 5, 5);
    pm.add_child(12, 13);
    pm.add_child(0, 14);
    return pm;
}

// A parent comes before its children, and siblings follow list order. Offsets add up on the way
// down: 13 gets 100 + 5 and 50 + 5, while 10 still shows 0, 0 because its own position counts only
// for its children.
TEST(PrimWalk, VisitsInDrawOrderWithOffsets) {
    PrimManager pm = sample_tree();
    EXPECT_EQ(walk(pm, 0), (std::vector<Visit>{{0, 0, 0, 0, 0},
                                               {10, 10, 0, 0, 1},
                                               {11, 11, 100, 50, 2},
                                               {12, 12, 100, 50, 2},
                                               {13, 13, 105, 55, 3},
                                               {14, 14, 0, 0, 1}}));
}

TEST(PrimWalk, HiddenPrimsHideTheirSubtreeAndSkipChildrenWorks) {
    PrimManager pm = sample_tree();
    pm.get_mut(12).draw = false;
    std::vector<int16_t> seen;
    walk_prims(pm, 0, [&](const PrimVisit& v) {
        seen.push_back(v.id);
        return v.id == 10 ? WalkAction::SkipChildren : WalkAction::Continue;
    });
    // SkipChildren leaves out what is below 10 but not its sibling 14. Hidden 12 takes 13 with it
    // in the second walk below.
    EXPECT_EQ(seen, ids({0, 10, 14}));
    pm.get_mut(10).draw = true;
    EXPECT_EQ(walk(pm, 0).size(), 4u);  // 0, 10, 11, 14
}

TEST(PrimWalk, CustomRootWalksItsOwnSubtree) {
    PrimManager pm = sample_tree();
    pm.custom_root = 12;
    // The offset starts at 0 at the given root, so the 100, 50 of group 10 above it is ignored and
    // 13 gets only the 5, 5 of group 12.
    EXPECT_EQ(walk(pm, pm.custom_root), (std::vector<Visit>{{12, 12, 0, 0, 0}, {13, 13, 5, 5, 1}}));
}

TEST(PrimWalk, FollowsSprtToTheDrawPrim) {
    PrimManager pm = sample_tree();
    // Prim 20 under the root at (7, 8) shows group 12 in its place: 12's children are walked with
    // 20's position.
    pm.set_type(20, PrimTypeSprt);
    pm.add_child(0, 20);
    pm.get_mut(20).x = 7;
    pm.get_mut(20).y = 8;
    pm.get_mut(20).sprt = 12;
    // A prim is visited once per walk, so 12 must leave group 10; otherwise 13 would already be
    // met there.
    pm.unlink(12);
    auto v = walk(pm, 0);
    // The order is 0, 10, 11, 14, 20, 13, so the redirected prim and the borrowed child are the
    // last two entries.
    ASSERT_EQ(v.size(), 6u);
    EXPECT_EQ(v[4], (Visit{20, 12, 0, 0, 1}));
    EXPECT_EQ(v[5], (Visit{13, 13, 7, 8, 2}));
    EXPECT_EQ(resolve_sprt(pm, 20), 12);
}

TEST(PrimWalk, BrokenSprtChainsSkipThePrim) {
    struct Case {
        const char* name;
        int16_t sprt;
        bool target_draws;
    } cases[] = {{"self", 20, true}, {"out of range", 4096, true}, {"hidden target", 21, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrimManager pm;
        pm.set_type(20, PrimTypeSprt);
        pm.add_child(0, 20);
        pm.add_child(20, 22);
        pm.set_type(21, PrimTypeSprt);
        pm.get_mut(21).draw = c.target_draws;
        // Written after the type changes, since set_type resets sprt to -1.
        pm.get_mut(20).sprt = c.sprt;
        EXPECT_EQ(walk(pm, 0), (std::vector<Visit>{{0, 0, 0, 0, 0}}));
    }
    PrimManager pm;
    pm.get_mut(5).sprt = 6;
    pm.get_mut(6).sprt = 5;
    EXPECT_EQ(resolve_sprt(pm, 5), -1);
    EXPECT_EQ(resolve_sprt(pm, 4096), -1);
}

TEST(PrimWalk, DamagedTreesVisitEachPrimOnceAndEnd) {
    PrimManager pm = sample_tree();
    // 13 listed under 12 and, by a damaged link, also after 14 under the root.
    pm.get_mut(14).next = 13;
    // 12's list loops back to its parent 10.
    pm.get_mut(13).next = 10;
    // Without a record of visited prims the walk would go from 13 to 10 and round again. With it,
    // the extra links to 10 and 13 are dropped, and 14 is still reached from 10.
    auto v = walk(pm, 0);
    std::vector<int16_t> seen;
    for (const auto& x : v) seen.push_back(x.id);
    EXPECT_EQ(seen, ids({0, 10, 11, 12, 13, 14}));
}

TEST(PrimWalk, DeepChainNeedsNoRecursion) {
    PrimManager pm;
    int16_t parent = 0;
    for (int16_t id = 1; id < 4096; ++id) {
        pm.add_child(parent, id);
        parent = id;
    }
    // Needs a second loop: a prim turns into a group when it gets its own child, and that resets
    // its position, so an x set while building would be lost.
    for (int16_t id = 1; id < 4096; ++id) pm.get_mut(id).x = 1;
    pm.get_mut(4095).draw = true;  // the leaf never became a group
    auto v = walk(pm, 0);
    ASSERT_EQ(v.size(), 4096u);
    // Prims 1 to 4094 add 1 each, the root adds 0 and the leaf's own x is left out, which gives
    // 4094 at depth 4095.
    EXPECT_EQ(v.back(), (Visit{4095, 4095, 4094, 0, 4095}));
}

// ---- hit test -----------------------------------------------------------------------------------

// Tile `id` of w x h at (x, y) under `parent`.
void add_tile(PrimManager& pm, int16_t parent, int16_t id, int16_t x, int16_t y, int16_t w, int16_t h) {
    pm.set_type(id, PrimTypeTile);
    pm.add_child(parent, id);
    Prim& p = pm.get_mut(id);
    p.x = x;
    p.y = y;
    p.w = w;
    p.h = h;
    // A tile with alpha 0 is never hit, not even with force, so the helper makes it opaque.
    p.alpha = 255;
}

struct HitScene {
    PrimManager pm;
    std::vector<GraphBuff> graphs = std::vector<GraphBuff>(kPrimCount);

    // force passes over the draw flag of the tested prim itself, but not those of its ancestors.
    // With inside false, even a point within the tile gives no hit.
    bool hit(int16_t prim, int32_t x, int32_t y, bool force = false, bool inside = true) const {
        return hit_test(pm, graphs, prim, force, inside, x, y);
    }
};

TEST(PrimHit, TileRectangleEdgesAreOutside) {
    HitScene s;
    add_group(s.pm, 0, 10, 100, 50);
    add_tile(s.pm, 10, 11, 10, 20, 30, 40);  // screen (110, 70) .. (140, 110)
    struct Case {
        int32_t x, y;
        bool hit;
    } cases[] = {{110, 70, true}, {139, 109, true}, {140, 80, false}, {120, 110, false}, {109, 80, false}, {120, 69, false}};
    for (const auto& c : cases) EXPECT_EQ(s.hit(11, c.x, c.y), c.hit) << c.x << "," << c.y;
    EXPECT_FALSE(s.hit(11, 120, 80, false, /*inside=*/false));
    s.pm.get_mut(11).alpha = 0;
    EXPECT_FALSE(s.hit(11, 120, 80, true));
}

TEST(PrimHit, DrawFlagsOfThePrimAndItsAncestors) {
    HitScene s;
    s.pm.add_child(0, 10);
    add_tile(s.pm, 10, 11, 0, 0, 10, 10);
    s.pm.get_mut(11).draw = false;
    EXPECT_FALSE(s.hit(11, 5, 5));
    EXPECT_TRUE(s.hit(11, 5, 5, /*force=*/true));
    s.pm.get_mut(11).draw = true;
    s.pm.get_mut(10).draw = false;
    EXPECT_FALSE(s.hit(11, 5, 5, true));  // force does not pass a hidden ancestor
}

TEST(PrimHit, OnlySubtreesOfTheRootsCount) {
    HitScene s;
    s.pm.add_child(30, 31);  // 30 is not attached anywhere
    s.pm.get_mut(30).draw = true;
    add_tile(s.pm, 31, 32, 0, 0, 10, 10);
    // Flags and rectangle would allow a hit here; the chain 32, 31, 30 just ends at a prim that is
    // neither 0 nor custom_root.
    EXPECT_FALSE(s.hit(32, 5, 5));
    s.pm.custom_root = 30;
    EXPECT_TRUE(s.hit(32, 5, 5));
    EXPECT_FALSE(s.hit(30, 5, 5));  // a prim without parent is never hit
    EXPECT_FALSE(s.hit(0, 5, 5));
}

TEST(PrimHit, GroupsTestTheirChildrenWithTheirPosition) {
    HitScene s;
    add_group(s.pm, 0, 10, 100, 0);
    add_tile(s.pm, 10, 11, 0, 0, 10, 10);
    add_tile(s.pm, 10, 12, 50, 0, 10, 10);
    s.pm.get_mut(12).draw = false;  // children's draw flags are not looked at
    // The children cover x 100 to 109 and 150 to 159 on screen, so 130 falls in the gap and 5
    // misses because the group's 100 is added.
    EXPECT_TRUE(s.hit(10, 105, 5));
    EXPECT_TRUE(s.hit(10, 155, 5));
    EXPECT_FALSE(s.hit(10, 130, 5));
    EXPECT_FALSE(s.hit(10, 5, 5));
}

// Graph 3: 4 x 2 pixels at offset (2, 1); only the texels (1, 0) and (3, 1) are opaque.
void put_graph(HitScene& s) {
    Image img{PixelFormat::Rgba8, 4, 2, std::vector<uint8_t>(4 * 2 * 4, 0)};
    // Alpha is the fourth byte of a pixel, at (y * width + x) * 4 + 3: byte 7 here and byte 31,
    // the last one, below.
    img.pixels[(0 * 4 + 1) * 4 + 3] = 255;
    // Any alpha above 0 counts as opaque, so 1 is enough for a hit.
    img.pixels[(1 * 4 + 3) * 4 + 3] = 1;
    FileImagePlacement place;
    place.width = 4;
    place.height = 2;
    place.offset_x = 2;
    place.offset_y = 1;
    s.graphs[3].set_file_image(std::move(img), place, "graph/three.hzc", GraphSourceKind::Graph);
    s.pm.set_type(20, PrimTypeSprt);
    s.pm.add_child(0, 20);
    s.pm.get_mut(20).graph_id = 3;
    s.pm.get_mut(20).x = 10;
    s.pm.get_mut(20).y = 10;
}

TEST(PrimHit, SpriteTexelsWithPixelsAndWithHitMask) {
    HitScene s;
    put_graph(s);
    // Screen position of texel (tx, ty) = (12 + tx, 11 + ty).
    struct Case {
        int32_t x, y;
        bool hit;
    } cases[] = {{13, 11, true}, {15, 12, true}, {12, 11, false}, {14, 12, false}, {16, 12, false}, {13, 13, false}};
    for (const auto& c : cases) EXPECT_EQ(s.hit(20, c.x, c.y), c.hit) << "pixels " << c.x << "," << c.y;
    EXPECT_TRUE(s.graphs[3].alpha_plane().has_value());
    // Eviction drops the image but keeps the hit mask, so the same points must give the same
    // answers without pixels.
    s.graphs[3].evict_cpu_pixels();
    ASSERT_TRUE(s.graphs[3].evicted);
    ASSERT_FALSE(s.graphs[3].image.has_value());
    for (const auto& c : cases) EXPECT_EQ(s.hit(20, c.x, c.y), c.hit) << "mask " << c.x << "," << c.y;
    // Evicted without a mask: every texel inside hits.
    s.graphs[3].hit_mask.reset();
    EXPECT_TRUE(s.hit(20, 12, 11));
    // No pixels and not evicted: never.
    s.graphs[3].evicted = false;
    EXPECT_FALSE(s.hit(20, 13, 11));
}

TEST(PrimHit, SpriteSourceWindowIsClippedToTheGraph) {
    HitScene s;
    put_graph(s);
    Prim& p = s.pm.get_mut(20);
    // Added with |= so that marks already set on the prim survive. Without this flag u, v, w and h
    // would not select a part of the graph.
    p.attr |= kPrimAttrSourceWindow;
    p.u = 3;
    p.v = 1;
    p.w = 100;  // clipped to 4 x 2
    p.h = 100;
    // The window starts at texel (3, 1), drawn at the graph's place (12, 11).
    EXPECT_TRUE(s.hit(20, 12, 11));
    EXPECT_FALSE(s.hit(20, 13, 11));  // texel (4, 1) lies outside the graph
    EXPECT_FALSE(s.hit(20, 12, 13));  // below the clipped height
    // An empty window hits nothing, although its first texel (3, 1) is opaque.
    p.w = 0;
    EXPECT_FALSE(s.hit(20, 12, 11));
}

TEST(PrimHit, SpritesWithoutAGraphAreNeverHit) {
    HitScene s;
    put_graph(s);
    // -1, -2 and 4096 are no table ids; 4000 is one, but its graph holds no image. The point
    // tested is an opaque texel of graph 3, so only the graph lookup can turn the answer.
    for (int16_t g : {-1, -2, 4096, 4000}) {
        s.pm.get_mut(20).graph_id = g;
        EXPECT_FALSE(s.hit(20, 13, 11)) << g;
    }
    // A graph table shorter than the id counts as no graph.
    s.pm.get_mut(20).graph_id = 3;
    EXPECT_FALSE(hit_test(s.pm, std::span<const GraphBuff>(s.graphs).first(3), 20, false, true, 13, 11));
}

TEST(PrimHit, FollowsSprtKeepingTheAncestorsOffset) {
    HitScene s;
    add_group(s.pm, 0, 10, 100, 0);
    s.pm.set_type(11, PrimTypeSprt);
    s.pm.add_child(10, 11);
    s.pm.get_mut(11).x = 500;  // its own position is replaced by the target's
    add_tile(s.pm, 40, 41, 5, 5, 10, 10);  // the target lives elsewhere
    s.pm.get_mut(11).sprt = 41;
    // The group's 100 plus the target's 5, 5 puts the tile at (105, 5) .. (115, 15). The parent 40
    // of the target adds nothing.
    EXPECT_TRUE(s.hit(11, 106, 6));
    EXPECT_FALSE(s.hit(11, 506, 6));
}

TEST(PrimHit, CyclesAndBadLinksAnswerNoHit) {
    {
        HitScene s;  // parent cycle above the prim
        add_tile(s.pm, 0, 11, 0, 0, 10, 10);
        // Both ancestors are drawn, so the climb is not cut short by a hidden one and really runs
        // into the cycle.
        s.pm.get_mut(50).draw = true;
        s.pm.get_mut(51).draw = true;
        s.pm.get_mut(50).parent = 51;
        s.pm.get_mut(51).parent = 50;
        s.pm.get_mut(11).parent = 50;
        EXPECT_FALSE(s.hit(11, 5, 5));
        s.pm.get_mut(11).parent = 4500;
        EXPECT_FALSE(s.hit(11, 5, 5));
    }
    {
        HitScene s;  // sprt cycle
        add_tile(s.pm, 0, 11, 0, 0, 10, 10);
        s.pm.get_mut(11).sprt = 12;
        s.pm.get_mut(12).sprt = 11;
        EXPECT_FALSE(s.hit(11, 5, 5));
        s.pm.get_mut(11).sprt = 11;
        EXPECT_FALSE(s.hit(11, 5, 5));
        s.pm.get_mut(11).sprt = 4096;
        EXPECT_FALSE(s.hit(11, 5, 5));
    }
    {
        HitScene s;  // a group whose children lead back to itself, twice over
        s.pm.add_child(0, 10);
        s.pm.add_child(10, 11);
        s.pm.add_child(10, 12);
        s.pm.set_type(11, PrimTypeGroup);
        s.pm.set_type(12, PrimTypeGroup);
        // Two ways back to 10 double the paths at each level, so a plain depth limit would end the
        // search only after a huge number of steps.
        s.pm.get_mut(11).first_child = 10;
        s.pm.get_mut(12).first_child = 10;
        EXPECT_FALSE(s.hit(10, 5, 5));
        s.pm.get_mut(11).next = 11;  // and a sibling list that loops
        EXPECT_FALSE(s.hit(10, 5, 5));
    }
    HitScene s;
    EXPECT_FALSE(s.hit(4096, 0, 0, true));
    EXPECT_FALSE(s.hit(-1, 0, 0, true));
}

// ---- transform ----------------------------------------------------------------------------------

utils::Vec4 apply(const utils::Mat4& m, float x, float y) { return utils::mat4_mul_vec4(m, {x, y, 0, 1}); }

// The do/while (0) makes both checks one statement, so the macro works with a semicolon in an
// unbraced if. v is evaluated twice.
#define EXPECT_POINT(v, ex, ey)            \
    do {                                   \
        EXPECT_NEAR((v)[0], (ex), 1e-3);   \
        EXPECT_NEAR((v)[1], (ey), 1e-3);   \
    } while (0)

TEST(PrimTransform, FlatTurnsAndScalesAboutTheOrigin) {
    Prim p;
    p.angle = 900;  // a quarter turn: (a, b) -> (b, -a) in script coordinates
    p.factor = {2000, 500};
    auto m = node_transform(800, 600, p, 0, 0, 0, /*parent*/ 100, 50, /*pos*/ 5, 5, /*local*/ 0, 0, /*origin*/ 10, 20);
    EXPECT_POINT(apply(m, 10, 20), 115, 75);  // the origin stays put
    // The turn comes before the scale: (10, 0) turns to (0, -10), and the y factor 0.5 makes it
    // (0, -5), so 75 becomes 70. Scaling first would give 55.
    EXPECT_POINT(apply(m, 20, 20), 115, 70);
    EXPECT_POINT(apply(m, 10, 30), 135, 75);
    // Unrotated and unscaled: a plain translation by parent + pos + local.
    Prim q;
    // 1 + 3 + 5 = 9 and 2 + 4 + 6 = 12. The origin 7, 8 cancels out without turn or scale, and the
    // camera's 9, 9, 9 has no effect without the depth attribute.
    auto t = node_transform(800, 600, q, 9, 9, 9, 1, 2, 3, 4, 5, 6, 7, 8);
    EXPECT_POINT(apply(t, 0, 0), 9, 12);
}

TEST(PrimTransform, DepthModeUsesTheCamera) {
    Prim p;
    p.attr = kPrimAttrDepth;
    // With the camera at z 1000 the distance is 1000, so factor 1000 / 1000 gives scale 1.
    p.z = 2000;
    auto m = node_transform(800, 600, p, 10, 20, 1000, 0, 0, 50, 60, 0, 0, 3, 4);
    EXPECT_POINT(apply(m, 3, 4), 440, 340);  // origin only subtracted: (50 - 10, 60 - 20) + centre
    p.z = 1000;  // dz 0 counts as 1: scale factor / 1
    m = node_transform(800, 600, p, 10, 20, 1000, 0, 0, 50, 60, 0, 0, 3, 4);
    // The scale is now 1000 and covers the camera offset as well: x is (4 - 3 + 50 - 10) * 1000 =
    // 41000 and y is (4 - 4 + 60 - 20) * 1000 = 40000, each added to the screen centre.
    EXPECT_POINT(apply(m, 4, 4), 400 + 41000, 300 + 40000);
    p.factor = {0, 0};  // zero factors count as 1: finite
    m = node_transform(800, 600, p, 10, 20, 1000, 0, 0, 0, 0, 0, 0, 0, 0);
    for (float v : m) EXPECT_TRUE(std::isfinite(v));
}

TEST(PrimTransform, MapRectBoundsTakesTheBoundingBox) {
    Prim p;
    p.angle = 900;
    auto m = node_transform(800, 600, p, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    RectF r = map_rect_bounds(m, RectF{0, 0, 10, 4});
    EXPECT_NEAR(r.x, 0, 1e-3);
    // The corner (10, 0) turns to (0, -10), so the box reaches upwards and the 10 x 4 rectangle
    // becomes 4 x 10.
    EXPECT_NEAR(r.y, -10, 1e-3);
    EXPECT_NEAR(r.w, 4, 1e-3);
    EXPECT_NEAR(r.h, 10, 1e-3);
    RectF thin = map_rect_bounds(utils::mat4_identity(), RectF{5, 5, 0, 0.25f});
    // Width 0 and height 0.25 are both raised to 1, so a thin rectangle still covers some area.
    EXPECT_EQ(thin.w, 1.0f);
    EXPECT_EQ(thin.h, 1.0f);
}

}  // namespace
}  // namespace lumo::subsystem::resources
