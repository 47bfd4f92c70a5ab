#include "response.h"

#include <cmath>
#include <cstddef>
#include <utility>

#include "ac.h"

namespace zv {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Vented box (Thiele-Small): driver resonance, box tuning, their Q's and the
// compliance ratio.
constexpr double kTauS = 0.004653653306780565;   // 1 / (2 pi 34.2 Hz), s
constexpr double kTauB = 0.0031830988618379067;  // 1 / (2 pi 50 Hz), s
constexpr double kQts = 0.34;
constexpr double kQl = 7.0;
constexpr double kAlpha = 4.3076923076923075;  // 56 / 13
// Voice coil: 0.33 mH in series with 6.15 Ohm.
constexpr double kLvc = 0.00033;
constexpr double kRvc = 6.15;
// Cone break-up low-pass: 4 kHz, Q 0.7.
constexpr double kW0 = 25132.741228718343;  // rad/s
constexpr double kW0Sq = 631654681.6697189;
constexpr double kQ = 0.7;

// Direct out: output tap 2 (node Z); power-amp inputs: taps 0 (pin300) and 1 (pin100).
constexpr int kTapPin300 = 0;
constexpr int kTapPin100 = 1;
constexpr int kTapDirect = 2;

// One conductance block per device from the runner's Jacobian rows (pitch 16).
void deviceBlocks(const Core& core, std::vector<std::vector<double>>& blocks, std::vector<std::pair<int, int>>& pairs) {
    const std::vector<double>& jac = core.runner.jac;
    blocks.reserve(core.runner.devs.size());
    pairs.reserve(core.runner.devs.size());
    for (const dk::Dev& d : core.runner.devs) {
        std::vector<double> blk(static_cast<std::size_t>(d.n) * static_cast<std::size_t>(d.n));
        for (int r = 0; r < d.n; ++r) {
            for (int c = 0; c < d.n; ++c) {
                blk[static_cast<std::size_t>(r * d.n + c)] =
                    jac[static_cast<std::size_t>((d.off + r) * 16 + c)];
            }
        }
        blocks.push_back(std::move(blk));
        pairs.emplace_back(d.off, d.n);
    }
}

}  // namespace

std::complex<double> paGain(const Parts& parts, double w) {
    const double Rf = parts[92];
    const double Rg = parts[93];
    const double Rs = parts[94];
    const double C = parts[95];
    const double Z = (Rg + Rf) / Rg;
    const double t1 = ((Rg + Rs) * Rf + Rg * Rs) * C / Rg;
    const double t2 = Rs * C;
    return std::complex<double>(Z, w * t1) / std::complex<double>(1.0, w * t2);
}

double speakerGain(double w) {
    const double w2 = w * w;
    const double ts2 = kTauS * kTauS;
    const double tb2 = kTauB * kTauB;
    // Vented-box high-pass w^4 ts^2 tb^2 / |D(jw)|.
    const double as = 1.0 - w2 * ts2;
    const double ab = 1.0 - w2 * tb2;
    const double bs = w * kTauS / kQts;
    const double bb = w * kTauB / kQl;
    const double Dr = as * ab - bs * bb - kAlpha * w2 * tb2;
    const double Di = ab * bs + as * bb;
    const double hp = w2 * w2 * ts2 * tb2 / std::abs(std::complex<double>(Dr, Di));
    // Voice-coil low-pass 1 / |1 + jw L/R|.
    const double lp1 = 1.0 / std::abs(std::complex<double>(1.0, w * kLvc / kRvc));
    // Second-order low-pass w0^2 / |w0^2 - w^2 + jw w0/Q|.
    const double lp2 = kW0Sq / std::abs(std::complex<double>(kW0Sq - w2, w * kW0 / kQ));
    return hp * lp1 * lp2;
}

namespace {

// The curve from a magnitude function mag(f, speaker factor): relative to
// 1 kHz, in dB, on the 120-point grid from 20 Hz to 20 kHz.
template <class Mag>
void fillCurve(const Mag& mag, std::vector<double>& out) {
    const double ref = mag(1000.0, kSpeaker1k);
    const double den = ref < 1e-30 ? 1e-30 : ref;  // a NaN reference stays NaN

    out.resize(kCurvePoints);
    for (int p = 0; p < kCurvePoints; ++p) {
        const double f = 20.0 * std::pow(1000.0, p / 119.0);
        const double r = mag(f, speakerGain(kTwoPi * f)) / den;
        // Floor at -240 dB; a NaN ratio lands on the floor too.
        out[static_cast<std::size_t>(p)] = 20.0 * std::log10(r > 1e-12 ? r : 1e-12);
    }
}

}  // namespace

void responseCurve(Core& core, bool directOut, bool speaker, const Setting& setting,
                   std::vector<double>& out) {
    core.apply(setting);

    std::vector<std::vector<double>> blocks;
    std::vector<std::pair<int, int>> pairs;
    deviceBlocks(core, blocks, pairs);

    const dk::Net& net = core.net;
    // Input 0 (the signal source); the supply sources stay as their loads.
    // One solve per frequency gives both power-amp inputs.
    const auto tapNodes = [&](int k) {
        const dk::Net::Out& o = net.outs[static_cast<std::size_t>(k)];
        return std::pair<int, int>(o.a, o.b);
    };
    const std::pair<int, int> taps[2] = {tapNodes(directOut ? kTapDirect : kTapPin100), tapNodes(kTapPin300)};
    // Magnitude at f Hz; spk is the speaker factor to use when it is on.
    const auto mag = [&](double f, double spk) {
        std::complex<double> v[2];
        dk::acResponses(net, blocks, pairs, f, 0, taps, directOut ? 1 : 2, v);
        if (directOut) return std::abs(v[0]);
        const std::complex<double> H = v[0] + v[1];
        const double m = std::abs(H) * std::abs(paGain(core.parts, kTwoPi * f));
        return speaker ? m * spk : m;
    };

    fillCurve(mag, out);
}

void responseCurvePlain(Core& core, bool directOut, bool speaker, const Setting& setting,
                        std::vector<double>& out) {
    core.apply(setting);

    std::vector<std::vector<double>> blocks;
    std::vector<std::pair<int, int>> pairs;
    deviceBlocks(core, blocks, pairs);

    const dk::Net& net = core.net;
    // Input 0 (the signal source); the supply sources stay as their loads.
    const auto tap = [&](int k, double f) {
        const dk::Net::Out& o = net.outs[static_cast<std::size_t>(k)];
        return dk::acResponse(net, blocks, pairs, f, 0, o.a, o.b);
    };
    // Magnitude at f Hz; spk is the speaker factor to use when it is on.
    const auto mag = [&](double f, double spk) {
        if (directOut) return std::abs(tap(kTapDirect, f));
        const std::complex<double> H = tap(kTapPin100, f) + tap(kTapPin300, f);
        const double m = std::abs(H) * std::abs(paGain(core.parts, kTwoPi * f));
        return speaker ? m * spk : m;
    };

    fillCurve(mag, out);
}

}  // namespace zv
