/*
 * Checks how core::make_room thins a list of weakly held sessions before another one is added.
 * RoomSession stands in for a real session and only records whether it was dropped. The table
 * cases keep every session alive, so entries leave the list only because they ended or were
 * dropped; the last test covers a session whose owner is gone.
 */
#include <list>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "core/accept_loop.hpp"

namespace ostiar {
namespace {

struct RoomSession {
    bool ended_flag = false;
    bool busy = false;  // may not be dropped
    bool dropped = false;

    bool ended() const { return ended_flag; }
    void drop() { dropped = true; }
};

struct RoomCase {
    const char* name;
    std::vector<RoomSession> sessions;  // oldest first
    std::size_t limit;
    std::size_t left;   // sessions still tracked afterwards
    // Compared with each index in turn, so -1 matches none and every session must be left
    // undropped.
    int dropped_index;  // -1: none dropped
};

class SessionRoomCases : public ::testing::TestWithParam<RoomCase> {};

TEST_P(SessionRoomCases, ForgetsEndedAndDropsTheOldestDroppable) {
    const RoomCase& c = GetParam();
    // These owners keep the weak pointers valid through the call and let the flags be read after
    // it.
    std::vector<std::shared_ptr<RoomSession>> owned;
    std::list<std::weak_ptr<RoomSession>> sessions;
    for (const RoomSession& session : c.sessions) {
        owned.push_back(std::make_shared<RoomSession>(session));
        sessions.push_back(owned.back());
    }
    core::make_room(sessions, c.limit, [](const RoomSession& session) { return !session.busy; });
    EXPECT_EQ(sessions.size(), c.left);
    for (std::size_t i = 0; i < owned.size(); ++i) {
        EXPECT_EQ(owned[i]->dropped, static_cast<int>(i) == c.dropped_index) << "session " << i;
    }
}

constexpr RoomSession room_idle{};
constexpr RoomSession room_busy{.busy = true};
constexpr RoomSession room_ended{.ended_flag = true};

// Room means one free place: three idle sessions at limit 3 shrink to two. With only busy ones the
// list stays at its limit.
INSTANTIATE_TEST_SUITE_P(
    Rooms, SessionRoomCases,
    ::testing::Values(
        RoomCase{"below_the_limit", {room_idle, room_idle}, 3, 2, -1},
        RoomCase{"at_the_limit_the_oldest_goes", {room_idle, room_idle, room_idle}, 3, 2, 0},
        RoomCase{"a_busy_one_is_passed_over", {room_busy, room_idle, room_idle}, 3, 2, 1},
        RoomCase{"none_may_go", {room_busy, room_busy}, 2, 2, -1},
        RoomCase{"ended_ones_make_room_first", {room_idle, room_ended, room_idle}, 3, 2, -1}),
    [](const ::testing::TestParamInfo<RoomCase>& room) { return room.param.name; });

TEST(SessionRoom, ForgetsSessionsNoLongerOwned) {
    auto kept = std::make_shared<RoomSession>();
    // The first session's only owner is a temporary, gone after this statement, so its entry has
    // already expired. Limit 5 rules out a drop for lack of room.
    std::list<std::weak_ptr<RoomSession>> sessions{std::make_shared<RoomSession>(), kept};
    core::make_room(sessions, 5, [](const RoomSession&) { return true; });
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions.front().lock(), kept);
    EXPECT_FALSE(kept->dropped);
}

}  // namespace
}  // namespace ostiar
