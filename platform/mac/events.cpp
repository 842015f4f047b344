// Input events: the main view's handlers turn the window's mouse, wheel, key and close input
// into eight-word records, queued on the application object and read one per call by the
// get-next-event primitive; and the event poll that the interpreter runs, which serves
// asynchronous I/O, flushes a due display and dispatches the window's pending input.
#include <cmath>
#include <cstring>
#include <memory>
#include "aio.h"
#include "displayservices.h"
#include "hostservices.h"
#include "infoplist.h"
#include "inputevents.h"
#include "queue.h"
#include "screenandwindow.h"
#include "tolvanappdelegate.h"
#include "tolvanapplication.h"
#include "windowregistry.h"

Word methodPrimitiveIndex();
Word signalSemaphoreWithIndex(Word index);

// ---- Modifiers ----------------------------------------------------------------------------

uint32_t translateCocoaModifiersToCarbonModifiers(uint32_t flags) {
    // The bits are independent, and any flag not listed is dropped. Shift with command gives 0x200
    // | 0x100 = 0x300. The right-hand shift, option and control bits are not produced here,
    // although the table below has room for them.
    uint32_t carbon = 0;
    if (flags & kjAlphaShiftKeyMask) carbon |= 0x400;
    if (flags & kjShiftKeyMask) carbon |= 0x200;
    if (flags & kjControlKeyMask) carbon |= 0x1000;
    if (flags & kjAlternateKeyMask) carbon |= 0x800;
    if (flags & kjCommandKeyMask) carbon |= 0x100;
    return carbon;
}

// Indexed by the high byte of the Carbon bits: command, shift, caps lock, option, control, then
// the right-hand shift, option and control.
static const struct ModifierMap {
    // Each entry is an OR of 1 shift, 2 control, 4 option and 8 command, so it stays within 0 to
    // 15 and fits an int8_t.
    int8_t entries[256];
    ModifierMap() {
        // Left and right keys fold into one bit: 0x22 tests both shifts, 0x48 both options and
        // 0x90 both controls. Caps lock, index bit 4, is tested by none of them and adds nothing.
        for (int i = 0; i < 256; i++)
            entries[i] = int8_t((i & 1 ? 8 : 0) | (i & 0x22 ? 1 : 0) | (i & 0x48 ? 4 : 0) | (i & 0x90 ? 2 : 0));
    }
} modifierMap;

// Goes by way of the Carbon bits, whose high byte is the table index. Shift with command is 0x300,
// so index 3, whose entry is 8 | 1 = 9.
Word translateCocoaModifiersToTolvanModifiers(uint32_t flags) {
    return modifierMap.entries[(translateCocoaModifiersToCarbonModifiers(flags) >> 8) & 0xFF];
}

// ---- The queue ----------------------------------------------------------------------------

namespace {
// The queue holds QueueItem pointers, so the tag 1 given here is what later permits the cast back
// to EventItem. Another kind of item needs another tag.
struct EventItem : QueueItem {
    EventItem() : QueueItem(1) {}
    kjInputEvent record;
};
}  // namespace

// Answers null both when there is no application and when its queue has not been set up, so
// callers need a single test.
static Queue *eventQueueOf() {
    kjTolvanMainApplication *app = kjCurrentApplication();
    return app ? app->eventQueue : nullptr;
}

size_t kjPendingInputEvents() {
    Queue *queue = eventQueueOf();
    return queue ? queue->pendingElements() : 0;
}

// May be called again without losing queued records. Until the first call, pushed events are
// dropped and ioGetNextEvent finds nothing to answer.
void kjTolvanMainApplication::setupEventQueue() {
    if (!eventQueue) eventQueue = new Queue();
}

void kjTolvanOSXApplication::pushEventToQueue(const kjInputEvent *event) {
    // When the queue is full the new event is the one dropped, and the older ones keep their
    // order. The caller is not told, so a key down may be kept while its key up is lost.
    if (!eventQueue || eventQueue->pendingElements() >= EventQueueLimit) return;
    auto item = std::make_unique<EventItem>();
    // The record is copied into the item, so callers can pass the address of a local variable.
    item->record = *event;
    eventQueue->addItem(std::move(item));
}

