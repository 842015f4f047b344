// The VM application object's start-up steps in process: the command line, the environment,
// the image name, the heap size sources and the attributes.
#include <gtest/gtest.h>
#include <unistd.h>
#include <cstring>
#include <fstream>
#include "hostservices.h"
#include "memory/imagefile.h"
#include "jit/jitcompiler.h"
#include "interpreter/registers.h"
#include "bundle.h"
#include "platform/mac/tolvanappdelegate.h"
#include "platform/mac/tolvanapplication.h"

namespace {

// Drives the application object's start-up steps in process and checks their results through the
// app's getters and the VM's globals. Each test gets a fresh delegate and application, linked to
// each other and to gDelegateApp, and a private temporary directory for its files. A test normally
// calls start() first, since the image name, attributes and heap limit it checks are set there.
// The globals outlive a test, so SetUp resets the image name and failure code, and TearDown puts
// the heap limit back.
struct Startup : ::testing::Test {
    TolvanOSXAppDelegate *delegate = nullptr;
    kjTolvanOSXApplication *app = nullptr;
    std::string directory;
    UWord savedMax = gMaxHeapSize;

    void SetUp() override {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char pattern[] = "/tmp/tolvan-startup-XXXXXX";
        directory = mkdtemp(pattern);
        delegate = new TolvanOSXAppDelegate();
        gDelegateApp = delegate;
        app = new kjTolvanOSXApplication();
        delegate->tolvanApplication = app;
        app->setVMPathFromApplicationDirectory();
        std::strcpy(imageName, "Tolvan.image");
        primFailCode = 0;
    }
    void TearDown() override {
        // Cleared before the delete so that the global never points at a freed delegate.
        gDelegateApp = nullptr;
        delete delegate;
        gMaxHeapSize = savedMax;
        std::string command = "rm -rf '" + directory + "'";
        (void)!system(command.c_str());
    }
    std::string makeFile(const std::string &name) {
        std::string path = directory + "/" + name;
        // The temporary stream is destroyed at the end of this statement, so the text is flushed
        // and the file closed before the path is returned.
        std::ofstream(path) << "not really an image";
        return path;
    }
    // Runs the steps of start-up that read the command line, the environment and the settings.
    void start(std::vector<std::string> arguments, std::vector<std::string> environment = {}) {
        // The program name takes index 0, as in a real argv, so callers list only what follows it.
        arguments.insert(arguments.begin(), "tolvan");
        app->parseArgs(arguments);
        std::vector<char *> env;
        // These pointers lead into the by-value parameter's strings and are valid only until start
        // returns; the null added below ends the list as in a real environment block.
        for (std::string &e : environment) env.push_back(e.data());
        env.push_back(nullptr);
        app->parseEnv(env.data());
        app->doMemorySetup();
    }
    // Asks for the size, then has exactly that many bytes filled in. The '?' filler makes bytes
    // that were never written show up in a comparison. Failure is not reported here;
    // attributeFails tests for that.
    std::string attribute(int n) {
        primFailCode = 0;
        Word size = attributeSize(n);
        std::string s(size_t(size), '?');
        getAttributeIntoLength(n, s.data(), size);
        return s;
    }
    bool attributeFails(int n) {
        primFailCode = 0;
        attributeSize(n);
        bool failed = primFailCode != 0;
        // Clears the expected failure so that it does not leak into the primitive calls that
        // follow.
        primFailCode = 0;
        return failed;
    }
};

TEST_F(Startup, ImageArgumentsAndAttributes) {
    std::string image = makeFile("my.image");
    start({image, "a", "b"});
    EXPECT_EQ(attribute(1), image);
    EXPECT_EQ(attribute(2), "a");
    EXPECT_EQ(attribute(3), "b");
    EXPECT_TRUE(attributeFails(4));
    EXPECT_EQ(attribute(-1), image);
    // Negative numbers count along the command line after the program name: -1 is the image, -3 is
    // "b", and -4 is past the end. They match the positive ones here because no option precedes
    // the image.
    EXPECT_EQ(attribute(-3), "b");
    EXPECT_TRUE(attributeFails(-4));
    EXPECT_EQ(attribute(0), kjBundleExecutablePath());
    EXPECT_EQ(attribute(1001), "Mac OS");
    EXPECT_EQ(attribute(1003), "intel");
    EXPECT_EQ(attribute(1005), "Aqua");
    EXPECT_EQ(attribute(1201), "255");
    EXPECT_EQ(attribute(1202), "0");
    EXPECT_FALSE(attribute(1002).empty());
    // An empty string would pass this check too, which is why the line above rules it out first.
    EXPECT_EQ(attribute(1002).find_first_not_of("0123456789ABCDEF"), std::string::npos) << attribute(1002);
    EXPECT_NE(attribute(1004).find(" 1.0.0"), std::string::npos) << "the bundle version: " << attribute(1004);
    // The interpreter's own texts name this VM, its version, build date and options.
    EXPECT_EQ(attribute(1004).rfind("Tolvan Smalltalk VM 1.0 (", 0), 0u) << attribute(1004);
    EXPECT_EQ(attribute(1004).find("not built"), std::string::npos) << attribute(1004);
    // It names the interpreter and the JIT and says the mode of this run.
    bool savedExecution = jovExecutionEnabled;
    for (bool jit : {true, false}) {
        // The text has to follow the flag's current value, so it is fetched anew after each
        // change.
        jovExecutionEnabled = jit;
        std::string version = attribute(1004);
        EXPECT_NE(version.find("interpreter and IA-32 JIT"), std::string::npos) << version;
        EXPECT_NE(version.find(jit ? "JIT on: methods run as machine code" : "JIT off: methods run interpreted"), std::string::npos) << version;
    }
    jovExecutionEnabled = savedExecution;
    std::string build = attribute(1007);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(build.rfind("Tolvan Smalltalk interpreter 1.0 built ", 0), 0u) << build;
    EXPECT_NE(build.find("dispatch"), std::string::npos) << build;
}

TEST_F(Startup, ArgumentListShapes) {
    std::string image = makeFile("x.image");
    // forTheImage is the expected argsArguments. Options before the image are consumed, "-memory"
    // together with its value, while the same word after the image is passed on untouched. Each
    // "--" is dropped, so image -- x -- y becomes image, x, y.
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> forTheImage;
        bool imageNamed;
    } cases[] = {
        {{image, "--", "x", "--", "y"}, {image, "x", "y"}, true},
        {{"-headless", image}, {image}, true},
        {{"-psn_0_12345", image, "-memory", "z"}, {image, "-memory", "z"}, true},
        {{"-memory", "64m", "--", "p", "q"}, {"p", "q"}, false},
        {{directory + "/missing.image", "other"}, {directory + "/missing.image", "other"}, false},
        {{directory}, {directory}, false},  // a directory is no image
    };
    for (Case &c : cases) {
        // A new application per case keeps one case's parsed arguments out of the next.
        delete delegate->tolvanApplication;
        app = new kjTolvanOSXApplication();
        delegate->tolvanApplication = app;
        std::strcpy(imageName, "Tolvan.image");
        start(c.arguments);
        EXPECT_EQ(app->argsArguments, c.forTheImage) << c.arguments[0];
        EXPECT_EQ(!app->ImageNameIsEmpty(), c.imageNamed) << c.arguments[0];
    }
    // Only the second case passes -headless; the flag is global and the later cases leave it set.
    EXPECT_EQ(gTolvanHeadless, 1);
}

