// Entry point of the tolvan executable: keeps the process's arguments and environment for later
// readers, then hands over to the application framework's stand-in.
#include "tolvanapplication.h"
#include "tolvanappdelegate.h"

int main(int argc, char **argv, char **envp) {
    argCnt = argc;
    argVec = argv;
    envVec = envp;
    return kjApplicationMain(argc, argv);
}
