#pragma once
// Key names of the shortcut grammar (W3C KeyboardEvent code values and their short aliases) as
// X11 key symbols and modifier masks, for grabbing global shortcuts.
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/services.h"

namespace zorvi::platform::desktop {

// The key symbol of a key name, compared without regard to letter case; nothing for names outside
// the grammar's key table.
std::optional<std::uint32_t> keysym_for_key(std::string_view key);

// ControlMask, ShiftMask, Mod1Mask (Alt) and Mod4Mask (Super) as the shortcut asks.
unsigned modifier_mask(const ShortcutKey& key);

// The lock modifiers (Caps Lock, Num Lock) that must not keep a shortcut from firing.
inline constexpr unsigned kIgnoredLockMasks[] = {0u, 1u << 1, 1u << 4, (1u << 1) | (1u << 4)};

// The modifiers that take part in matching a key event against a shortcut.
unsigned significant_modifiers(unsigned state);

}  // namespace zorvi::platform::desktop
