// The property-list reader and the settings it feeds: the shipped Info.plist, defaults,
// conversions and malformed documents.
#include <gtest/gtest.h>
#include <cstring>
#include "hostapplication.h"
#include "bundle.h"
#include "platform/mac/infoplist.h"
#include "platform/mac/propertylist.h"

namespace {

// ASSERT_TRUE needs a function returning void, so a refused document is only recorded as a failure
// here, and the caller still gets the value as the parser left it.
kjPropertyListValue parse(const std::string &text) {
    kjPropertyListValue v;
    std::string message;
    EXPECT_TRUE(kjParsePropertyList(text, v, message)) << message << "\n" << text;
    return v;
}

// The body becomes the entries of the top-level dictionary, so it must be key and value pairs; an
// empty body gives a valid document in which every key is missing.
std::string plist(const std::string &body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body + "</dict>\n</plist>\n";
}

// Besides filling the returned object, the parse sets globals such as imageName and
// gTolvanUseFileMappedMMAP, so each call replaces what an earlier one left there.
kjTolvanOSXInfoPlistInterface settingsFrom(const std::string &body) {
    kjTolvanOSXInfoPlistInterface s;
    s.parseInfoPlistDictionary(parse(plist(body)));
    return s;
}

TEST(PropertyList, ValuesOfEveryKind) {
    kjPropertyListValue v = parse(plist(
        "<key>s</key><string>a &amp; b &lt;c&gt; &#233; &#x41;</string>\n"
        "<key>empty</key><string/>\n"
        "<key>i</key><integer>-42</integer>\n"
        "<key>r</key><real>2.5</real>\n"
        "<!-- a comment between entries -->\n"
        "<key>t</key><true/><key>f</key><false/>\n"
        "<key>a</key><array><string>x</string><dict><key>n</key><integer>7</integer></dict><array/></array>\n"
        "<key>d</key><dict/>\n"));
    ASSERT_EQ(v.kind, kjPropertyListValue::Dictionary);
    // Character references come out as UTF-8: decimal 233 is U+00E9, the two bytes C3 A9, and
    // hexadecimal 41 is a plain A.
    EXPECT_EQ(v.objectForKey("s")->string, "a & b <c> \xC3\xA9 A");
    // A self-closed string is present with empty text, unlike a missing key, which answers
    // nullptr.
    EXPECT_EQ(v.objectForKey("empty")->string, "");
    EXPECT_EQ(v.objectForKey("i")->integer, -42);
    EXPECT_EQ(v.objectForKey("r")->real, 2.5);
    EXPECT_TRUE(v.objectForKey("t")->boolValue());
    EXPECT_FALSE(v.objectForKey("f")->boolValue());
    const kjPropertyListValue *a = v.objectForKey("a");
    // Stops the test before array[1] would be read from a shorter array. The empty array nested at
    // the end counts as the third element.
    ASSERT_EQ(a->array.size(), 3u);
    EXPECT_EQ(a->array[1].objectForKey("n")->integer, 7);
    EXPECT_EQ(v.objectForKey("d")->kind, kjPropertyListValue::Dictionary);
    EXPECT_EQ(v.objectForKey("missing"), nullptr);
}

TEST(PropertyList, MalformedDocumentsAreRefusedWithTheLine) {
    struct Case {
        const char *text;
        const char *expected;  // part of the message
    } cases[] = {
        {"", "expected a tag"},
        {"<plist><dict><key>a</key></dict></plist>", "unexpected </dict>"},
        {"<plist><dict><key>a</key><integer>12x</integer></dict></plist>", "bad <integer>"},
        {"<plist><dict><key>a</key><string>unterminated</dict></plist>", "missing </string>"},
        {"<plist><dict><integer>1</integer></dict></plist>", "expected <key>"},
        {"<plist><dict><key>a</key><string>&bogus;</string></dict></plist>", "unknown entity"},
        {"<plist><dict/></plist>trailing", "text after the end"},
        {"<plist>\n<dict>\n<key>a</key>\n<widget/>\n</dict></plist>", "line 4"},
    };
    for (const Case &c : cases) {
        kjPropertyListValue v;
        std::string message;
        EXPECT_FALSE(kjParsePropertyList(c.text, v, message)) << c.text;
        EXPECT_NE(message.find(c.expected), std::string::npos) << c.text << " gave: " << message;
    }
}

TEST(PropertyList, ConversionsBetweenKinds) {
    kjPropertyListValue v = parse(plist("<key>yes</key><string>YES</string><key>n</key><string>50</string>"
                                        "<key>t</key><true/><key>r</key><real>3.75</real>"));
    EXPECT_TRUE(v.objectForKey("yes")->boolValue());
    EXPECT_EQ(v.objectForKey("n")->integerValue(), 50);
    EXPECT_EQ(v.objectForKey("t")->integerValue(), 1);
    // A real is cut toward zero, not rounded: 3.75 gives 3.
    EXPECT_EQ(v.objectForKey("r")->integerValue(), 3);
}

// Every setting read from the shipped file equals the default taken when the key is missing.
TEST(Settings, ShippedInfoPlistHoldsEveryDefault) {
    kjPropertyListValue file;
    std::string message;
    ASSERT_TRUE(kjReadPropertyListFile(TOLVAN_SOURCE_DIR "/platform/mac/Info.plist", file, message)) << message;
    const char *keys[] = {"TolvanNumStackPages", "TolvanEdenBytes", "TolvanDebug", "TolvanQuitOnQuitAppleEvent",
                          "TolvanUseFileMappedMMAP", "TolvanMaxHeapSize", "TolvanUIFlushPrimaryDeferNMilliseconds",
                          "TolvanUIFadeForFullScreenInSeconds", "TolvanUnTrustedDirectory", "TolvanTrustedDirectory",
                          "TolvanPluginsBuiltInOrLocalOnly", "TolvanExplicitWindowOpenNeeded", "TolvanImageName",
                          "TolvanAllowNativeCodeCalls"};
    // Presence is checked separately because a key missing from the shipped file would take its
    // default, and the comparisons below would then pass without testing the file.
    for (const char *key : keys) EXPECT_NE(file.objectForKey(key), nullptr) << key;
    int mouseKeys = 0;
    for (auto &entry : file.dictionary)
        if (entry.first.find("Mouse") != std::string::npos) mouseKeys++;
    // Two tables, plain and browser, each with 4 modifier rows of 3 buttons: 2 * 4 * 3 = 24 keys.
    EXPECT_EQ(mouseKeys, 24);

    kjTolvanOSXInfoPlistInterface shipped, defaults;
    shipped.parseInfoPlistDictionary(file);
    // imageName is a global that the next parse sets again, so the shipped value is copied out
    // first; reading it later would compare the default with itself.
    std::string shippedImageName = imageName;
    defaults.parseInfoPlistDictionary(parse(plist("")));
    EXPECT_EQ(shippedImageName, std::string(imageName));
    EXPECT_EQ(shipped.TolvanMaxHeapSize, defaults.TolvanMaxHeapSize);
    // Comparing the two objects would not notice both changing together, so the value itself is
    // pinned too: 0x20000000 is 536870912 bytes, or 512 MiB.
    EXPECT_EQ(shipped.TolvanMaxHeapSize, 0x20000000u);
    EXPECT_EQ(shipped.TolvanDebug, defaults.TolvanDebug);
    EXPECT_EQ(shipped.TolvanNumStackPages, defaults.TolvanNumStackPages);
    EXPECT_EQ(shipped.TolvanEdenBytes, defaults.TolvanEdenBytes);
    EXPECT_EQ(shipped.TolvanQuitOnQuitAppleEvent, defaults.TolvanQuitOnQuitAppleEvent);
    EXPECT_EQ(shipped.TolvanUseFileMappedMMAP, defaults.TolvanUseFileMappedMMAP);
    EXPECT_EQ(shipped.TolvanPluginsBuiltInOrLocalOnly, true);
    EXPECT_EQ(defaults.TolvanPluginsBuiltInOrLocalOnly, true);
    EXPECT_EQ(shipped.TolvanExplicitWindowOpenNeeded, defaults.TolvanExplicitWindowOpenNeeded);
    EXPECT_FALSE(shipped.TolvanAllowNativeCodeCalls);
    EXPECT_FALSE(defaults.TolvanAllowNativeCodeCalls);
    // The field holds seconds although its name speaks of milliseconds: 0.020 is 20 ms.
    EXPECT_DOUBLE_EQ(shipped.TolvanUIFlushPrimaryDeferNMilliseconds, 0.020);
    EXPECT_DOUBLE_EQ(defaults.TolvanUIFlushPrimaryDeferNMilliseconds, 0.020);
    EXPECT_FLOAT_EQ(shipped.TolvanUIFadeForFullScreenInSeconds, 1.5f);
    EXPECT_FLOAT_EQ(defaults.TolvanUIFadeForFullScreenInSeconds, 1.5f);
    EXPECT_EQ(shipped.TolvanTrustedDirectory, defaults.TolvanTrustedDirectory);
    EXPECT_EQ(shipped.TolvanUnTrustedDirectory, defaults.TolvanUnTrustedDirectory);
    EXPECT_FALSE(shipped.hasTolvanResourceDirectory);
    // sizeof gives the whole table only while the member is an array; if it became a pointer, just
    // the first few bytes would be compared.
    EXPECT_EQ(0, std::memcmp(shipped.TolvanMouseMappings, defaults.TolvanMouseMappings, sizeof defaults.TolvanMouseMappings));
    EXPECT_EQ(0, std::memcmp(shipped.TolvanBrowserMouseMappings, defaults.TolvanBrowserMouseMappings,
                             sizeof defaults.TolvanBrowserMouseMappings));
    EXPECT_EQ(std::string(imageName), "Tolvan.image");
}

TEST(Settings, ValuesAndTheirConversions) {
    kjTolvanOSXInfoPlistInterface s = settingsFrom(
        "<key>TolvanUIFlushPrimaryDeferNMilliseconds</key><integer>50</integer>"
        "<key>TolvanTrustedDirectory</key><string>Trusted</string>"
        "<key>TolvanUnTrustedDirectory</key><string>/tmp/untrusted</string>"
        "<key>TolvanMaxHeapSize</key><integer>268435456</integer>"
        "<key>TolvanUseFileMappedMMAP</key><true/>"
        "<key>TolvanImageName</key><string>Other.image</string>"
        "<key>TolvanResourceDirectory</key><string>res</string>"
        "<key>TolvanMouseCmdButton1</key><integer>2</integer>"
        "<key>TolvanMouseNoneButton2</key><integer>9</integer>");
    // The integer in the list counts milliseconds and is divided by 1000: 50 becomes 0.05.
    EXPECT_DOUBLE_EQ(s.TolvanUIFlushPrimaryDeferNMilliseconds, 0.05);
    // A relative directory is placed under the bundle's resource path, while an absolute one keeps
    // its place; both gain a closing slash.
    EXPECT_EQ(std::string(gTolvanTrustedDirectoryName), kjBundleResourcePath() + "/Trusted/");
    EXPECT_EQ(std::string(gTolvanUntrustedDirectoryName), "/tmp/untrusted/");
    EXPECT_EQ(s.TolvanMaxHeapSize, 268435456u);
    EXPECT_EQ(gTolvanUseFileMappedMMAP, 1);
    EXPECT_EQ(std::string(imageName), "Other.image");
    EXPECT_TRUE(s.hasTolvanResourceDirectory);
    // The arguments are row and button: Cmd is row 1 and None is row 0. The default at (1, 1) is
    // 3, so answering 2 proves the key was read.
    EXPECT_EQ(s.getTolvanMouseMappingsAtby(1, 1), 2);
    EXPECT_EQ(s.getTolvanMouseMappingsAtby(0, 2), 3) << "a VM button outside 1 to 3 takes the default";
    EXPECT_EQ(s.getTolvanBrowserMouseMappingsAtby(1, 1), 3) << "the browser table has keys of its own";
    settingsFrom("");  // leaves the globals at their defaults for the other tests
    EXPECT_EQ(gTolvanUseFileMappedMMAP, 0);
}

TEST(Settings, DefaultMouseMappings) {
    kjTolvanOSXInfoPlistInterface s = settingsFrom("");
    // Rows are modifiers and columns are buttons 1 to 3, hence the button - 1 below. Only the
    // first button's mapping varies with the row.
    const int expected[4][3] = {{1, 3, 2}, {3, 3, 2}, {2, 3, 2}, {1, 3, 2}};
    for (int row = 0; row < 4; row++)
        for (int button = 1; button <= 3; button++) {
            EXPECT_EQ(s.getTolvanMouseMappingsAtby(row, button), expected[row][button - 1]) << row << "," << button;
            EXPECT_EQ(s.getTolvanBrowserMouseMappingsAtby(row, button), expected[row][button - 1]);
        }
}

// A ".." is resolved only in an absolute path: /a/b/../c becomes /a/c, but a/../b stays as it is.
// A trailing slash is dropped except for the root itself.
TEST(Paths, Standardising) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"/a//b/./c/", "/a/b/c"}, {"/a/b/../c", "/a/c"}, {"a/../b", "a/../b"},
        {"./x.image", "x.image"}, {"/", "/"},         {"Tolvan.image", "Tolvan.image"},
    };
    for (const Case &c : cases) EXPECT_EQ(kjStandardizePath(c.in), c.out) << c.in;
    // Fixes the home folder so that the expected paths do not depend on who runs the test. The
    // change is not undone and lasts for the rest of the process.
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(kjStandardizePath("~/images/a.image"), "/home/someone/images/a.image");
    EXPECT_EQ(kjStandardizePath("~"), "/home/someone");
}

}  // namespace