void kjTolvanMainApplication::processAsOldEventOrComplexEventplaceIn(QueueItem *item, kjInputEvent *buffer) {
    // The tag is checked before the cast. An item with any other tag leaves the buffer as it was.
    if (item->tag == 1) *buffer = static_cast<EventItem *>(item)->record;
}

// Takes at most one record per call. The result is 0 whether or not there was one, and an empty
// queue leaves the buffer untouched, so the caller must set the buffer beforehand to tell the two
// apart.
Word kjTolvanMainApplication::ioGetNextEvent(kjInputEvent *buffer) {
    // Polling first lets input still waiting in the window reach the queue, so it can be answered
    // by this same call.
    ioProcessEvents();
    if (!eventQueue) return 0;
    // The item now belongs to this function. Its record is copied to the buffer before the item is
    // destroyed on return.
    std::unique_ptr<QueueItem> item = eventQueue->returnAndRemoveOldest();
    if (item) processAsOldEventOrComplexEventplaceIn(item.get(), buffer);
    return 0;
}

// Wakes whoever waits on the semaphore registered through ioSetInputSemaphore. The builders call
// it after pushing, so that the record is already there when the waiter looks.
static void signalInput() {
    if (kjTolvanMainApplication *app = kjCurrentApplication()) signalSemaphoreWithIndex(app->inputSemaphoreIndex);
}

// Index 0 stands for no view or a view without a window. Every record builder puts the window
// index in the last of the record's six data words.
static Word windowIndexOfView(kjTolvanOSXCGView *view) {
    return view && view->windowLogic ? view->windowLogic->windowIndex : 0;
}

// ---- Record builders ----------------------------------------------------------------------

Word buttonState = 0;
// Indexed directly by VM button number, so entry 0 is unused.
static bool buttonStateBits[4];  // VM buttons 1 to 3

// Combines buttons and modifiers in one word: bits 0 to 2 are the buttons (4 for VM button 1, 2
// for button 2, 1 for button 3) and the modifier bits start at bit 3. The result is also kept in
// buttonState, which later moves, wheel events and drags read.
Word kjTolvanOSXApplication::mapMouseAndModifierStateToTolvanBits(const kjHostEvent &event) {
    uint32_t carbon = translateCocoaModifiersToCarbonModifiers(event.modifierFlags);
    Word buttons = 0;
    if (event.type == kjMouseMoved || event.type == kjScrollWheel) {
        // Moves and wheel events name no button, so the button bits of the previous state carry
        // over while the modifiers are taken afresh.
        buttons = buttonState & 7;
    } else {
        // Host buttons count from 1 here. Drags reach the last branch and take their number from
        // the event, where buttonNumber 0 becomes button 1.
        int hostButton = event.type == kjLeftMouseDown || event.type == kjLeftMouseUp     ? 1
                         : event.type == kjRightMouseDown || event.type == kjRightMouseUp ? 2
                                                                                          : event.buttonNumber + 1;
        // Buttons beyond the third are not looked up in the settings and give no button bits.
        if (hostButton <= 3) {
            // The modifiers choose the mapping row, with control before option before command:
            // option and command together use row 2. Shift and caps lock do not affect the choice.
            int row = carbon & 0x1000 ? 3 : carbon & 0x800 ? 2 : carbon & 0x100 ? 1 : 0;
            int vmButton = settings()->getTolvanMouseMappingsAtby(row, hostButton);
            // The mapping comes from settings, so its range is checked before it indexes
            // buttonStateBits.
            if (vmButton >= 1 && vmButton <= 3) {
                bool up = event.type == kjLeftMouseUp || event.type == kjRightMouseUp || event.type == kjOtherMouseUp;
                buttonStateBits[vmButton] = !up;
                if (buttonStateBits[vmButton]) buttons = vmButton == 1 ? 4 : vmButton == 2 ? 2 : 1;
            }
        }
    }
    // A shifted left press mapped to VM button 1 gives 4 | (1 << 3) = 12. recordMouseEvent splits
    // that again into buttons 12 & 7 = 4 and modifiers 12 >> 3 = 1.
    buttonState = buttons | (Word(modifierMap.entries[(carbon >> 8) & 0xFF]) << 3);
    return buttonState;
}

