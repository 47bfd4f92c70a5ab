#include "core.h"

#include <cstddef>
#include <vector>

#include "devices.h"

namespace zv {

namespace {

// prm of every runner device into the core's own built, by kind.
void pointDevices(Core& c) {
    for (dk::Dev& d : c.runner.devs) {
        if (d.kind == 1)
            d.prm = &c.built.opampParams;
        else if (d.kind == 2)
            d.prm = c.built.jfetParams;
        else
            d.prm = nullptr;
    }
}

}  // namespace

Core::Core(const Core& o) {
    *this = o;
    // An empty cache, but storage for this circuit: the compiles that follow
    // on the audio thread allocate nothing.
    if (net.nNodes > 0) compiler.reserveFor(net, rate);
}

Core& Core::operator=(const Core& o) {
    if (this == &o) return *this;
    rate = o.rate;
    parts = o.parts;
    setting = o.setting;
    net = o.net;
    runner = o.runner;
    built = o.built;
    jdRef = o.jdRef;
    // compiler stays: this core's cache checks every netlist against its own copy.
    pointDevices(*this);
    return *this;
}

void Core::apply(const Setting& s) {
    setting = s;
    // The storage of built, net, the compiler and the runner is reused: with
    // the sizes unchanged (every setting of this circuit) nothing allocates.
    rebuildInto(built, parts, setting);
    net = built.net;
    // Devices, tags and callback before set(), which forms the groups from them.
    runner.devs = built.devs;
    runner.devGroup = built.devGroup;
    runner.devFn = devFn;
    runner.set(compiler.compileInPlace(net, rate));
    runner.maxStep = 8.0;
    runner.tol = kNewtonTol;
    pointDevices(*this);
}

void Core::takeRunner(const Core& o) {
    setting = o.setting;
    runner = o.runner;
    pointDevices(*this);
}

void Core::init(double r, const Parts& p, const Setting& s) {
    rate = r;
    parts = p;
    runner = dk::Runner{};
    apply(s);

    // DC guess of the boost stage for a drain current of 1.35 mA.
    const double Ib = 0.00135;
    const double V = parts[106];
    std::vector<double> node(static_cast<std::size_t>(net.nNodes) + 1, 0.0);
    auto guess = [&](const char* name, double volts) {
        const auto it = net.names.find(name);
        if (it != net.names.end()) node[static_cast<std::size_t>(it->second)] = volts;
    };
    const double js = parts[67] * Ib - V;
    const double jd = V - (parts[66] + parts[64]) * Ib;
    const double c92 = V - parts[64] * Ib;
    guess("js", js);
    guess("jd", jd);
    guess("c92", c92);

    // Every capacitor in its DC steady state for the guessed voltages: the
    // history current that makes its companion model carry no current.
    for (std::size_t j = 0; j < net.cs.size() && j < runner.x.size() && j < runner.sys.capG.size(); ++j) {
        const dk::Net::R2& c = net.cs[j];
        runner.x[j] = -(node[static_cast<std::size_t>(c.a)] - node[static_cast<std::size_t>(c.b)]) * runner.sys.capG[j];
    }
    for (std::size_t k = 0; k < net.ports.size() && k < runner.v.size(); ++k) {
        const dk::Net::Port& pt = net.ports[k];
        runner.v[k] = node[static_cast<std::size_t>(pt.a)] - node[static_cast<std::size_t>(pt.b)];
    }
    runner.vLast = runner.v;
    jdRef = jd;
}

}  // namespace zv
