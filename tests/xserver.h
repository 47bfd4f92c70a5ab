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

// Starts Xvfb with the given screen ("WxHxDEPTH") on a display number it
// picks itself; pid and the display name (":N") are set on success. Empty on
// success, otherwise why it could not be started.
inline std::string spawnServer(const char* screen, pid_t& pid, std::string& display) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        close(fds[0]);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        char fd[16];
        std::snprintf(fd, sizeof fd, "%d", fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string num;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 20000) > 0) {
        char c;
        if (read(fds[0], &c, 1) != 1 || c == '\n') break;
        num += c;
    }
    close(fds[0]);
    if (num.empty())
        return "Xvfb did not start (is it installed? apt-get install xvfb); the window tests need an X server";
    display = ":" + num;
    return "";
}

// Empty on success, otherwise why the server could not be started.
inline std::string startServer() {
    static std::string failure = "not started";
    static bool tried = false;
    if (tried) return failure;
    tried = true;
    pid_t pid = 0;
    std::string display;
    failure = spawnServer("1920x1200x24", pid, display);
    if (pid > 0) {
        serverPid() = pid;
        std::atexit(stopServer);
    }
    if (failure.empty()) setenv("DISPLAY", display.c_str(), 1);
    return failure;
}

// A second server with a screen of the test's choice, for programs the test
// starts (DISPLAY is left alone); stopped when it goes out of scope.
struct OtherServer {
    pid_t pid = 0;
    std::string display;  // ":N"
    std::string failure;  // empty when it runs
    explicit OtherServer(const char* screen) { failure = spawnServer(screen, pid, display); }
    ~OtherServer() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    OtherServer(const OtherServer&) = delete;
    OtherServer& operator=(const OtherServer&) = delete;
};

}  // namespace xtest