void kjTolvanOSXApplication::recordMouseEvent(const kjHostEvent &event, kjTolvanOSXCGView *view) {
    // Zeroed first, because words[4] is never assigned for a mouse event.
    kjInputEvent record{};
    record.type = EventTypeMouse;
    record.timeStamp = ioMSecs();
    // In the default rounding mode halves go to the even neighbour: 10.5 becomes 10 and 11.5
    // becomes 12.
    record.words[0] = Word(std::nearbyint(event.x));
    record.words[1] = Word(std::nearbyint(event.y));
    // This call also updates buttonState, so it must run exactly once for each host event.
    Word state = mapMouseAndModifierStateToTolvanBits(event);
    record.words[2] = state & 7;
    record.words[3] = state >> 3;
    record.words[5] = windowIndexOfView(view);
    pushEventToQueue(&record);
    signalInput();
}

// Presents one wheel step as a full keystroke of down, character and up, all with the same time.
void kjTolvanOSXApplication::fakeMouseWheelKeyboardEventsKeyCodeasciiwindowIndex(Word keyCode, Word ascii,
                                                                                  Word windowIndex) {
    UWord now = ioMSecs();
    const Word records[3][3] = {{keyCode, EventKeyDown, 0}, {ascii, EventKeyChar, ascii}, {keyCode, EventKeyUp, 0}};
    for (const auto &r : records) {
        // The modifier word is 2, the control bit of the modifier table. The character record
        // alone carries its code in the fourth word as well; for the down and up records that word
        // is 0.
        kjInputEvent record{EventTypeKeyboard, now, {r[0], r[1], 2, r[2], 0, windowIndex}};
        pushEventToQueue(&record);
    }
}

// One step per axis, whatever the size of the movement.
void kjTolvanOSXApplication::recordWheelEvent(const kjHostEvent &event, kjTolvanOSXCGView *view) {
    // The mouse record goes first, so the reader knows the pointer's place before the key records
    // that follow.
    recordMouseEvent(event, view);
    Word index = windowIndexOfView(view);
    // The codes are those of the arrow keys in commandKeys: a negative deltaX is right (29, key
    // 124), a positive one left (28, key 123). If both axes moved, the horizontal step is queued
    // first.
    if (event.deltaX != 0)
        event.deltaX < 0 ? fakeMouseWheelKeyboardEventsKeyCodeasciiwindowIndex(124, 29, index)
                         : fakeMouseWheelKeyboardEventsKeyCodeasciiwindowIndex(123, 28, index);
    // A deltaY of -3.5 gives a single down-arrow keystroke (31, key 125). Zero gives none.
    if (event.deltaY != 0)
        event.deltaY < 0 ? fakeMouseWheelKeyboardEventsKeyCodeasciiwindowIndex(125, 31, index)
                         : fakeMouseWheelKeyboardEventsKeyCodeasciiwindowIndex(126, 30, index);
}

// Queues a key down and a character record for each UTF-16 unit of the text, all with one time
// stamp. Key code and modifiers come from the stroke details that the view holds during a key
// press, so whoever calls insertText for a key must set them first.
void kjTolvanOSXApplication::recordCharEvent(const std::u16string &text, kjTolvanOSXCGView *view) {
    UWord now = ioMSecs();
    Word index = windowIndexOfView(view);
    for (size_t i = 0; i < text.size(); i++) {
        Word modifiers = 0, keyCode = 0;
        // Text that arrives outside a key press has no stroke details, and its records carry key
        // code 0 and no modifiers.
        bool details = view && view->lastSeenKeyBoardStrokeDetails.has_value();
        if (details) {
            modifiers = translateCocoaModifiersToTolvanModifiers(view->lastSeenKeyBoardStrokeDetails->modifierFlags);
            keyCode = view->lastSeenKeyBoardStrokeDetails->keyCode;
        }
        char16_t unit = text[i];
        // 9 is shift plus command. With both held a lower-case letter is made a capital: 'a',
        // 0x61, becomes 0x41.
        if ((modifiers & 9) == 9 && unit >= 'a' && unit <= 'z') unit = char16_t(unit - 0x20);
        Word character = macRomanByteOfUnit(unit);
        kjInputEvent down{EventTypeKeyboard, now, {keyCode, EventKeyDown, modifiers, 0, 0, index}};
        // The first word holds the Mac Roman byte and the fourth the UTF-16 unit, taken after any
        // change to a capital.
        kjInputEvent typed{EventTypeKeyboard, now, {character, EventKeyChar, modifiers, Word(unit), 0, index}};
        pushEventToQueue(&down);
        pushEventToQueue(&typed);
        // With stroke details the first two units get no up record here; the view's keyUp queues
        // one from the host event. For "abc" typed by a key, c alone gets an up at this point,
        // while without details all three do.
        if (i >= 2 || !details) {
            kjInputEvent up{EventTypeKeyboard, now, {keyCode, EventKeyUp, modifiers, 0, 0, index}};
            pushEventToQueue(&up);
        }
    }
    signalInput();
}

