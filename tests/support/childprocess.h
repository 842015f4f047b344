// Runs a function in a forked child and collects its standard output and standard error and
// how it ended, for the paths that end the process (error, exit, usage).
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

struct ChildResult {
    int exitStatus = -1;  // when it exited
    int signal = 0;       // when a signal ended it
    std::string out;
    std::string err;
};

inline std::string readAll(int fd) {
    std::string s;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) s.append(buffer, size_t(n));
    return s;
}

// stdinFd, when not -1, becomes the child's standard input; otherwise it reads /dev/null.
inline ChildResult runInChild(const std::function<void()> &body, int stdinFd = -1) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) std::abort();
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        int in = stdinFd != -1 ? stdinFd : open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        body();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(0);
    }
    close(out[1]);
    close(err[1]);
    ChildResult r;
    // Both pipes are drained before waiting; the reports are small enough for one pipe buffer.
    r.out = readAll(out[0]);
    r.err = readAll(err[0]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
}
