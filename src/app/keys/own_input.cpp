#include "app/keys/own_input.h"

#include <deque>
#include <mutex>

namespace murel::app::keys {
namespace {

struct Announcement {
    unsigned keycode;
    bool down;
    std::chrono::steady_clock::time_point at;
};

// Far more than one insertion announces before its events come back; a sender whose events never
// arrive cannot grow the list past this.
constexpr std::size_t MAX_ANNOUNCEMENTS = 65536;

std::mutex announcements_mutex;
std::deque<Announcement> announcements;

void expire_locked(std::chrono::steady_clock::time_point now) {
    while (!announcements.empty() && now - announcements.front().at > OWN_KEY_EXPIRY) announcements.pop_front();
}

}  // namespace

namespace detail {

void announce_own_key_at(unsigned keycode, bool down, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(announcements_mutex);
    expire_locked(now);
    if (announcements.size() >= MAX_ANNOUNCEMENTS) announcements.pop_front();
    announcements.push_back({keycode, down, now});
}

bool take_own_key_at(unsigned keycode, bool down, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(announcements_mutex);
    expire_locked(now);
    // The oldest matching announcement: events arrive in the order they were sent, and an
    // announcement whose event was lost simply expires.
    for (auto it = announcements.begin(); it != announcements.end(); ++it) {
        if (it->keycode == keycode && it->down == down) {
            announcements.erase(it);
            return true;
        }
    }
    return false;
}

void clear_own_keys() {
    std::lock_guard lock(announcements_mutex);
    announcements.clear();
}

}  // namespace detail

void announce_own_key(unsigned keycode, bool down) {
    detail::announce_own_key_at(keycode, down, std::chrono::steady_clock::now());
}

bool take_own_key(unsigned keycode, bool down) {
    return detail::take_own_key_at(keycode, down, std::chrono::steady_clock::now());
}

}  // namespace murel::app::keys
