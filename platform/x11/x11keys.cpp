// Key tables of the X11 window layer. The Mac virtual key codes are those of the US keyboard,
// found by the key's unshifted keysym, so that a key reports the same code whatever the
// modifiers.
#include "x11keys.h"

#include <X11/keysym.h>
#include "hostwindow.h"

namespace {
// One row of a table searched from the top, where the first matching keysym wins. Several keysyms
// may share a code, as XK_Tab and XK_ISO_Left_Tab do with 48, but a second row for the same keysym
// would never be reached.
struct KeyCodeEntry {
    KeySym keysym;
    uint16_t macKeyCode;
};

const KeyCodeEntry keyCodes[] = {
    {XK_a, 0}, {XK_s, 1}, {XK_d, 2}, {XK_f, 3}, {XK_h, 4}, {XK_g, 5}, {XK_z, 6}, {XK_x, 7},
    {XK_c, 8}, {XK_v, 9}, {XK_b, 11}, {XK_q, 12}, {XK_w, 13}, {XK_e, 14}, {XK_r, 15}, {XK_y, 16},
    {XK_t, 17}, {XK_1, 18}, {XK_2, 19}, {XK_3, 20}, {XK_4, 21}, {XK_6, 22}, {XK_5, 23},
    {XK_equal, 24}, {XK_9, 25}, {XK_7, 26}, {XK_minus, 27}, {XK_8, 28}, {XK_0, 29},
    {XK_bracketright, 30}, {XK_o, 31}, {XK_u, 32}, {XK_bracketleft, 33}, {XK_i, 34}, {XK_p, 35},
    {XK_Return, 36}, {XK_l, 37}, {XK_j, 38}, {XK_apostrophe, 39}, {XK_k, 40}, {XK_semicolon, 41},
    {XK_backslash, 42}, {XK_comma, 43}, {XK_slash, 44}, {XK_n, 45}, {XK_m, 46}, {XK_period, 47},
    {XK_Tab, 48}, {XK_ISO_Left_Tab, 48}, {XK_space, 49}, {XK_grave, 50}, {XK_BackSpace, 51},
    {XK_Escape, 53}, {XK_Alt_L, 55}, {XK_Meta_L, 55}, {XK_Shift_L, 56},
    {XK_Caps_Lock, 57}, {XK_Super_L, 58}, {XK_Control_L, 59}, {XK_Shift_R, 60}, {XK_Alt_R, 54},
    {XK_Meta_R, 54}, {XK_Super_R, 61}, {XK_Control_R, 62}, {XK_F17, 64}, {XK_KP_Decimal, 65}, {XK_KP_Multiply, 67},
    {XK_KP_Add, 69}, {XK_Clear, 71}, {XK_KP_Divide, 75}, {XK_KP_Enter, 76}, {XK_KP_Subtract, 78},
    {XK_F18, 79}, {XK_F19, 80}, {XK_KP_Equal, 81}, {XK_KP_0, 82}, {XK_KP_1, 83}, {XK_KP_2, 84},
    {XK_KP_3, 85}, {XK_KP_4, 86}, {XK_KP_5, 87}, {XK_KP_6, 88}, {XK_KP_7, 89}, {XK_F20, 90},
    {XK_KP_8, 91}, {XK_KP_9, 92}, {XK_F5, 96}, {XK_F6, 97}, {XK_F7, 98}, {XK_F3, 99}, {XK_F8, 100},
    {XK_F9, 101}, {XK_F11, 103}, {XK_F13, 105}, {XK_F16, 106}, {XK_F14, 107}, {XK_F10, 109},
    {XK_F12, 111}, {XK_F15, 113}, {XK_Help, 114}, {XK_Insert, 114}, {XK_Home, 115}, {XK_KP_Home, 115},
    {XK_Prior, 116}, {XK_KP_Prior, 116}, {XK_Delete, 117}, {XK_KP_Delete, 117}, {XK_F4, 118},
    {XK_End, 119}, {XK_KP_End, 119}, {XK_F2, 120}, {XK_Next, 121}, {XK_KP_Next, 121}, {XK_F1, 122},
    {XK_Left, 123}, {XK_KP_Left, 123}, {XK_Right, 124}, {XK_KP_Right, 124}, {XK_Down, 125},
    {XK_KP_Down, 125}, {XK_Up, 126}, {XK_KP_Up, 126},
};

// Selector, unit and flag are independent of each other: Return and keypad Enter share a selector
// but differ in unit and flag.
struct SpecialKey {
    KeySym keysym;
    // Null for a key that has a unit but no editing command, such as Insert.
    const char *selector;
    char16_t unit;  // the framework's characters of the key
    bool functionKey;
};

// F1 to F35 have no rows here; their units are computed in kjOpenStepUnitForKeysym and
// translateKey tests their range itself.
const SpecialKey specialKeys[] = {
    {XK_BackSpace, "deleteBackward:", 0x7F, false},
    {XK_Delete, "deleteForward:", 0xF728, true},
    {XK_KP_Delete, "deleteForward:", 0xF728, true},
    {XK_Return, "insertNewline:", 0x0D, false},
    {XK_KP_Enter, "insertNewline:", 0x03, true},
    {XK_Tab, "insertTab:", 0x09, false},
    {XK_ISO_Left_Tab, "insertBacktab:", 0x19, false},
    {XK_Left, "moveLeft:", 0xF702, true},
    {XK_KP_Left, "moveLeft:", 0xF702, true},
    {XK_Right, "moveRight:", 0xF703, true},
    {XK_KP_Right, "moveRight:", 0xF703, true},
    {XK_Up, "moveUp:", 0xF700, true},
    {XK_KP_Up, "moveUp:", 0xF700, true},
    {XK_Down, "moveDown:", 0xF701, true},
    {XK_KP_Down, "moveDown:", 0xF701, true},
    {XK_Prior, "pageUp:", 0xF72C, true},
    {XK_KP_Prior, "pageUp:", 0xF72C, true},
    {XK_Next, "pageDown:", 0xF72D, true},
    {XK_KP_Next, "pageDown:", 0xF72D, true},
    {XK_Home, "moveToBeginningOfDocument:", 0xF729, true},
    {XK_KP_Home, "moveToBeginningOfDocument:", 0xF729, true},
    {XK_End, "moveToEndOfDocument:", 0xF72B, true},
    {XK_KP_End, "moveToEndOfDocument:", 0xF72B, true},
    {XK_Escape, "cancelOperation:", 0x1B, false},
    {XK_Insert, nullptr, 0xF727, true},
    {XK_Clear, nullptr, 0xF739, true},
};

// The result points into the static table, so it stays valid and is not to be freed.
const SpecialKey *specialKeyFor(KeySym keysym) {
    for (const SpecialKey &k : specialKeys)
        if (k.keysym == keysym) return &k;
    return nullptr;
}
}  // namespace

