// Main-thread cost of one full editor paint (zvgui::Gui::drawTo) into an
// image surface of the window's size, in milliseconds: with the response
// curves present (the usual repaint), and with a curve request, where a key
// parameter changed and the plot callback computes both curves on the plot
// core as the plug-in's callback does.
#include <benchmark/benchmark.h>

#include <cairo/cairo.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

#include "amp.h"
#include "gui.h"
#include "params.h"
#include "plot_core.h"
#include "response.h"

namespace {

struct Editor {
    std::atomic<double> params[N_PARAMS];
    zv::Core core{plotCore()};
    zvgui::Gui gui;
    cairo_surface_t* surface;
    cairo_t* cr;
    double clock = 0;

    explicit Editor(int width) {
        for (int i = 0; i < N_PARAMS; ++i) params[i] = PD[i].def;
        gui.width = width;
        gui.panel = zvgui::decodePanel();
        gui.running = true;
        gui.osIndex = 1;
        gui.learnedPeakDb = -8.2;
        const double m[5] = {0.42, 0.77, 0.31, 180, 64};
        std::copy(m, m + 5, gui.meters);
        gui.getParam = [this](int i) { return params[i].load(std::memory_order_relaxed); };
        gui.statusText = [] { return std::string("48.0 kHz \xC2\xB7 2x oversampling \xC2\xB7 CPU 3.1 %"); };
        gui.plotCurves = [this](std::vector<double>& now, std::vector<double>& ref) {
            const bool direct = params[P_DIR] > 0.5, speaker = params[P_SPEAKER] > 0.5;
            zv::Setting flat;
            flat.taper = toSetting(params).taper;
            zv::responseCurve(core, direct, speaker, toSetting(params), now);
            zv::responseCurve(core, direct, speaker, flat, ref);
        };
        gui.plotClock = [this] { return clock; };
        surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, int(std::lround(width * 935.0 / 1800.0)));
        cr = cairo_create(surface);
        gui.drawTo(cr);  // first paint: scaled panel and curves
    }
    ~Editor() {
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
        cairo_surface_destroy(gui.scaledPanel);
        cairo_surface_destroy(gui.panel);
    }
};

void BM_EditorPaint(benchmark::State& state) {
    Editor ed(int(state.range(0)));
    for (auto _ : state) {
        ed.clock += 1;
        ed.gui.drawTo(ed.cr);
        cairo_surface_flush(ed.surface);
    }
    state.SetLabel("curves present");
}

void BM_EditorPaintWithCurveRequest(benchmark::State& state) {
    Editor ed(int(state.range(0)));
    double bass = 5;
    for (auto _ : state) {
        bass = bass == 5 ? 6 : 5;
        ed.params[P_BASS] = bass;
        ed.clock += 1;
        ed.gui.drawTo(ed.cr);
        cairo_surface_flush(ed.surface);
    }
    state.SetLabel("both curves computed");
}

}  // namespace

BENCHMARK(BM_EditorPaint)->Arg(1400)->Arg(2600)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditorPaintWithCurveRequest)->Arg(1400)->Arg(2600)->Unit(benchmark::kMillisecond);
