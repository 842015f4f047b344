// Stand-in for the JIT's build text until the JIT is built.
const char *__jovitBuildInfo = "JIT: not built yet";
