// Stand-ins for the interpreter's and the JIT's version and build texts until they are built.
const char *interpreterVersion = "Tolvan Smalltalk interpreter (not built yet)";
const char *__interpBuildInfo = "interpreter: not built yet";
const char *__jovitBuildInfo = "JIT: not built yet";