// The image named on the command line is the one read and the one a snapshot writes.
TEST_F(Startup, CommandLineImageWinsOverTheEnvironment) {
    std::string image = makeFile("cmd.image");
    std::string other = makeFile("env.image");
    // The image is named relative to this directory, yet the absolute path is expected back.
    ASSERT_EQ(chdir(directory.c_str()), 0);
    start({"cmd.image"}, {"TOLVAN_IMAGE=" + other});
    EXPECT_EQ(app->getImageName(), image);
    EXPECT_EQ(std::string(imageName), image) << "the snapshot would write another file";
    // Leaves the directory before TearDown removes it, so later tests do not run in a deleted
    // working directory.
    ASSERT_EQ(chdir("/"), 0);
}

TEST_F(Startup, EnvironmentImageIsFoundAndKeptAbsolute) {
    std::string image = makeFile("env.image");
    start({}, {"TOLVAN_IMAGE=" + image});
    // At this point the environment's name is only in the global buffer; the application's own
    // name stays empty until the search below adopts it.
    EXPECT_TRUE(app->ImageNameIsEmpty());
    EXPECT_EQ(std::string(imageName), image);
    app->findImageViaBundleOrPreferences();
    EXPECT_EQ(app->getImageName(), image);
    EXPECT_EQ(std::string(imageName), image);
}

TEST_F(Startup, HeapSizeSourcesInOrder) {
    // The command line beats the environment, which beats the default of 0x20000000 (512 MB). The
    // suffixes are binary: 65536k is 65536 * 1024 bytes, the same as 64m or 64 << 20.
    struct Case {
        std::vector<std::string> arguments, environment;
        UWord expected;
    } cases[] = {
        {{}, {}, 0x20000000},
        {{"-memory", "64m"}, {}, 64u << 20},
        {{}, {"TOLVAN_MEMORY=32m"}, 32u << 20},
        {{"-memory", "64m"}, {"TOLVAN_MEMORY=32m"}, 64u << 20},
        {{"-memory", "65536k"}, {"TOLVAN_MEMORY=junk"}, 64u << 20},  // an ignored source is not checked
    };
    for (Case &c : cases) {
        delete delegate->tolvanApplication;
        app = new kjTolvanOSXApplication();
        delegate->tolvanApplication = app;
        // A value no case expects, so a start that left the limit alone would be noticed.
        gMaxHeapSize = 12345;
        start(c.arguments, c.environment);
        EXPECT_EQ(gMaxHeapSize, c.expected) << testing::PrintToString(c.arguments) << testing::PrintToString(c.environment);
    }
}

