// The image's input event records and the translations that build them, for the view's
// handlers and for tests.
#pragma once

#include <cstdint>
#include "vmtypes.h"

// Eight words: type, time stamp, then words whose meaning depends on the type.
struct kjInputEvent {
    Word type;
    UWord timeStamp;
    Word words[6];
};
static_assert(sizeof(kjInputEvent) == 32, "an event record is eight words");

enum : Word { EventTypeNone = 0, EventTypeMouse = 1, EventTypeKeyboard = 2, EventTypeDragDropFiles = 3,
              EventTypeWindow = 5 };
enum : Word { EventKeyChar = 0, EventKeyDown = 1, EventKeyUp = 2 };
enum : Word { WindowEventClose = 2 };

// Records beyond this many wait nowhere: an image that never reads its events must not make the
// VM grow without end, so past the limit the newest records are dropped.
constexpr size_t EventQueueLimit = 16384;

uint32_t translateCocoaModifiersToCarbonModifiers(uint32_t flags);
Word translateCocoaModifiersToTolvanModifiers(uint32_t flags);
// The MacRoman byte of a UTF-16 unit, 0 for a unit MacRoman lacks.
uint8_t macRomanByteOfUnit(char16_t unit);
// The number of records waiting.
size_t kjPendingInputEvents();