void kjTolvanOSXApplication::recordKeyUpEvent(const kjHostEvent &event, kjTolvanOSXCGView *view) {
    // Key code and modifiers come from the host event itself, because the stroke details are
    // cleared before keyDown returns.
    kjInputEvent record{EventTypeKeyboard, ioMSecs(),
                        {Word(event.keyCode), EventKeyUp, translateCocoaModifiersToTolvanModifiers(event.modifierFlags),
                         0, 0, windowIndexOfView(view)}};
    pushEventToQueue(&record);
    signalInput();
}

// The drag's place in the view's top-down coordinates, with the modifiers of the last mouse state.
void kjTolvanOSXApplication::recordDragEventnumberOfFileswherewindowIndexview(Word action, Word numberOfFiles, double x,
                                                                             double y, Word windowIndex,
                                                                             kjTolvanOSXCGView *) {
    kjInputEvent record{EventTypeDragDropFiles, ioMSecs(),
                        {action, Word(std::nearbyint(x)), Word(std::nearbyint(y)), buttonState >> 3, numberOfFiles,
                         windowIndex}};
    pushEventToQueue(&record);
    signalInput();
}

void kjTolvanOSXApplication::recordWindowEventwindow(Word action, kjHostWindow *window) {
    kjInputEvent record{EventTypeWindow, ioMSecs(), {action, 0, 0, 0, 0, windowIndexFromHandle(window)}};
    pushEventToQueue(&record);
    signalInput();
}

// Answers null when there is no application or when it is not of the OSX class. The handlers below
// then drop the input.
static kjTolvanOSXApplication *osxApplication() {
    return dynamic_cast<kjTolvanOSXApplication *>(kjCurrentApplication());
}

// Answering false leaves the window open: the request becomes a record, and acting on it is up to
// whoever reads the queue.
bool kjTolvanOSXScreenAndWindow::windowShouldClose(kjHostWindow *window) {
    if (kjTolvanOSXApplication *app = osxApplication()) app->recordWindowEventwindow(WindowEventClose, window);
    return false;
}

// ---- The view's handlers ------------------------------------------------------------------

void kjTolvanOSXCGView::mouseEvent(const kjHostEvent &event) {
    if (kjTolvanOSXApplication *app = osxApplication()) app->recordMouseEvent(event, this);
}

void kjTolvanOSXCGView::scrollWheel(const kjHostEvent &event) {
    if (kjTolvanOSXApplication *app = osxApplication()) app->recordWheelEvent(event, this);
}

// The input system's part: an editing key becomes its command, any other key its text.
void kjTolvanOSXCGView::keyDown(const kjHostEvent &event) {
    // The mutex must be recursive, because doCommandBySelector locks it again on this same thread.
    std::lock_guard<std::recursive_mutex> guard(strokeLock);
    // Details and function flag are set before the dispatch, since doCommandBySelector and
    // recordCharEvent read them, and cleared after it, so that later text is not credited to this
    // key.
    lastSeenKeyBoardStrokeDetails = keyBoardStrokeDetails{event.keyCode, event.modifierFlags};
    strokeIsFunctionKey = (event.modifierFlags & kjFunctionKeyMask) != 0;
    // The selector takes precedence: a key that has one does not send its characters too, even if
    // the selector is not in commandKeys.
    if (event.selector) doCommandBySelector(event.selector);
    else if (!event.characters.empty()) insertText(event.characters);
    lastSeenKeyBoardStrokeDetails.reset();
    strokeIsFunctionKey = false;
}

