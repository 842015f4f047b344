// The module loader over linked-in export tables: acceptance by name, the
// setInterpreter requirement, the list, the unload broadcast and shutdown.
#include <gtest/gtest.h>

#include "linkedmodule.h"
#include "namedcall.h"

namespace {

struct Loader : ::testing::Test {
    linked::Installed installed;
};

TEST_F(Loader, ModulesWhoseNameOrSetterIsWrongAreNotLoaded) {
    // getModuleName answers "TolvanUnitPlugin 2", which does not begin with "TolvanMisnamed".
    EXPECT_EQ(ioLoadFunctionFrom(nullptr, "TolvanMisnamed"), nullptr);
    // The entry for setInterpreter is there but holds no function.
    EXPECT_EQ(ioLoadFunctionFrom(nullptr, "TolvanNoSetter"), nullptr);
    EXPECT_EQ(ioLoadFunctionFrom(nullptr, "TolvanNotLinkedAnywhere"), nullptr);
    EXPECT_EQ(firstModule, nullptr);
    ASSERT_NE(tolvanModule, nullptr);
    EXPECT_STREQ(tolvanModule->name, "");
}

TEST_F(Loader, TheListRunsFromTheLatestModuleAndHearsOfUnloads) {
    ASSERT_NE(ioLoadFunctionFrom(nullptr, "TolvanListener"), nullptr);
    ASSERT_NE(ioLoadFunctionFrom("primitiveAdd", "TolvanUnitPlugin"), nullptr);
    EXPECT_STREQ(ioListLoadedModule(1), "TolvanUnitPlugin 2");
    EXPECT_STREQ(ioListLoadedModule(2), "TolvanListener");  // no getModuleName of its own
    EXPECT_EQ(ioListLoadedModule(3), nullptr);
    EXPECT_EQ(ioListLoadedModule(0), nullptr);

    EXPECT_EQ(ioShutdownAllModules(), 1);
    EXPECT_EQ(linked::shutdowns, 1);
    EXPECT_STREQ(ioListLoadedModule(1), "TolvanUnitPlugin 2");  // shutdown does not empty the list

    EXPECT_EQ(ioUnloadModuleOfLength("TolvanUnitPlugin", 16), 1);
    EXPECT_EQ(linked::unloadedName, "TolvanUnitPlugin");
    EXPECT_STREQ(ioListLoadedModule(1), "TolvanListener");
    std::string tooLong(256, 'x');
    EXPECT_EQ(ioUnloadModuleOfLength(tooLong.data(), 256), 0);
}

TEST_F(Loader, BuiltinModulesAreListedInTableOrder) {
    EXPECT_STREQ(ioListBuiltinModule(1), "TolvanUnitPlugin 2");
    EXPECT_STREQ(ioListBuiltinModule(2), "TolvanListener");
    EXPECT_STREQ(ioListBuiltinModule(3), "TolvanUnitPlugin 2");  // TolvanMisnamed answers that name
    EXPECT_STREQ(ioListBuiltinModule(4), "TolvanNoSetter");
    // The program's own linked-in modules follow in their later slots.
    EXPECT_STREQ(ioListBuiltinModule(5), namedcall::firstProgramModuleName());
    EXPECT_EQ(firstModule, nullptr);  // listing loads nothing
}

TEST_F(Loader, TheVMsOwnTableHoldsItsExportsUnderTheEmptyName) {
    int count = 0;
    for (ExportEntry *e = vm_exports; e->functionName; e++, count++) {
        EXPECT_STREQ(e->moduleName, "");
        EXPECT_NE(e->functionAddress, nullptr) << e->functionName;
    }
    EXPECT_EQ(count, 73);
    EXPECT_EQ(os_exports[0].functionName, nullptr);
    EXPECT_EQ(ioLoadFunctionFrom("primitiveDisableModuleLoading", ""),
              reinterpret_cast<void *>(&primitiveDisableModuleLoading));
    EXPECT_EQ(ioLoadFunctionFrom("setInterpreter", ""), nullptr);
}

}  // namespace
