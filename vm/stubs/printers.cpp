// Stand-ins for the interpreter's diagnostic printers until they are built: the fatal-error
// report calls them and they print nothing.
void printCallStack() {}
void dumpPrimTraceLog() {}
