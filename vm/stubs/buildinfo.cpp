// Stand-ins for the interpreter's version and build texts until it reports them.
const char *interpreterVersion = "Tolvan Smalltalk interpreter (not built yet)";
const char *__interpBuildInfo = "interpreter: not built yet";
