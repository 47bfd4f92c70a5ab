// A host process that leaves its plug-in instance to the end: it loads the
// plug-in, plays a little, opens the editor and then exits with the instance
// still alive. The instance is destroyed by a static destructor of the host
// ("-static"), by an atexit handler that the host registered before it loaded
// the plug-in ("-atexit"), or never ("-never"). Both run after the plug-in's
// own static destructors. Exits 0 unless something crashed.
//
//   zv_exit_probe clap-static|clap-atexit|clap-never PLUGIN.clap
//   zv_exit_probe vst3-static|vst3-atexit|vst3-never BUNDLE.vst3

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clap_host.h"
#include "host_gui.h"
#ifdef ZV_VST3
#include "vst3/vst3_host.h"
#endif

namespace {

void (*g_kill)() = nullptr;

// Constructed before main, so destroyed after everything the plug-in's
// shared object constructs once it is loaded.
struct Killer {
    ~Killer() {
        if (g_kill) g_kill();
    }
} g_killer;

void atexitKill() {
    if (g_kill) g_kill();
    g_kill = nullptr;
}

zvh::Host* g_clap = nullptr;
zvh::Editor* g_clapEditor = nullptr;

void killClap() {
    zvh::close(*g_clap);  // the editor is still open: destroy tears it down
    if (g_clapEditor->dpy) XCloseDisplay(g_clapEditor->dpy);
    g_clapEditor->dpy = nullptr;
}

bool startClap(const char* path) {
    g_clap = new zvh::Host;
    g_clapEditor = new zvh::Editor;
    zvh::Host& h = *g_clap;
    if (!zvh::open(h, path) || !zvh::create(h) || !zvh::activate(h, 48000, 32, 256)) {
        std::fprintf(stderr, "%s\n", h.error.c_str());
        return false;
    }
    if (!zvh::openEditor(h, *g_clapEditor, true)) {
        std::fprintf(stderr, "%s\n", g_clapEditor->error.c_str());
        return false;
    }
    for (int i = 0; i < 5; ++i) zvh::tickEditor(h);
    g_kill = killClap;
    return true;
}

#ifdef ZV_VST3
v3::Plug* g_v3 = nullptr;
v3::View* g_v3View = nullptr;

void killVst3() {
    g_v3->stop();
    g_v3->unload();  // the view is still open
}

bool startVst3(const char* bundle) {
    g_v3 = new v3::Plug;
    g_v3View = new v3::View;
    if (!g_v3->load(bundle) || !g_v3->start(48000, 64, 2)) {
        std::fprintf(stderr, "load: %s\n", g_v3->error.c_str());
        return false;
    }
    std::vector<float> in(128), out;
    for (int b = 0; b < 20; ++b) {
        for (int i = 0; i < 64; ++i) in[i] = in[64 + i] = static_cast<float>(0.2 * std::sin(0.02 * (b * 64 + i)));
        g_v3->process(in, out, 64);
    }
    if (!g_v3View->open(*g_v3)) {
        std::fprintf(stderr, "view: %s\n", g_v3View->error.c_str());
        return false;
    }
    g_v3View->loop.run(200);
    g_kill = killVst3;
    return true;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s MODE PATH\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const bool atExit = mode.size() > 7 && mode.compare(mode.size() - 7, 7, "-atexit") == 0;
    const bool never = mode.size() > 6 && mode.compare(mode.size() - 6, 6, "-never") == 0;
    if (atExit) std::atexit(atexitKill);  // before the plug-in is loaded
    bool ok = false;
    if (mode.rfind("clap-", 0) == 0) ok = startClap(argv[2]);
#ifdef ZV_VST3
    else if (mode.rfind("vst3-", 0) == 0)
        ok = startVst3(argv[2]);
#endif
    if (!ok) return 3;
    if (never) g_kill = nullptr;
    return 0;
}
