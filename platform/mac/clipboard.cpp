// The clipboard: the items this process put there, served by the main window as the X CLIPBOARD
// selection while it owns it, and the text entry points of the clipboard primitive. Text crosses
// as UTF-8 (the UTF8_STRING target); text read is made precomposed (NFC) first.
#include "clipboard.h"
#include "hostapplication.h"
#include "x11/hostwindow.h"
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <cstdlib>
#include <cstring>

static std::vector<kjClipboardItem> ownItems;

const std::vector<kjClipboardItem> &kjOwnClipboardItems() { return ownItems; }

// The window that carries the selection, or null without a display.
static kjHostWindow *selectionWindow() {
    kjHostWindow *window = kjMainHostWindow();
    return window && window->isOnScreen() ? window : nullptr;
}

// Ours when there is no display, or while the window still owns the selection.
static bool clipboardIsOurs() {
    kjHostWindow *window = selectionWindow();
    return !window || window->ownsClipboard();
}

void kjClipboardReplace(std::vector<kjClipboardItem> items) {
    ownItems = std::move(items);
    if (kjHostWindow *window = selectionWindow()) window->takeClipboard();
}

std::vector<std::string> kjClipboardTargets() {
    std::vector<std::string> names;
    if (clipboardIsOurs()) {
        for (const kjClipboardItem &item : ownItems) names.push_back(item.target);
        return names;
    }
    selectionWindow()->clipboardTargets(names);
    return names;
}

bool kjClipboardRead(const std::string &target, std::string &data) {
    if (!clipboardIsOurs()) return selectionWindow()->readClipboard(target, data);
    for (const kjClipboardItem &item : ownItems)
        if (item.target == target) {
            data = item.data;
            return true;
        }
    return false;
}

// ---- Plain text ---------------------------------------------------------------------------

static const char TextTarget[] = "UTF8_STRING";

// The text cached by the last size query, or null, and its length (it may hold zero bytes).
static char *clipboard = nullptr;
static size_t clipboardLength = 0;

// The UTF-16 form of UTF-8 bytes; false for bytes that are not UTF-8.
static bool utf16FromUTF8(const std::string &bytes, std::u16string &text) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, bytes.data(), int32_t(bytes.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
    text.resize(size_t(length));
    status = U_ZERO_ERROR;
    u_strFromUTF8(reinterpret_cast<UChar *>(text.data()), length, nullptr, bytes.data(), int32_t(bytes.size()),
                  &status);
    return U_SUCCESS(status);
}

// The text in canonical composition, as UTF-8; false when it cannot be converted.
static bool precomposedUTF8(const std::u16string &text, std::string &out) {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2 *nfc = unorm2_getNFCInstance(&status);
    if (U_FAILURE(status)) return false;
    auto source = reinterpret_cast<const UChar *>(text.data());
    int32_t length = unorm2_normalize(nfc, source, int32_t(text.size()), nullptr, 0, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
    std::u16string composed(size_t(length), u'\0');
    status = U_ZERO_ERROR;
    unorm2_normalize(nfc, source, int32_t(text.size()), reinterpret_cast<UChar *>(composed.data()), length, &status);
    if (U_FAILURE(status)) return false;
    int32_t bytes = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &bytes, reinterpret_cast<const UChar *>(composed.data()), length, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
    out.resize(size_t(bytes));
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), bytes, nullptr, reinterpret_cast<const UChar *>(composed.data()), length, &status);
    return U_SUCCESS(status);
}

Word clipboardSize() {
    std::free(clipboard);
    clipboard = nullptr;
    clipboardLength = 0;
    std::string bytes, composed;
    std::u16string text;
    if (!kjClipboardRead(TextTarget, bytes) || !utf16FromUTF8(bytes, text) || !precomposedUTF8(text, composed))
        return 0;
    clipboard = static_cast<char *>(std::malloc(composed.size() + 1));
    if (!clipboard) return 0;
    std::memcpy(clipboard, composed.data(), composed.size());
    clipboard[composed.size()] = 0;
    clipboardLength = composed.size();
    return Word(composed.size());
}

Word clipboardReadIntoAt(Word count, UWord address, Word startIndex) {
    if (!clipboard || count <= 0) return 0;
    size_t n = size_t(count) < clipboardLength ? size_t(count) : clipboardLength;
    std::memcpy(reinterpret_cast<char *>(address) + startIndex, clipboard, n);
    return 0;
}

// Bytes that are not UTF-8 leave the clipboard empty.
Word clipboardWriteFromAt(Word count, UWord address, Word startIndex) {
    std::string bytes(reinterpret_cast<const char *>(address) + startIndex, size_t(count > 0 ? count : 0));
    std::u16string text;
    if (!utf16FromUTF8(bytes, text)) {
        kjClipboardReplace({});
        return 0;
    }
    kjClipboardReplace({{TextTarget, std::move(bytes)}});
    return 0;
}
