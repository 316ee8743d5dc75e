// The engine's input codes, shared by the host bridge, the host plug-in and the engine's own dialogs:
// pointer buttons and phases as the host passes them, and the engine key codes (the bit a key has in
// the frame's key state).
#pragma once

#include <cstdint>

namespace lumo::utils::input_codes {

// Pointer buttons.
inline constexpr uint32_t kPointerPrimary = 0;
inline constexpr uint32_t kPointerSecondary = 1;

// Pointer phases.
inline constexpr uint32_t kPointerPress = 0;
inline constexpr uint32_t kPointerMove = 1;
inline constexpr uint32_t kPointerRelease = 2;
inline constexpr uint32_t kPointerCancel = 3;

// Engine key codes: 0 Shift, 1 Ctrl (the skip key), 4 and 5 the primary and secondary pointer buttons
// held as keys, 6 Esc, 7 Enter, 8 Space, 9..12 Up Down Left Right, 13..24 F1..F12, 25 Tab.
inline constexpr uint32_t kKeyShift = 0;
inline constexpr uint32_t kKeyCtrl = 1;
inline constexpr uint32_t kKeyPointerPrimary = 4;
inline constexpr uint32_t kKeyPointerSecondary = 5;
inline constexpr uint32_t kKeyEsc = 6;
inline constexpr uint32_t kKeyEnter = 7;
inline constexpr uint32_t kKeySpace = 8;
inline constexpr uint32_t kKeyUp = 9;
inline constexpr uint32_t kKeyDown = 10;
inline constexpr uint32_t kKeyLeft = 11;
inline constexpr uint32_t kKeyRight = 12;
inline constexpr uint32_t kKeyF1 = 13;
inline constexpr uint32_t kKeyF12 = 24;
inline constexpr uint32_t kKeyTab = 25;

// The key codes a host may send: 0, 1 and 6..25 (2..5 and 26 and above are refused).
inline constexpr uint32_t kAcceptedKeyCodes = 0x3ffffc3;
constexpr bool key_code_accepted(uint32_t code) { return code <= kKeyTab && ((kAcceptedKeyCodes >> code) & 1u) != 0; }

}  // namespace lumo::utils::input_codes