TEST_F(Startup, ImageNameAndVMPathBuffers) {
    std::string image = makeFile("n.image");
    start({image});
    char buffer[4096];
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_EQ(imageNameSize(), Word(image.size()));
    // Asks for three bytes more than the name has: those three must become zero and the fourth
    // must keep its 'x'.
    imageNameGetLength(buffer, imageNameSize() + 3);
    EXPECT_EQ(std::string(buffer, image.size()), image);
    EXPECT_EQ(buffer[image.size()], 0) << "a shorter name is padded with zeros";
    EXPECT_EQ(buffer[image.size() + 2], 0);
    EXPECT_EQ(buffer[image.size() + 3], 'x');

    std::memset(buffer, 'x', sizeof buffer);
    Word size = vmPathSize();
    vmPathGetLength(buffer, size);
    EXPECT_EQ(std::string(buffer, size_t(size)), kjBundlePath() + "/");
    EXPECT_EQ(buffer[size], 'x') << "nothing is written past the size";

    std::string before = imageName;
    // Lengths 0 and 1024 are both refused and leave the name as it was.
    imageNamePutLength("abc", 0);
    std::string long1024(1024, 'a');
    imageNamePutLength(long1024.c_str(), 1024);
    EXPECT_EQ(std::string(imageName), before);
    // 5 + 1018 = 1023 characters, one below the refused length, and accepted in full.
    std::string path = "/tmp/" + std::string(1018, 'b');
    imageNamePutLength(path.c_str(), UWord(path.size()));
    EXPECT_EQ(std::string(imageName), path);
    EXPECT_EQ(app->getImageName(), path);
}

TEST_F(Startup, FilesOpenedBySystem) {
    std::string image = makeFile("first.image");
    std::string text = makeFile("notes.txt");
    delegate->applicationWillFinishLaunching();
    EXPECT_TRUE(delegate->applicationopenFile(image)) << "the launch file is taken";
    EXPECT_EQ(delegate->possibleImageNameAtLaunchTime, image);
    EXPECT_FALSE(delegate->checkForFileNameOnFirstParm);
    EXPECT_FALSE(delegate->applicationopenFile(text)) << "a later file that is no image is refused";
    EXPECT_TRUE(app->isImageFile(image));
    // The extension is matched without regard to case, but a fitting name is not enough: the
    // missing file below is refused.
    EXPECT_TRUE(app->isImageFile(makeFile("UPPER.IMAGE")));
    EXPECT_FALSE(app->isImageFile(text));
    EXPECT_FALSE(app->isImageFile(directory + "/missing.image"));
    // The launch file is the image the search takes, as it is.
    app->findImageViaBundleOrPreferences();
    EXPECT_EQ(app->getImageName(), image);
    EXPECT_EQ(std::string(imageName), image);
}

// Until the window exists, a snapshot records the window size the image was saved with.
TEST_F(Startup, ScreenSizeKeepsTheSavedWindowSize) {
    UWord saved = savedWindowSize;
    // Width is in the high 16 bits and height in the low 16, so 1024 x 768 is 0x04000300. A saved
    // size of zero falls back to 640 x 480.
    savedWindowSize = (1024u << 16) | 768u;
    EXPECT_EQ(UWord(ioScreenSize()), (1024u << 16) | 768u);
    savedWindowSize = 0;
    EXPECT_EQ(UWord(ioScreenSize()), (640u << 16) | 480u);
    savedWindowSize = saved;
}

TEST_F(Startup, FloatControlWord) {
    // Starts from a precision other than the expected one, so the check passes only if setupFloat
    // really changes the control word.
    asm volatile("fninit");  // 64-bit precision
    app->setupFloat();
    unsigned short controlWord = 0;
    asm volatile("fnstcw %0" : "=m"(controlWord));
    // Exception masks, 53-bit precision, round to nearest; bits 6 and 7 are reserved and read
    // back as the processor keeps them.
    EXPECT_EQ(controlWord & 0x1F3F, 0x12BF & 0x1F3F) << std::hex << controlWord;
    // Returns the x87 unit to its defaults, since the control word would otherwise carry over into
    // later tests on this thread.
    asm volatile("fninit");
}

}  // namespace
