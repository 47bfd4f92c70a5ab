// A private X server for the window tests: the first call starts Xvfb on a
// free display (it picks the number itself and reports it through a pipe),
// points DISPLAY at it and stops it when the test process ends. A missing or
// failing Xvfb is an error with a message, never a skip.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace xtest {

inline pid_t& serverPid() {
    static pid_t pid = 0;
    return pid;
}

inline void stopServer() {
    if (serverPid() > 0) {
        kill(serverPid(), SIGTERM);
        waitpid(serverPid(), nullptr, 0);
        serverPid() = 0;
    }
}

// Empty on success, otherwise why the server could not be started.
inline std::string startServer() {
    static std::string failure = "not started";
    static bool tried = false;
    if (tried) return failure;
    tried = true;
    int fds[2];
    if (pipe(fds) != 0) return failure = "pipe failed";
    const pid_t pid = fork();
    if (pid < 0) return failure = "fork failed";
    if (pid == 0) {
        close(fds[0]);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        char fd[16];
        std::snprintf(fd, sizeof fd, "%d", fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd, "-screen", "0", "1920x1200x24", "-nolisten", "tcp", "-noreset",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    serverPid() = pid;
    std::atexit(stopServer);
    std::string num;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 20000) > 0) {
        char c;
        if (read(fds[0], &c, 1) != 1 || c == '\n') break;
        num += c;
    }
    close(fds[0]);
    if (num.empty())
        return failure = "Xvfb did not start (is it installed? apt-get install xvfb); the window tests need an X server";
    setenv("DISPLAY", (":" + num).c_str(), 1);
    return failure = "";
}

}  // namespace xtest
