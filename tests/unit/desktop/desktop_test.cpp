// The desktop's host side in process, on the null window layer: the host-window registry, the
// display's accumulated rectangle and flush, full screen, and the event records that the view's
// handlers build from host events (modifiers, mouse mappings, wheel, keys, close), with the
// event queue's bound.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "displayservices.h"
#include "hostapplication.h"
#include "memory/imagefile.h"
#include "platform/mac/inputevents.h"
#include "platform/mac/queue.h"
#include "platform/mac/screenandwindow.h"
#include "platform/mac/tolvanappdelegate.h"
#include "platform/mac/tolvanapplication.h"
#include "windowregistry.h"


namespace {

// Drives the desktop's display and input code without a real screen. A test calls the io
// functions, or passes a host event to send, and then looks at the view, the window logic or the
// queued records. The view's handlers turn events into records, and records() takes them out of
// the queue. These objects point at each other and are also reached through globals: the delegate,
// the main window with its own delegate, and the registry. SetUp therefore links everything before
// a test body runs, and TearDown clears the globals around the deletions.
struct Desktop : ::testing::Test {
    TolvanOSXAppDelegate *delegate = nullptr;
    kjTolvanOSXApplication *app = nullptr;
    kjHostWindow *window = nullptr;
    kjTolvanOSXCGView *view = nullptr;
    kjTolvanOSXScreenAndWindow *windowLogic = nullptr;

    void SetUp() override {
        // Numbering has to start again for each test, since windowIndex is set to 1 by hand below
        // and must match the index that the first AddWindowBlock gives.
        resetWindowRegistry();
        delegate = new TolvanOSXAppDelegate();
        gDelegateApp = delegate;
        app = new kjTolvanOSXApplication();
        delegate->tolvanApplication = app;
        app->setVMPathFromApplicationDirectory();
        app->setupEventQueue();
        window = kjCreateNullWindow(1024, 768);
        kjSetMainHostWindow(window);
        view = new kjTolvanOSXCGView(window);
        windowLogic = new kjTolvanOSXScreenAndWindow();
        windowLogic->mainViewOnWindow = view;
        windowLogic->windowIndex = 1;
        view->windowLogic = windowLogic;
        kjSetDelegateOfMainHostWindow(windowLogic);
        AddWindowBlock()->handle = window;
        // The flag is kept outside the objects built here, so it is cleared by hand and not taken
        // over from the test before.
        setFullScreenFlag(0);
    }
    void TearDown() override {
        // The registry and the main window's globals let go of window and windowLogic before these
        // are deleted, so nothing global points at freed objects.
        resetWindowRegistry();
        kjSetDelegateOfMainHostWindow(nullptr);
        kjSetMainHostWindow(nullptr);
        delete windowLogic;
        delete window;
        gDelegateApp = nullptr;
        delete delegate;
    }

