// A small VST3 host built from the SDK's hosting classes, as a DAW would use
// them: the module loaded from its bundle, one instance through the
// plug-provider, a component handler that records the edits the plug-in
// makes, audio processing, state, and an editor embedded in an X window of
// the host's own with a run loop that serves timers and file descriptors.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pluginterfaces/gui/iplugview.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "public.sdk/source/common/memorystream.h"
#include "public.sdk/source/vst/hosting/hostclasses.h"
#include "public.sdk/source/vst/hosting/module.h"
#include "public.sdk/source/vst/hosting/parameterchanges.h"
#include "public.sdk/source/vst/hosting/plugprovider.h"
#include "public.sdk/source/vst/hosting/processdata.h"

namespace v3 {

using namespace Steinberg;
using namespace Steinberg::Vst;

// Objects the host owns for its whole life: references are not counted.
#define V3_HOST_OWNED_REFS                                  \
    uint32 PLUGIN_API addRef() override { return 1000; }   \
    uint32 PLUGIN_API release() override { return 1000; }

// Milliseconds on the monotonic clock, which wall-clock changes do not move; every timer deadline
// in RunLoop is on this scale.
inline int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The host's main loop: timers fire on time, file descriptors when readable.
class RunLoop : public Linux::IRunLoop {
public:
    // period and next are in nowMs() milliseconds; next is the deadline at which the timer fires
    // next.
    struct Timer {
        Linux::ITimerHandler* h;
        int64_t period, next;
    };
    struct Fd {
        Linux::IEventHandler* h;
        int fd;
    };
    std::vector<Timer> timers;
    std::vector<Fd> fds;
    // These count each callback served, for tests to check that timers and descriptors were
    // served.
    int64_t timerFires = 0, fdFires = 0;

    // Removes the entry of handler h and releases it.
    template <class Entry, class Handler>
    static tresult drop(std::vector<Entry>& list, Handler* h) {
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i].h == h) {
                list.erase(list.begin() + static_cast<long>(i));
                h->release();
                return kResultTrue;
            }
        return kResultFalse;
    }

    tresult PLUGIN_API registerEventHandler(Linux::IEventHandler* h, Linux::FileDescriptor fd) override {
        if (!h) return kInvalidArgument;
        // The reference taken here is the one drop() releases. Registering a handler twice gives
        // two entries, and each unregister removes one of them.
        h->addRef();
        fds.push_back({h, fd});
        return kResultTrue;
    }
    tresult PLUGIN_API unregisterEventHandler(Linux::IEventHandler* h) override { return drop(fds, h); }
    tresult PLUGIN_API registerTimer(Linux::ITimerHandler* h, Linux::TimerInterval ms) override {
        if (!h) return kInvalidArgument;
        h->addRef();
        // The first fire is due one period after registration, not at once.
        timers.push_back({h, static_cast<int64_t>(ms), nowMs() + static_cast<int64_t>(ms)});
        return kResultTrue;
    }
    tresult PLUGIN_API unregisterTimer(Linux::ITimerHandler* h) override { return drop(timers, h); }
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
        if (FUnknownPrivate::iidEqual(iid, Linux::IRunLoop::iid) || FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
            *obj = this;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    V3_HOST_OWNED_REFS

    // Serves timers and descriptors for ms milliseconds. Handlers may
    // register and unregister while they run: the lists are walked by copy
    // and re-checked.
    void run(int ms) {
        const int64_t end = nowMs() + ms;
        for (;;) {
            const int64_t now = nowMs();
            // Handlers run from a snapshot, while the live list decides whether each one still
            // runs. A timer that an earlier callback unregistered in the same pass is skipped. The
            // new deadline counts from now, not from the missed one, so a late timer fires once
            // rather than catching up.
            const std::vector<Timer> due = timers;
            for (const Timer& t : due) {
                if (t.next > now) continue;
                bool still = false;
                for (Timer& u : timers)
                    if (u.h == t.h) {
                        u.next = now + u.period;
                        still = true;
                    }
                if (still) {
                    ++timerFires;
                    t.h->onTimer();
                }
            }
            // Due timers are checked before the time limit, so run(0) still fires whatever is
            // already due once.
            if (nowMs() >= end) return;
            int64_t wait = end - nowMs();
            // The poll waits until the earlier of the end of run and the nearest timer deadline,
            // never less than 0. With no descriptors, poll only sleeps.
            for (const Timer& t : timers) wait = std::min(wait, std::max<int64_t>(0, t.next - nowMs()));
            std::vector<pollfd> p;
            for (const Fd& f : fds) p.push_back({f.fd, POLLIN, 0});
            if (poll(p.data(), p.size(), static_cast<int>(wait)) > 0) {
                // p was built from fds with nothing run in between, so p[i] and ready[i] describe
                // the same entry. The live list is checked again because a handler run earlier in
                // this pass may have unregistered another. A poll error counts as no events.
                const std::vector<Fd> ready = fds;
                for (size_t i = 0; i < p.size() && i < ready.size(); ++i) {
                    if (!(p[i].revents & POLLIN)) continue;
                    for (const Fd& f : fds)
                        if (f.h == ready[i].h) {
                            ++fdFires;
                            f.h->onFDIsSet(f.fd);
                            break;
                        }
                }
            }
        }
    }
};