uint16_t kjMacKeyCodeForKeysym(KeySym keysym) {
    // Letter rows are lower case only, so XK_Q becomes XK_q and finds 12. Other shifted keysyms
    // are not folded: XK_exclam has no row and gives 0.
    if (keysym >= XK_A && keysym <= XK_Z) keysym += XK_a - XK_A;
    for (const KeyCodeEntry &e : keyCodes)
        if (e.keysym == keysym) return e.macKeyCode;
    // 0 is also the code of XK_a, so the result alone does not tell an unlisted key from that one.
    return 0;
}

const char *kjSelectorForKeysym(KeySym keysym, bool &functionKey) {
    const SpecialKey *k = specialKeyFor(keysym);
    // Written on every call, so an unlisted key clears whatever the caller's variable held.
    functionKey = k && k->functionKey;
    return k ? k->selector : nullptr;
}

char16_t kjOpenStepUnitForKeysym(KeySym keysym) {
    // The keysyms XK_F1 to XK_F35 are consecutive, and so are the units: F5 gives 0xF704 + 4 =
    // 0xF708, and F35 gives 0xF726, just below Insert's 0xF727.
    if (keysym >= XK_F1 && keysym <= XK_F35) return char16_t(0xF704 + (keysym - XK_F1));
    const SpecialKey *k = specialKeyFor(keysym);
    // A nonzero unit takes precedence in translateKey over the input method's text; 0 lets that
    // text through.
    return k ? k->unit : 0;
}

// translateKey adds this flag to, or removes it from, the result of kjModifierFlagsOfState, so
// both functions must map a modifier to the same mask. A nonzero result also turns the key event
// into kjFlagsChanged.
uint32_t kjModifierFlagOfKeysym(KeySym keysym) {
    switch (keysym) {
    case XK_Shift_L: case XK_Shift_R: return kjShiftKeyMask;
    case XK_Control_L: case XK_Control_R: return kjControlKeyMask;
    case XK_Alt_L: case XK_Alt_R: case XK_Meta_L: case XK_Meta_R: return kjCommandKeyMask;
    case XK_Super_L: case XK_Super_R: return kjAlternateKeyMask;
    case XK_Caps_Lock: return kjAlphaShiftKeyMask;
    default: return 0;
    }
}

// Bits with no test here, such as Mod2Mask and the button masks, are dropped: a state of
// ControlMask | Mod2Mask gives kjControlKeyMask alone.
uint32_t kjModifierFlagsOfState(unsigned state) {
    uint32_t flags = 0;
    if (state & ShiftMask) flags |= kjShiftKeyMask;
    if (state & LockMask) flags |= kjAlphaShiftKeyMask;
    if (state & ControlMask) flags |= kjControlKeyMask;
    if (state & Mod1Mask) flags |= kjCommandKeyMask;
    if (state & Mod4Mask) flags |= kjAlternateKeyMask;
    return flags;
}

uint32_t kjUnicodeOfKeysym(KeySym keysym) {
    // Latin-1 keysyms equal their code points, so 0xE9 stays 0xE9; the gap from 0x7F to 0x9F
    // leaves out control characters.
    if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) return uint32_t(keysym);
    // A top byte of 01 marks a keysym that carries its code point in the low 24 bits: 0x010020AC
    // gives 0x20AC.
    if ((keysym & 0xFF000000) == 0x01000000) return uint32_t(keysym & 0x00FFFFFF);
    return 0;
}
