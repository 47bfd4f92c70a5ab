// Runs the exit probe (exit_probe.cpp) in a mode and returns its wait
// status. The probe leaves instances alive on purpose, so a leak check in a
// sanitizer build is switched off for it.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "xserver.h"

extern char** environ;

inline int runExitProbe(const char* probe, const char* mode, const char* path) {
    std::vector<std::string> env;
    bool asan = false;
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        if (v.rfind("ASAN_OPTIONS=", 0) == 0) {
            v += ":detect_leaks=0";
            asan = true;
        }
        env.push_back(v);
    }
    if (!asan) env.push_back("ASAN_OPTIONS=detect_leaks=0");
    std::vector<char*> envp;
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    const char* argv[] = {probe, mode, path, nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, probe, nullptr, nullptr, const_cast<char**>(argv), envp.data()) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

inline std::string describeStatus(int status) {
    if (WIFSIGNALED(status)) return strsignal(WTERMSIG(status));
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    return "not run";
}

// Runs the probe once per mode ("<face>-static", "-atexit", "-never") under
// the tests' X server and expects each to exit 0.
inline void expectCleanExits(const char* probe, const char* face, const char* path) {
    const std::string why = xtest::startServer();
    ASSERT_EQ(why, "") << why;
    for (const char* when : {"-static", "-atexit", "-never"}) {
        const std::string mode = std::string(face) + when;
        const int status = runExitProbe(probe, mode.c_str(), path);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << mode << ": " << describeStatus(status);
    }
}