// What the plug-in told the host, in order.
struct Edit {
    // For 'b' and 'e', value is recorded as 0.
    char kind;  // 'b' begin, 'p' perform, 'e' end
    ParamID id;
    ParamValue value;
};

// Records every edit and restart request the controller sends, in order of arrival, for tests to
// inspect.
class Handler : public IComponentHandler {
public:
    std::vector<Edit> edits;
    std::vector<int32> restarts;
    tresult PLUGIN_API beginEdit(ParamID id) override {
        edits.push_back({'b', id, 0});
        return kResultOk;
    }
    tresult PLUGIN_API performEdit(ParamID id, ParamValue v) override {
        edits.push_back({'p', id, v});
        return kResultOk;
    }
    tresult PLUGIN_API endEdit(ParamID id) override {
        edits.push_back({'e', id, 0});
        return kResultOk;
    }
    tresult PLUGIN_API restartComponent(int32 flags) override {
        restarts.push_back(flags);
        return kResultOk;
    }
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
        if (FUnknownPrivate::iidEqual(iid, IComponentHandler::iid) || FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
            *obj = this;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    V3_HOST_OWNED_REFS
};

// The editor's frame: resizes follow the plug-in, the run loop comes with it.
class Frame : public IPlugFrame {
public:
    RunLoop* loop = nullptr;
    Display* dpy = nullptr;
    Window parent = 0;
    tresult PLUGIN_API resizeView(IPlugView* view, ViewRect* r) override {
        if (!view || !r) return kInvalidArgument;
        // The host's window is resized first, then the view is told its new size.
        if (dpy && parent) XResizeWindow(dpy, parent, static_cast<unsigned>(r->getWidth()), static_cast<unsigned>(r->getHeight()));
        view->onSize(r);
        return kResultTrue;
    }
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
        if (FUnknownPrivate::iidEqual(iid, IPlugFrame::iid) || FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
            *obj = this;
            return kResultOk;
        }
        // Plug-ins look for the run loop through their frame, so it is offered only once a loop
        // has been attached.
        if (loop && FUnknownPrivate::iidEqual(iid, Linux::IRunLoop::iid)) {
            *obj = static_cast<Linux::IRunLoop*>(loop);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    V3_HOST_OWNED_REFS
};

// The host application every instance is initialised with.
inline HostApplication& hostApp() {
    // Created on first use and never deleted. It is registered as the plug-in context so that the
    // provider's initialisation hands it to every instance.
    static HostApplication* app = [] {
        auto* a = new HostApplication;
        PluginContextFactory::instance().setPluginContext(a);
        return a;
    }();
    return *app;
}

// One plug-in instance: component, processor and controller.
struct Plug {
    VST3::Hosting::Module::Ptr module;
    IPtr<PlugProvider> provider;
    IPtr<IComponent> comp;
    IPtr<IAudioProcessor> proc;
    IPtr<IEditController> ctrl;
    Handler handler;
    std::string error;
    int32 block = 256;
    int32 channels = 2;