void kjTolvanOSXCGView::keyUp(const kjHostEvent &event) {
    if (kjTolvanOSXApplication *app = osxApplication()) app->recordKeyUpEvent(event, this);
}

void kjTolvanOSXCGView::flagsChanged(const kjHostEvent &event) {
    // Queues no record. The flags are kept for doCommandBySelector, which takes its modifiers and
    // the function flag from them.
    lastSeenKeyBoardModifierDetails = keyBoardStrokeDetails{event.keyCode, event.modifierFlags};
}

void kjTolvanOSXCGView::insertText(const std::u16string &text) {
    if (kjTolvanOSXApplication *app = osxApplication()) app->recordCharEvent(text, this);
}

namespace {
// The first pair is the ordinary character and key code, the second pair the one used when the
// function flag is set. For insertNewline: that means 13 with key 36, or 3 with key 76.
struct CommandKey {
    const char *selector;
    Word character, keyCode, functionCharacter, functionKeyCode;
};

// Commands that differ by word or selection share the codes of the plain key, so the reader tells
// them apart by the modifiers. For scrollPageUp: the function flag decides between up arrow (30,
// 126) and page up (11, 116).
const CommandKey commandKeys[] = {
    {"deleteBackward:", 8, 51, 8, 51},
    {"deleteWordBackward:", 8, 51, 8, 51},
    {"deleteBackwardByDecomposingPreviousCharacter:", 8, 51, 8, 51},
    {"deleteForward:", 127, 51, 127, 51},
    {"deleteWordForward:", 127, 51, 127, 51},
    {"insertNewline:", 13, 36, 3, 76},
    {"insertLineBreak:", 13, 36, 13, 36},
    {"insertNewlineIgnoringFieldEditor:", 13, 36, 13, 36},
    {"insertTab:", 9, 48, 9, 48},
    {"insertBacktab:", 9, 48, 9, 48},
    {"insertTabIgnoringFieldEditor:", 9, 48, 9, 48},
    {"moveLeft:", 28, 123, 28, 123},
    {"moveLeftAndModifySelection:", 28, 123, 28, 123},
    {"moveWordLeft:", 28, 123, 28, 123},
    {"moveWordLeftAndModifySelection:", 28, 123, 28, 123},
    {"moveRight:", 29, 124, 29, 124},
    {"moveRightAndModifySelection:", 29, 124, 29, 124},
    {"moveWordRight:", 29, 124, 29, 124},
    {"moveWordRightAndModifySelection:", 29, 124, 29, 124},
    {"moveUp:", 30, 126, 30, 126},
    {"moveBackward:", 30, 126, 30, 126},
    {"moveUpAndModifySelection:", 30, 126, 30, 126},
    {"moveParagraphBackwardAndModifySelection:", 30, 126, 30, 126},
    {"moveDown:", 31, 125, 31, 125},
    {"moveForward:", 31, 125, 31, 125},
    {"moveDownAndModifySelection:", 31, 125, 31, 125},
    {"moveParagraphForwardAndModifySelection:", 31, 125, 31, 125},
    {"pageUp:", 11, 116, 11, 116},
    {"pageUpAndModifySelection:", 11, 116, 11, 116},
    {"pageDown:", 12, 121, 12, 121},
    {"pageDownAndModifySelection:", 12, 121, 12, 121},
    {"scrollPageUp:", 30, 126, 11, 116},
    {"scrollPageDown:", 31, 125, 12, 121},
    {"moveToBeginningOfDocument:", 1, 115, 1, 115},
    {"scrollToBeginningOfDocument:", 1, 115, 1, 115},
    {"moveToBeginningOfDocumentAndModifySelection:", 1, 115, 1, 115},
    {"moveToEndOfDocument:", 4, 119, 4, 119},
    {"scrollToEndOfDocument:", 4, 119, 4, 119},
    {"moveToEndOfDocumentAndModifySelection:", 4, 119, 4, 119},
    {"moveToLeftEndOfLine:", 28, 123, 1, 115},
    {"moveToLeftEndOfLineAndModifySelection:", 28, 123, 1, 115},
    {"moveToRightEndOfLine:", 29, 124, 4, 119},
    {"moveToRightEndOfLineAndModifySelection:", 29, 124, 4, 119},
    {"cancelOperation:", 27, 53, 27, 53},
    {"cancel:", 27, 53, 27, 53},
    {"complete:", 27, 53, 27, 53},
    {"delete:", 27, 71, 27, 71},
};
}  // namespace

