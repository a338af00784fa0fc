#pragma once
// Recognising the key events this program sends itself (text insertion, Ctrl+V), so the keyboard
// hook never reads them as the user's keys.
#include <chrono>
#include <cstdint>

namespace murel::app::keys {

// Written into the extra-information field of every key event the program synthesises (Windows).
inline constexpr std::uint64_t OWN_INPUT_MARKER = 0x4D5552454C4B4559ull;

// X11 synthesised keys carry no extra information: the sender announces each key event just before it sends
// it, and the hook recognises an injected event that matches the oldest announcement as the program's own.
void announce_own_key(unsigned keycode, bool down);
bool take_own_key(unsigned keycode, bool down);  // true: ours; the announcement is consumed

// How long an announcement waits for its event; a lost event cannot make the hook ignore a user's key
// for longer than this.
inline constexpr std::chrono::milliseconds OWN_KEY_EXPIRY{2000};

namespace detail {
// The same with the time given, for tests.
void announce_own_key_at(unsigned keycode, bool down, std::chrono::steady_clock::time_point now);
bool take_own_key_at(unsigned keycode, bool down, std::chrono::steady_clock::time_point now);
// Forgets every announcement.
void clear_own_keys();
}  // namespace detail

}  // namespace murel::app::keys
