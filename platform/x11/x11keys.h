// What an X key stands for in the framework's terms: the Mac virtual key code the event records
// carry, the editing command of a special key, and the private-use unit a function key's text is.
#pragma once

#include <X11/Xlib.h>
#include <cstdint>

uint16_t kjMacKeyCodeForKeysym(KeySym keysym);
// The editing command (a selector name) of BackSpace, Return, the arrows, Page Up..., or null.
// functionKey says whether the key is one the framework marks with the function-key flag.
const char *kjSelectorForKeysym(KeySym keysym, bool &functionKey);
// The unit the framework's characters of the key are when it is a special key, else 0.
char16_t kjOpenStepUnitForKeysym(KeySym keysym);
// The modifier flag a modifier key changes, or 0 for any other key.
uint32_t kjModifierFlagOfKeysym(KeySym keysym);
// The modifier flags of an X modifier state: Alt (Mod1) is command, Super (Mod4) is option.
uint32_t kjModifierFlagsOfState(unsigned state);
// The Unicode character of a keysym, 0 when it has none (Latin-1 and the Unicode keysyms).
uint32_t kjUnicodeOfKeysym(KeySym keysym);