// The records' modifiers come from the last modifier change. The function flag is that change's,
// or the key event's own (the window layer marks the keypad and function keys with it).
void kjTolvanOSXCGView::doCommandBySelector(const char *selector) {
    const CommandKey *command = nullptr;
    for (const CommandKey &c : commandKeys)
        if (std::strcmp(c.selector, selector) == 0) command = &c;
    // A selector outside the table queues nothing.
    if (!command) return;
    uint32_t lastFlags = lastSeenKeyBoardModifierDetails ? lastSeenKeyBoardModifierDetails->modifierFlags : 0;
    bool function = (lastFlags & kjFunctionKeyMask) || strokeIsFunctionKey;
    Word character = function ? command->functionCharacter : command->character;
    Word keyCode = function ? command->functionKeyCode : command->keyCode;
    std::lock_guard<std::recursive_mutex> guard(strokeLock);
    // Replaces the details set by keyDown, so that the records carry the table's key code instead
    // of the one the host reported.
    lastSeenKeyBoardStrokeDetails = keyBoardStrokeDetails{uint16_t(keyCode), lastFlags};
    insertText(std::u16string(1, char16_t(character)));
    lastSeenKeyBoardStrokeDetails.reset();
}

// Looks at the first unit alone and drops the rest. The 0xF7xx units are AppKit's function-key
// characters, and the arrows, home and end become the same codes that commandKeys uses.
std::u16string kjTolvanOSXCGView::dealWithOpenStepChars(const std::u16string &characters) {
    char16_t unit = characters.empty() ? 0 : characters[0];
    // This range is F1 to F35. They have no character, so a NUL is sent and the key code in the
    // stroke details identifies the key.
    if (unit >= 0xF704 && unit <= 0xF726) return std::u16string(1, u'\0');
    switch (unit) {
    case 0x7F: return u"\x08";
    case 0xF700: return u"\x1E";
    case 0xF701: return u"\x1F";
    case 0xF702: return u"\x1C";
    case 0xF703: return u"\x1D";
    // The one result of two units, so recordCharEvent queues two pairs of records for it.
    case 0xF727: return u"?\u20DD";
    case 0xF728: return u"\u2326";
    case 0xF729: return u"\x01";
    case 0xF72B: return u"\x04";
    case 0xF72C: return u"\u21DE";
    case 0xF72D: return u"\u21DF";
    case 0xF739: return u"\u2327";
    default: return std::u16string(1, unit);
    }
}

// A command key never reaches the input system: its characters become records here, and a key
// up follows at once (the real key up later gives a second one).
void kjTolvanOSXCGView::fakeKeyDownUp(const kjHostEvent &event) {
    {
        // The inner block releases the lock and clears the details before keyUp runs, which needs
        // neither.
        std::lock_guard<std::recursive_mutex> guard(strokeLock);
        lastSeenKeyBoardStrokeDetails = keyBoardStrokeDetails{event.keyCode, event.modifierFlags};
        if (!event.characters.empty()) insertText(dealWithOpenStepChars(event.characters));
        lastSeenKeyBoardStrokeDetails.reset();
    }
    keyUp(event);
}

// ---- Dispatch and the event poll ----------------------------------------------------------