    bool load(const std::string& bundle) {
        // The host context has to be in place before the provider initialises the plug-in.
        hostApp();
        module = VST3::Hosting::Module::create(bundle, error);
        if (!module) return false;
        const VST3::Hosting::PluginFactory& f = module->getFactory();
        // Only the first class in the audio effect category is used.
        for (const VST3::Hosting::ClassInfo& ci : f.classInfos())
            if (ci.category() == kVstAudioEffectClass) {
                provider = owned(new PlugProvider(f, ci, true));
                break;
            }
        if (!provider) {
            error = "no audio effect class";
            return false;
        }
        if (!provider->initialize()) {
            error = "the plug-in did not initialise";
            return false;
        }
        comp = provider->getComponentPtr();
        ctrl = provider->getControllerPtr();
        if (!comp || !ctrl) {
            error = "no component or controller";
            return false;
        }
        // The processor is the component itself, reached by asking the component for
        // IAudioProcessor.
        proc = FUnknownPtr<IAudioProcessor>(comp);
        if (!proc) {
            error = "no audio processor";
            return false;
        }
        // From here on, every edit the controller reports lands in handler.edits.
        ctrl->setComponentHandler(&handler);
        return true;
    }

    // Bus arrangement, setup and activation; true when all were accepted.
    bool start(double rate, int32 maxBlock, int32 ch) {
        // block and channels are kept for process(), which sizes its buffers from block.
        block = maxBlock;
        channels = ch;
        // Input and output get the same arrangement: stereo for 2 channels, mono for any other
        // count.
        SpeakerArrangement a = ch == 2 ? SpeakerArr::kStereo : SpeakerArr::kMono;
        if (proc->setBusArrangements(&a, 1, &a, 1) != kResultTrue) return false;
        ProcessSetup ps{kRealtime, kSample32, maxBlock, rate};
        if (proc->setupProcessing(ps) != kResultOk) return false;
        comp->activateBus(kAudio, kInput, 0, true);
        comp->activateBus(kAudio, kOutput, 0, true);
        // The order follows the VST3 call sequence: arrangement and setup while inactive, then bus
        // activation, setActive, and setProcessing last. setProcessing's result is not checked.
        if (comp->setActive(true) != kResultOk) return false;
        proc->setProcessing(true);
        return true;
    }
    void stop() {
        proc->setProcessing(false);
        comp->setActive(false);
    }

    // One block of n frames; in has channels * n samples, channel-major, and
    // out gets the same. changes: (id, normalized value) at frame 0.
    bool process(const std::vector<float>& in, std::vector<float>& out, int32 n,
                 const std::vector<std::pair<ParamID, ParamValue>>& changes = {}) {
        HostProcessData d;
        // Buffers are sized for block frames, so n must not exceed the block given to start().
        if (!d.prepare(*comp, block, kSample32)) return false;
        d.numSamples = n;
        ParameterChanges inChanges(static_cast<int32>(changes.size()));
        for (const auto& [id, v] : changes) {
            int32 qi = 0, pi = 0;
            // Each change gets its own queue with one point at sample offset 0.
            if (IParamValueQueue* q = inChanges.addParameterData(id, qi)) q->addPoint(0, v, pi);
        }
        ParameterChanges outChanges(32);
        d.inputParameterChanges = &inChanges;
        d.outputParameterChanges = &outChanges;
        // Channel-major: with n = 64, in[64 + i] is sample i of channel 1. Only bus 0 is used,
        // limited to both the host's and the bus's channel counts.
        for (int32 c = 0; c < channels && c < d.inputs[0].numChannels; ++c)
            for (int32 i = 0; i < n; ++i) d.inputs[0].channelBuffers32[c][i] = in[static_cast<size_t>(c * n + i)];
        if (proc->process(d) != kResultOk) return false;
        // out is zeroed first, so channels the bus lacks stay silent.
        out.assign(static_cast<size_t>(channels * n), 0.0f);
        for (int32 c = 0; c < channels && c < d.outputs[0].numChannels; ++c)
            for (int32 i = 0; i < n; ++i) out[static_cast<size_t>(c * n + i)] = d.outputs[0].channelBuffers32[c][i];
        return true;
    }

    // A failed getState gives the same empty string as an empty state.
    std::string saveState() {
        MemoryStream s;
        if (comp->getState(&s) != kResultOk) return {};
        return std::string(s.getData(), static_cast<size_t>(s.getSize()));
    }
    bool loadState(const std::string& text) {
        // Component and controller each get their own stream, because reading moves a stream's
        // position; both are rewound to the start after writing.
        MemoryStream a, b;
        int32 n = 0;
        a.write(const_cast<char*>(text.data()), static_cast<int32>(text.size()), &n);
        b.write(const_cast<char*>(text.data()), static_cast<int32>(text.size()), &n);
        a.seek(0, IBStream::kIBSeekSet, nullptr);
        b.seek(0, IBStream::kIBSeekSet, nullptr);
        // A single-component effect reads the state once, through the
        // component; the controller's copy is informative.
        if (comp->setState(&a) != kResultOk) return false;
        ctrl->setComponentState(&b);
        return true;
    }