    // Every record waiting, as {type, words 2 to 7}.
    std::vector<std::vector<Word>> records() {
        std::vector<std::vector<Word>> all;
        while (true) {
            // Zeroed again each round, because type 0 after the call is the sign that the queue is
            // empty; a type left from the round before would keep the loop going.
            kjInputEvent e{};
            ioGetNextEvent(&e);
            if (e.type == 0) return all;
            std::vector<Word> r{e.type};
            // The field between the type and the words is left out, so expected records have seven
            // entries: the type at 0 and the words at 1 to 6.
            r.insert(r.end(), e.words, e.words + 6);
            all.push_back(r);
        }
    }
    static kjHostEvent key(int type, uint16_t keyCode, uint32_t flags, std::u16string characters,
                           const char *selector = nullptr) {
        kjHostEvent e;
        e.type = type;
        e.keyCode = keyCode;
        e.modifierFlags = flags;
        e.characters = characters;
        e.selector = selector;
        return e;
    }
    // The default position 3, 4 is what shows up as the second and third entries of the expected
    // mouse records.
    static kjHostEvent mouse(int type, int buttonNumber, uint32_t flags, double x = 3, double y = 4) {
        kjHostEvent e;
        e.type = type;
        e.buttonNumber = buttonNumber;
        e.modifierFlags = flags;
        e.x = x;
        e.y = y;
        return e;
    }
    void send(const kjHostEvent &e) { TolvanOSXApplicationSendEvent(window, e); }
};

using R = std::vector<std::vector<Word>>;

TEST_F(Desktop, RegistryNumbersWindowsOnceAndForgetsClosedOnes) {
    EXPECT_EQ(windowIndexFromHandle(window), 1);
    windowDescriptorBlock *second = AddWindowBlock();
    EXPECT_EQ(second->windowIndex, 2);
    EXPECT_EQ(windowBlockFromIndex(2), second);
    EXPECT_EQ(getCurrentIndexInUse(), 2);
    EXPECT_EQ(windowIndexFromHandle(reinterpret_cast<void *>(0x1234)), 0);
    EXPECT_EQ(windowHandleFromIndex(5), nullptr);
    // The second block has no handle yet, so there is nothing to close and the block must stay
    // registered.
    EXPECT_EQ(closeWindow(2), 0) << "a block without a window is not closed";
    EXPECT_EQ(windowBlockFromIndex(2), second);
    windowDescriptorBlock stranger{};
    EXPECT_EQ(RemoveWindowBlock(&stranger), 0);
    EXPECT_EQ(windowIndexFromBlock(&stranger), 0);
    EXPECT_EQ(ioPositionOfWindow(1), 0);
    EXPECT_EQ(closeWindow(1), 1);
    EXPECT_EQ(closeWindow(1), 0);
    EXPECT_EQ(ioPositionOfWindow(1), -1);
    // Window 1 is gone and block 2 is left. An index made from the number of blocks would be 2
    // again and would clash with the one still in use.
    EXPECT_EQ(AddWindowBlock()->windowIndex, 3) << "indices are never reused";
}

TEST_F(Desktop, ReportsAccumulateIntoOneBottomUpRectangle) {
    // The arguments after the depth are left, right, top and bottom. This report covers one pixel,
    // yet the rectangle grows to the whole 100 by 50 Form because nothing has been shown before.
    ioShowDisplay(0, 100, 50, 32, 1, 2, 1, 2);
    EXPECT_TRUE(windowLogic->blip) << "the first report starts the flush timer";
    EXPECT_FALSE(view->clippyIsEmpty);
    EXPECT_EQ(view->clippy.width, 100) << "the first report shows the whole Form";
    EXPECT_EQ(view->clippy.height, 50);
    EXPECT_TRUE(windowLogic->displayIsDirty);
    windowLogic->ioForceDisplayUpdate();
    EXPECT_TRUE(view->clippyIsEmpty);
    EXPECT_FALSE(windowLogic->displayIsDirty);
    EXPECT_TRUE(view->firstDrawCompleted);
    EXPECT_TRUE(window->isKeyWindow()) << "the first flush shows the window";

    ioShowDisplay(0, 100, 50, 32, 10, 20, 5, 15);
    EXPECT_EQ(view->clippy.x, 10);
    // The view counts from the bottom: height 50 less the reported bottom 15 gives y 35.
    EXPECT_EQ(view->clippy.y, 35);
    EXPECT_EQ(view->clippy.width, 10);
    EXPECT_EQ(view->clippy.height, 10);
    windowLogic->ioForceDisplayUpdate();
    // {0, 0, 10, 10} and {50, 20, 10, 10} bottom-up: rows 40-50 and 20-30 from the top.
    ioShowDisplay(0, 100, 50, 32, 0, 10, 40, 50);
    ioShowDisplay(0, 100, 50, 32, 50, 60, 20, 30);
    // The union runs from x 0 to 60 and, bottom-up, from y 0 to 30, the upper edge of the second
    // rectangle (20 + 10).
    EXPECT_EQ(view->clippy.x, 0);
    EXPECT_EQ(view->clippy.y, 0);
    EXPECT_EQ(view->clippy.width, 60);
    EXPECT_EQ(view->clippy.height, 30);
    windowLogic->ioForceDisplayUpdate();
    ioShowDisplay(0, 100, 50, 32, 120, 130, 0, 10);
    EXPECT_TRUE(view->clippyIsEmpty) << "a rectangle outside the Form changes nothing";
    // The block takes the width of the Form, 100, and not the 1024 of the host window.
    EXPECT_EQ(windowBlockFromIndex(1)->width, 100);
}

TEST_F(Desktop, FlushTimerMakesADirtyDisplayDue) {
    ioShowDisplay(0, 100, 50, 32, 0, 10, 0, 10);
    windowLogic->ioForceDisplayUpdate();
    windowLogic->ioForceDisplayUpdateFlush();
    EXPECT_FALSE(windowLogic->forceUpdateFlush) << "a clean display is never due";
    ioShowDisplay(0, 100, 50, 32, 0, 10, 0, 10);
    // Moves the last flush one second into the past, so that the test need not wait for the
    // interval to run out.
    windowLogic->lastFlushTime = kjFlushClockSeconds() - 1;
    windowLogic->ioForceDisplayUpdateFlush();
    EXPECT_TRUE(windowLogic->forceUpdateFlush);
}

TEST_F(Desktop, ScreenDepthsAndFullScreen) {
    // Width in the high half and height in the low half: 1024 is 0x400 and 768 is 0x300.
    EXPECT_EQ(UWord(ioScreenSize()), 0x04000300u);
    for (Word d : {2, 4, 8, 16, 32, -2, -4, -8, -16, -32}) EXPECT_EQ(ioHasDisplayDepth(d), 1) << d;
    for (Word d : {0, 1, -1, 3, 24, 64}) EXPECT_EQ(ioHasDisplayDepth(d), 0) << d;
    ioSetFullScreen(1);
    EXPECT_TRUE(view->fullScreenMode);
    // A second request for the same state must leave full screen on; it is not a toggle.
    ioSetFullScreen(1);
    EXPECT_TRUE(view->fullScreenMode);
    ioSetFullScreen(2);
    EXPECT_TRUE(view->fullScreenMode);
    EXPECT_EQ(getFullScreenFlag(), 2);
    ioSetFullScreen(0);
    EXPECT_FALSE(view->fullScreenMode);
    EXPECT_EQ(getFullScreenFlag(), 0);
}

TEST_F(Desktop, ModifierTranslation) {
    // Shift counts 1, control 2, option 4 and command 8, so command with control is 10 and all
    // four are 15. Caps lock adds nothing.
    EXPECT_EQ(translateCocoaModifiersToTolvanModifiers(kjCommandKeyMask | kjControlKeyMask), 10);
    EXPECT_EQ(translateCocoaModifiersToTolvanModifiers(kjAlphaShiftKeyMask), 0);
    EXPECT_EQ(translateCocoaModifiersToTolvanModifiers(kjShiftKeyMask | kjControlKeyMask | kjAlternateKeyMask |
                                                       kjCommandKeyMask | kjAlphaShiftKeyMask),
              15);
    EXPECT_EQ(macRomanByteOfUnit(u'\u00e9'), 0x8E);
    EXPECT_EQ(macRomanByteOfUnit(u'\u20ac'), 0xDB);
    EXPECT_EQ(macRomanByteOfUnit(u'\u0142'), 0) << "no MacRoman byte: a fixed 0, never an unset byte";
}

TEST_F(Desktop, MouseStateFollowsTheMappingRows) {
    send(mouse(kjLeftMouseDown, 0, 0));
    // Both 5.5 and 6.5 become 6. The record still shows button value 4, since the button state is
    // kept between events.
    send(mouse(kjMouseMoved, 0, 0, 5.5, 6.5));  // halves round to even
    send(mouse(kjLeftMouseUp, 0, 0));
    // Command: host button 1 is VM button 3; let go without it, the up is VM button 1's.
    send(mouse(kjLeftMouseDown, 0, kjCommandKeyMask));
    send(mouse(kjLeftMouseUp, 0, 0));
    send(mouse(kjOtherMouseDown, 3, 0));  // a fourth button
    // The entries are type, x, y, buttons, modifiers, 0 and window index. The plain left button
    // shows as 4, and with command as 1 with modifiers 8. The fourth button gives a record with no
    // button set.
    EXPECT_EQ(records(), (R{{1, 3, 4, 4, 0, 0, 1}, {1, 6, 6, 4, 0, 0, 1}, {1, 3, 4, 0, 0, 0, 1},
                            {1, 3, 4, 1, 8, 0, 1}, {1, 3, 4, 0, 0, 0, 1}, {1, 3, 4, 0, 0, 0, 1}}));
}

TEST_F(Desktop, WheelGivesAMouseRecordAndOneArrowPerAxis) {
    kjHostEvent e = mouse(kjScrollWheel, 0, 0);
    e.deltaX = 3;
    e.deltaY = -7;
    send(e);
    // The sizes 3 and 7 do not matter: each axis gives one key down, character and key up. Key 123
    // with character 28 is the left arrow, 125 with 31 the down arrow. They carry the control
    // modifier 2 although the event had none.
    EXPECT_EQ(records(), (R{{1, 3, 4, 0, 0, 0, 1},
                            {2, 123, 1, 2, 0, 0, 1}, {2, 28, 0, 2, 28, 0, 1}, {2, 123, 2, 2, 0, 0, 1},
                            {2, 125, 1, 2, 0, 0, 1}, {2, 31, 0, 2, 31, 0, 1}, {2, 125, 2, 2, 0, 0, 1}}));
}

TEST_F(Desktop, KeysBecomeDownCharacterAndUpRecords) {
    // Command-shift-a: the letter is upper-cased and a key up follows at once.
    send(key(kjKeyDown, 0, kjCommandKeyMask | kjShiftKeyMask, u"a"));
    // Three units of one key: the third gets its key up here, the first two from the release.
    send(key(kjKeyDown, 5, 0, u"abc"));
    send(key(kjKeyUp, 5, 0, u""));
    // Text from outside a key event: every unit gets its key up, with key code 0.
    view->insertText(u"xy");
    // In a key record the third entry is 1 for down, 0 for a character and 2 for up. The second
    // holds the key code for down and up, and the character otherwise. Key 5 gives three downs and
    // two ups.
    EXPECT_EQ(records(), (R{{2, 0, 1, 9, 0, 0, 1}, {2, 0x41, 0, 9, 0x41, 0, 1}, {2, 0, 2, 9, 0, 0, 1},
                            {2, 5, 1, 0, 0, 0, 1}, {2, 97, 0, 0, 97, 0, 1}, {2, 5, 1, 0, 0, 0, 1},
                            {2, 98, 0, 0, 98, 0, 1}, {2, 5, 1, 0, 0, 0, 1}, {2, 99, 0, 0, 99, 0, 1},
                            {2, 5, 2, 0, 0, 0, 1}, {2, 5, 2, 0, 0, 0, 1},
                            {2, 0, 1, 0, 0, 0, 1}, {2, 120, 0, 0, 120, 0, 1}, {2, 0, 2, 0, 0, 0, 1},
                            {2, 0, 1, 0, 0, 0, 1}, {2, 121, 0, 0, 121, 0, 1}, {2, 0, 2, 0, 0, 0, 1}}));
}

TEST_F(Desktop, EditingCommandsTakeTheLastModifierChange) {
    send(key(kjFlagsChanged, 56, kjShiftKeyMask, u""));
    // The event itself carries no modifiers; the 1 in the expected records comes from the shift
    // change before it.
    send(key(kjKeyDown, 36, 0, u"\r", "insertNewline:"));
    send(key(kjFlagsChanged, 63, kjFunctionKeyMask, u""));
    // With the function key held, the same Return becomes key 76 with character 3, the Enter key,
    // and not 36 with 13.
    send(key(kjKeyDown, 36, 0, u"\r", "insertNewline:"));
    // A command that is not known leaves no record at all.
    send(key(kjKeyDown, 36, 0, u"\r", "noSuchCommand:"));
    send(key(kjKeyDown, 0x73, kjCommandKeyMask, u"\uf72c"));  // command Page Up
    // The last character has no MacRoman byte, so its second entry is 0, while the Unicode entry
    // holds 0x21DE in place of the private unit U+F72C.
    EXPECT_EQ(records(), (R{{2, 36, 1, 1, 0, 0, 1}, {2, 13, 0, 1, 13, 0, 1},
                            {2, 76, 1, 0, 0, 0, 1}, {2, 3, 0, 0, 3, 0, 1},
                            {2, 0x73, 1, 8, 0, 0, 1}, {2, 0, 0, 8, 0x21DE, 0, 1}, {2, 0x73, 2, 8, 0, 0, 1}}));
}

TEST_F(Desktop, CloseRequestIsAWindowRecordAndTheWindowStays) {
    send(key(kjWindowShouldClose, 0, 0, u""));
    EXPECT_EQ(records(), (R{{5, 2, 0, 0, 0, 0, 1}}));
    EXPECT_EQ(windowHandleFromIndex(1), window);
}

// An image that never reads its events: past the limit the newest records are dropped.
TEST_F(Desktop, EventQueueIsBounded) {
    // Each record carries its own number, so the two ends of the drained list show which hundred
    // were dropped. Dropping the oldest would put 100 at the front.
    for (size_t i = 0; i < EventQueueLimit + 100; i++) {
        kjInputEvent e{EventTypeWindow, 0, {Word(i), 0, 0, 0, 0, 1}};
        app->pushEventToQueue(&e);
    }
    EXPECT_EQ(kjPendingInputEvents(), EventQueueLimit);
    R all = records();
    ASSERT_EQ(all.size(), EventQueueLimit);
    EXPECT_EQ(all.front()[1], 0);
    EXPECT_EQ(all.back()[1], Word(EventQueueLimit - 1));
}

}  // namespace