void TolvanOSXApplicationSendEvent(kjHostWindow *window, const kjHostEvent &event) {
    kjTolvanOSXScreenAndWindow *delegate = kjDelegateOfHostWindow(window);
    kjTolvanOSXCGView *view = delegate ? delegate->getMainView() : nullptr;
    // Without a delegate or its main view the event is dropped, whatever its type.
    if (!view) return;
    switch (event.type) {
    case kjKeyDown:
        // Command keys skip keyDown, so their selector is not consulted and their characters go
        // through dealWithOpenStepChars instead.
        if (event.modifierFlags & kjCommandKeyMask) view->fakeKeyDownUp(event);
        else view->keyDown(event);
        break;
    case kjKeyUp: view->keyUp(event); break;
    case kjFlagsChanged: view->flagsChanged(event); break;
    case kjScrollWheel: view->scrollWheel(event); break;
    case kjLeftMouseDown: case kjLeftMouseUp: case kjRightMouseDown: case kjRightMouseUp: case kjMouseMoved:
    case kjLeftMouseDragged: case kjRightMouseDragged: case kjOtherMouseDown: case kjOtherMouseUp:
    case kjOtherMouseDragged:
        view->mouseEvent(event);
        break;
    case kjWindowExposed: {
        // The window reports the area top-down; a view that is not flipped counts from the bottom.
        float y = view->isFlipped() ? float(event.y) : float(view->boundsHeight() - event.y - event.height);
        // In an unflipped view 600 high, an exposed area at y 100 with height 50 is drawn at 600 -
        // 100 - 50 = 450.
        view->drawRect({float(event.x), y, float(event.width), float(event.height)});
        break;
    }
    // The answer is not used. The handler has already queued the close record.
    case kjWindowShouldClose: delegate->windowShouldClose(window); break;
    case kjDraggingEntered: window->answerDrag(view->draggingEntered(event)); break;
    case kjDraggingUpdated: window->answerDrag(view->draggingUpdated(event)); break;
    case kjDraggingExited: view->draggingExited(event); break;
    case kjPerformDragOperation: window->answerDrag(view->performDragOperation(event) ? 4 : 0); break;
    default: break;
    }
}

// The base application has no window input to dispatch, so ioProcessEvents works with it but these
// two steps do nothing.
void kjTolvanMainApplication::pumpRunLoop() {}
void kjTolvanMainApplication::pumpRunLoopEventSendAndSignal(bool) {}

// A pass of the run loop: the flush timer fires when it is due, then the input is dispatched.
void kjTolvanOSXApplication::pumpRunLoop() {
    if (kjTolvanScreenAndWindow *delegate = getMainWindowDelegate()) {
        double now = kjFlushClockSeconds();
        if (delegate->blip && now >= delegate->blipNextFire) {
            delegate->ioForceDisplayUpdateFlush();
            // The next time counts from now and not from the time that was due, so a late pass
            // flushes once instead of catching up on missed turns.
            delegate->blipNextFire = now + delegate->tolvanUIFlushPrimaryDeferNMilliseconds;
        }
    }
    pumpRunLoopEventSendAndSignal(false);
}

// Takes events until the window has none left. With signalEach the semaphore is signalled after
// every event, even one that queued no record, such as a modifier change, and in addition to the
// builders' own signals.
void kjTolvanOSXApplication::pumpRunLoopEventSendAndSignal(bool signalEach) {
    kjHostWindow *window = kjMainHostWindow();
    if (!window) return;
    kjHostEvent event;
    while (window->nextEvent(event)) {
        TolvanOSXApplicationSendEvent(window, event);
        if (signalEach) signalInput();
    }
}

Word ioProcessEvents() {
    aioPoll(0);
    kjTolvanScreenAndWindow *delegate = getMainWindowDelegate();
    // A forced update is carried out before the input is dispatched, so it does not wait for a
    // long run of events.
    if (delegate && delegate->forceUpdateFlush) delegate->ioForceDisplayUpdate();
    if (kjTolvanMainApplication *app = kjCurrentApplication()) {
        // Called from within a primitive, this makes a full run-loop pass with the flush timer.
        // With index 0 it skips the timer and just dispatches input, signalling for each event.
        if (methodPrimitiveIndex() != 0) app->pumpRunLoop();
        else app->pumpRunLoopEventSendAndSignal(true);
    }
    // Tested last, so a quit requested while the input was being dispatched takes effect in this
    // same poll.
    if (gQuitNowRightNow) ioExit();
    return 0;
}

Word ioGetNextEvent(kjInputEvent *buffer) {
    kjTolvanMainApplication *app = kjCurrentApplication();
    return app ? app->ioGetNextEvent(buffer) : 0;
}

Word ioSetInputSemaphore(Word index) {
    // Kept on the application object, so an index given before there is one is not remembered.
    if (kjTolvanMainApplication *app = kjCurrentApplication()) app->inputSemaphoreIndex = int(index);
    return 0;
}

// The old polling entries: all input travels as event records.
Word ioGetButtonState() { return 0; }
Word ioGetKeystroke() { return -1; }
Word ioPeekKeystroke() { return 0; }
Word ioMousePoint() { return 0; }