    void unload() {
        // The handler is detached first, then every interface is released, and the module last,
        // since the objects' code lives in it.
        if (ctrl) ctrl->setComponentHandler(nullptr);
        proc = nullptr;
        comp = nullptr;
        ctrl = nullptr;
        provider = nullptr;
        module = nullptr;
    }
};

// The plug-in's editor in a top-level window of the host's own connection.
struct View {
    Display* dpy = nullptr;
    Window parent = 0;
    IPtr<IPlugView> view;
    RunLoop loop;
    Frame frame;
    ViewRect rect;
    std::string error;

    // The view uses its own X connection. A failed step leaves whatever was already made for
    // close() to release.
    bool open(Plug& p) {
        dpy = XOpenDisplay(nullptr);
        if (!dpy) {
            error = "no X display";
            return false;
        }
        view = owned(p.ctrl->createView(ViewType::kEditor));
        if (!view) {
            error = "no editor view";
            return false;
        }
        if (view->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID) != kResultTrue) {
            error = "X11 embedding not supported";
            return false;
        }
        view->getSize(&rect);
        const int screen = DefaultScreen(dpy);
        XSetWindowAttributes a{};
        a.background_pixel = BlackPixel(dpy, screen);
        // override_redirect keeps the window manager from placing or decorating the window.
        a.override_redirect = True;
        // Each dimension is at least 1, since X does not accept zero-sized windows.
        parent = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, static_cast<unsigned>(std::max(1, rect.getWidth())),
                               static_cast<unsigned>(std::max(1, rect.getHeight())), 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWBackPixel | CWOverrideRedirect, &a);
        XMapWindow(dpy, parent);
        // The sync makes sure the server has created the window before the plug-in embeds into it.
        XSync(dpy, False);
        // The frame gets the loop and the window before setFrame, so the plug-in can find the run
        // loop and resize during attached().
        frame.loop = &loop;
        frame.dpy = dpy;
        frame.parent = parent;
        view->setFrame(&frame);
        if (view->attached(reinterpret_cast<void*>(static_cast<uintptr_t>(parent)), kPlatformTypeX11EmbedWindowID) !=
            kResultOk) {
            error = "attached refused";
            return false;
        }
        XSync(dpy, False);
        return true;
    }

    // The plug-in's window inside ours.
    Window child() const {
        Window root = 0, par = 0, *kids = nullptr;
        unsigned n = 0;
        Window w = 0;
        // The first child of our window, or 0 if the plug-in has not embedded one.
        if (XQueryTree(dpy, parent, &root, &par, &kids, &n) && n > 0) w = kids[0];
        if (kids) XFree(kids);
        return w;
    }

    // The window's pixels as 0xRRGGBB, row-major; empty if unreadable.
    std::vector<uint32_t> pixels(int& w, int& h) const {
        XWindowAttributes wa{};
        std::vector<uint32_t> out;
        if (!XGetWindowAttributes(dpy, parent, &wa)) return out;
        w = wa.width;
        h = wa.height;
        // The image of our window; pixel (x, y) lands at y * w + x, so with w = 3, (1, 2) is index
        // 7. Only the low 24 bits are kept.
        XImage* img = XGetImage(dpy, parent, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
        if (!img) return out;
        out.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) out[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] =
                static_cast<uint32_t>(XGetPixel(img, x, y) & 0xFFFFFF);
        XDestroyImage(img);
        return out;
    }

    void close() {
        // Order of teardown: the view is told it is removed, loses its frame, and is released, all
        // before our window and display go. The fields are reset, so close() can run again.
        if (view) {
            view->removed();
            view->setFrame(nullptr);
            view = nullptr;
        }
        if (dpy) {
            if (parent) XDestroyWindow(dpy, parent);
            parent = 0;
            XCloseDisplay(dpy);
            dpy = nullptr;
        }
    }
};

}  // namespace v3
