// The module file search under the host's settings: the built-in-or-local-only
// switch read from the application's settings, and the diagnostics of TolvanDebug.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include "plugininterface/moduleloader.h"
#include "platform/mac/infoplist.h"
#include "platform/mac/tolvanappdelegate.h"
#include "platform/mac/tolvanapplication.h"

namespace {

// Checks how the application's settings steer the search for module files and its diagnostics. The
// fixture builds an application delegate, makes it the global one and keeps a pointer to its
// settings, which the tests change between lookups. It also moves the process into the folder of a
// local module, and undoes all of this afterwards.
struct Search : ::testing::Test {
    TolvanOSXAppDelegate *delegate = nullptr;
    kjTolvanOSXInfoPlistInterface *settings = nullptr;
    char savedDirectory[4096] = "";

    void SetUp() override {
        delegate = new TolvanOSXAppDelegate();
        gDelegateApp = delegate;
        auto *app = new kjTolvanOSXApplication();
        delegate->tolvanApplication = app;
        app->setVMPathFromApplicationDirectory();
        settings = dynamic_cast<kjTolvanOSXInfoPlistInterface *>(app->infoPlistInterfaceLogic());
        ASSERT_NE(settings, nullptr);
        // The working folder belongs to the whole process, so it is saved for TearDown to restore.
        ASSERT_NE(getcwd(savedDirectory, sizeof savedDirectory), nullptr);
        // The local module lies in the working folder, not in a search folder of the application.
        ASSERT_EQ(chdir(TOLVAN_BINARY_DIR "/localmodules"), 0);
    }
    void TearDown() override {
        while (firstModule) ioUnloadModule(firstModule->name);
        (void)!chdir(savedDirectory);
        // Cleared before the delete so that the global never points at a destroyed delegate.
        gDelegateApp = nullptr;
        delete delegate;
    }
};

TEST_F(Search, TheWorkingFolderIsSearchedOnlyWhenTheSettingAllowsIt) {
    EXPECT_TRUE(settings->TolvanPluginsBuiltInOrLocalOnly);  // the default of the settings file
    EXPECT_EQ(ioLoadFunctionFrom("primitiveAddIntegers", "TolvanLocalPlugin"), nullptr);
    EXPECT_NE(ioLoadFunctionFrom("primitiveAddIntegers", "TolvanTestPlugin"), nullptr);  // plugins/ always

    // The lookup that failed above now succeeds, so the setting takes effect at once and the
    // earlier failure is not remembered.
    settings->TolvanPluginsBuiltInOrLocalOnly = false;
    EXPECT_NE(ioLoadFunctionFrom("primitiveAddIntegers", "TolvanLocalPlugin"), nullptr);
    EXPECT_STREQ(firstModule->name, "TolvanLocalPlugin");
}

TEST_F(Search, DiagnosticsAppearOnlyWithTolvanDebug) {
    testing::internal::CaptureStderr();
    ioLoadFunctionFrom(nullptr, "TolvanTestPlugin");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Unloaded so that the next lookup has to search for the file again; a module still in the
    // list would give no tryLoading line.
    ioUnloadModule("TolvanTestPlugin");

    settings->TolvanDebug = 1;
    testing::internal::CaptureStderr();
    ioLoadFunctionFrom(nullptr, "TolvanTestPlugin");
    // The module has no such function, which shows that a lookup that finds nothing is reported
    // too.
    ioLoadFunctionFrom("primitiveNothing", "TolvanTestPlugin");
    std::string out = testing::internal::GetCapturedStderr();
    settings->TolvanDebug = 0;
    EXPECT_NE(out.find("tryLoading " TOLVAN_BINARY_DIR "/plugins/libTolvanTestPlugin.so\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ioFindExternalFunctionIn(primitiveNothing, "), std::string::npos) << out;
    EXPECT_EQ(out.find("ioFindExternalFunctionIn(initialiseModule, 0x"), std::string::npos) << out;  // quiet for the protocol
}

}  // namespace
