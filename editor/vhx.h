// The X error guard. Xlib's default error handler ends the process, and the
// handler is process-wide: while a guard is alive on a thread, errors on the
// plug-in's own connections (those in the registry) are swallowed and all
// others go on to the handler that was installed before.
#pragma once

#include <X11/Xlib.h>

#include <mutex>
#include <set>

namespace vhx {

// The X connections that belong to plug-in instances of this shared object.
struct Reg {
    std::mutex mutex;
    std::set<Display*> displays;
    ~Reg();
};

// [thread-safe] The process-wide registry, made on first use.
Reg& reg();
// Frees the registry; only when no instance is left (the shared object is
// being unloaded).
void dropReg();

// Nesting depth of guards on this thread.
int& depth();
// The handler the outermost guard of this thread replaced; null between
// guards and when that handler was onError itself.
XErrorHandler& prevH();

// The handler installed by the outermost guard.
int onError(Display* display, XErrorEvent* event);

// Scope of X calls made on behalf of the host. The outermost guard of a
// thread installs onError; its end synchronises every registered connection
// (pending errors arrive while onError is still in force) and puts the
// previous handler back.
struct Guard {
    Guard();
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

}  // namespace vhx
