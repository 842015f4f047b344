// Dropped files: the main view's drag handlers turn files dragged onto the window into drag
// records for the image and keep the dropped files for it to fetch by index; image files are not
// handed to the image but opened each in a new instance of the VM. Also the entry points of the
// drop primitives.
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include "inputevents.h"
#include "interpreterproxy.h"
#include "screenandwindow.h"
#include "tolvanapplication.h"
#include "windowregistry.h"
#include "dropfiles.h"

static kjTolvanOSXApplication *osxApplication() {
    return dynamic_cast<kjTolvanOSXApplication *>(kjCurrentApplication());
}

static bool isImageFile(const std::string &path) {
    kjTolvanOSXApplication *app = osxApplication();
    return app && app->isImageFile(path);
}

// Starts this program again on the image: fork and exec with an argument vector, never a
// shell, so that no name can become a command. The middle process ends at once, leaving the new
// instance to run on its own without a zombie left behind.
static void openInNewInstance(const std::string &imagePath) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    self[n] = 0;
    pid_t middle = fork();
    if (middle < 0) return;
    if (middle == 0) {
        if (fork() == 0) {
            char *argv[] = {self, const_cast<char *>(imagePath.c_str()), nullptr};
            execv(self, argv);
            _exit(127);
        }
        _exit(0);
    }
    int status;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {}
}

static void recordDrag(kjTolvanOSXCGView *view, Word action, const kjHostEvent &drag) {
    if (kjTolvanOSXApplication *app = osxApplication())
        app->recordDragEventnumberOfFileswherewindowIndexview(action, view->dragCount, drag.x, drag.y,
                                                              view->windowLogic ? view->windowLogic->windowIndex : 0,
                                                              view);
}

std::vector<std::string> kjTolvanOSXCGView::filterOutTolvanImageFilesFromDraggedFiles(const kjHostEvent &drag) {
    std::vector<std::string> paths;
    for (const std::string &path : drag.files)
        if (!isImageFile(path)) paths.push_back(path);
    return paths;
}

std::vector<std::string> kjTolvanOSXCGView::filterTolvanImageFilesFromDraggedFiles(const kjHostEvent &drag) {
    std::vector<std::string> paths;
    for (const std::string &path : drag.files)
        if (isImageFile(path)) paths.push_back(path);
    return paths;
}

int kjTolvanOSXCGView::countNumberOfNoneTolvanImageFilesInDraggedFiles(const kjHostEvent &drag) {
    return int(filterOutTolvanImageFilesFromDraggedFiles(drag).size());
}

int kjTolvanOSXCGView::draggingEntered(const kjHostEvent &drag) {
    if (dragInProgress) return 0;
    dragInProgress = true;
    dragCount = countNumberOfNoneTolvanImageFilesInDraggedFiles(drag);
    if (dragCount != 0) recordDrag(this, 1, drag);
    return 4;
}

int kjTolvanOSXCGView::draggingUpdated(const kjHostEvent &drag) {
    if (dragCount != 0) recordDrag(this, 2, drag);
    return 4;
}

void kjTolvanOSXCGView::draggingExited(const kjHostEvent &drag) {
    if (dragCount != 0) recordDrag(this, 3, drag);
    dragCount = 0;
    dragInProgress = false;
    dragItems.reset();
}

// The drop ends the drag whatever happens to its files: the flag is cleared first.
bool kjTolvanOSXCGView::performDragOperation(const kjHostEvent &drag) {
    dragInProgress = false;
    if (dragCount != 0) {
        dragItems = filterOutTolvanImageFilesFromDraggedFiles(drag);
        recordDrag(this, 4, drag);
    }
    for (const std::string &image : filterTolvanImageFilesFromDraggedFiles(drag)) openInNewInstance(image);
    return true;
}

const std::string *kjTolvanOSXCGView::dragFileNameStringAtIndex(Word index) const {
    if (!dragItems || index <= 0 || size_t(index) > dragItems->size()) return nullptr;
    return &(*dragItems)[size_t(index - 1)];
}

// ---- Entry points of the drop primitives ----------------------------------------------------

Word dropInit() { return 1; }
Word dropShutdown() { return 1; }
Word kjSecFileAccessCallback(void *) { return 0; }

static kjTolvanOSXCGView *mainView() {
    auto *window = static_cast<kjHostWindow *>(windowHandleFromIndex(1));
    kjTolvanOSXScreenAndWindow *delegate = window ? kjDelegateOfHostWindow(window) : nullptr;
    return delegate ? delegate->mainViewOnWindow : nullptr;
}

const char *dropRequestFileName(Word index) {
    kjTolvanOSXCGView *view = mainView();
    const std::string *name = view ? view->dragFileNameStringAtIndex(index) : nullptr;
    return name ? name->c_str() : nullptr;
}

// The file opens read-only through the file plugin, without its access check: the user chose it.
Word dropRequestFileHandle(Word index, InterpreterProxy *proxy) {
    kjTolvanOSXCGView *view = mainView();
    const std::string *name = view ? view->dragFileNameStringAtIndex(index) : nullptr;
    if (!name) return 0;
    using FileOpen = Word (*)(const char *, Word, Word, Word);
    auto open = reinterpret_cast<FileOpen>(proxy->ioLoadFunctionFrom("fileOpenNamesizewritesecure", "FilePlugin"));
    if (!open) {
        proxy->success(0);
        return 0;
    }
    return open(name->c_str(), Word(name->size()), 0, 0);
}
