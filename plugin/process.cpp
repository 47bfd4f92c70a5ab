// The audio path: parameter hand-over, restarts, input reference, the two
// channel amplifiers with the 31-sample delay at 1x, output level and fades,
// meters, CPU figure and idle detection. Audio thread only; nothing here
// allocates or frees except for a block longer than announced (work
// buffers): circuit rebuilds and amplifier copies reuse their storage.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "amp.h"
#include "plugin.h"

namespace {

// Parameters whose change is faded out and in: every listed one but speaker
// and output (the amplifier crossfades those), oversampling (the worker) and
// the input reference.
constexpr int kFaded[] = {P_PAD, P_LOCUT, P_CONTOUR, P_HIBOOST, P_BSW, P_BIAMP, P_PWR, P_TAP};

constexpr double kPi = 3.14159265358979323846;

// Samples of a duration (s) at the base rate, at least one.
int32_t fadeSamples(double seconds, double rate) {
    const long n = std::lround(seconds * rate);
    return n > 1 ? static_cast<int32_t>(n) : 1;
}

double levelGain(const Plugin* p) { return std::pow(10.0, p->params[P_OUTDB].load() / 20.0); }

// One channel in place, then at 1x the 31-sample ring: the plug-in's output
// is 31 samples late at every factor (the oversampling filters delay as much).
void runChannel(zv::Amp* a, LatencyRing& r, float* x, uint32_t n) {
    a->process(x, static_cast<int>(n));
    if (a->os != 1) return;
    for (uint32_t i = 0; i < n; ++i) {
        std::swap(x[i], r.buf[r.pos]);
        r.pos = r.pos == 30 ? 0 : r.pos + 1;
    }
}

void runSpan(Plugin* p, uint32_t start, uint32_t count, bool runBoth) {
    runChannel(p->amp[0], p->ring[0], p->bufL.data() + start, count);
    if (runBoth) runChannel(p->amp[1], p->ring[1], p->bufR.data() + start, count);
}

// Channel c of a port into dst, converted from 64-bit when the port has only
// those; zeros when there is no such channel.
void readChannel(const clap_audio_buffer& b, uint32_t c, float* dst, uint32_t frames) {
    if (b.data32) {
        const float* s = c < b.channel_count ? b.data32[c] : nullptr;
        if (s)
            std::memcpy(dst, s, frames * sizeof(float));
        else
            std::memset(dst, 0, frames * sizeof(float));
    } else if (b.data64) {
        const double* s = c < b.channel_count ? b.data64[c] : nullptr;
        for (uint32_t i = 0; i < frames; ++i) dst[i] = s ? static_cast<float>(s[i]) : 0.0f;
    } else {
        std::memset(dst, 0, frames * sizeof(float));
    }
}

void writeChannel(const clap_audio_buffer& b, uint32_t c, const float* src, uint32_t frames) {
    if (b.data32) {
        if (b.data32[c]) std::memcpy(b.data32[c], src, frames * sizeof(float));
    } else if (b.data64) {
        if (double* d = b.data64[c])
            for (uint32_t i = 0; i < frames; ++i) d[i] = src[i];
    }
}

// Bits of the channels of a port: silence is constant on every channel.
uint64_t allChannels(const clap_audio_buffer& b) {
    return b.channel_count >= 64 ? ~uint64_t{0} : (uint64_t{1} << b.channel_count) - 1;
}

void zeroPort(clap_audio_buffer& b, uint32_t frames) {
    b.constant_mask = allChannels(b);
    for (uint32_t c = 0; c < b.channel_count; ++c) {
        if (b.data32) {
            if (b.data32[c]) std::memset(b.data32[c], 0, frames * sizeof(float));
        } else if (b.data64) {
            if (b.data64[c]) std::memset(b.data64[c], 0, frames * sizeof(double));
        }
    }
}

float peakOf(const float* x, uint32_t n, float m) {
    for (uint32_t i = 0; i < n; ++i) {
        const float a = std::fabs(x[i]);
        if (a > m) m = a;
    }
    return m;
}

// Drive meters from one amplifier's peaks, which are cleared: input and EQ
// stages relative to the op-amp rail, boost relative to 6 V, the power amps
// as sine power in watts (300 W amp into 4 ohm, 100 W amp into 8 ohm).
void takeMeters(zv::Amp* a, double m[5]) {
    const double rail = a->parts[102];
    m[0] = a->peakInput / rail;
    m[1] = a->peakEq / rail;
    m[2] = a->peakBoost / 6.0;
    m[3] = a->peak300 * a->peak300 / (2.0 * 4.0);
    m[4] = a->peak100 * a->peak100 / (2.0 * 8.0);
    a->peakInput = a->peakEq = a->peakBoost = a->peak300 = a->peak100 = 0.0;
}

// Parameters into both amplifiers at once (the right one only while it
// follows the left), remembered as applied.
void applyNow(Plugin* p) {
    for (int i = 0; i < N_PARAMS; ++i) p->applied[i] = p->params[i].load();
    p->applyTo(p->amp[0], false);
    if (!p->amp1Stale) p->applyTo(p->amp[1], false);
}

}  // namespace

void Plugin::applyTo(zv::Amp* a, bool immediate) {
    if (!a) return;
    a->inGain = params[P_LEVEL].load() / 1000;  // volts of the instrument's peak per unit of full scale
    a->speaker = params[P_SPEAKER].load() > 0.5;
    a->paClip = params[P_PWR].load() > 0.5;
    a->directOut = params[P_DIR].load() > 0.5;
    a->target = toSetting(params);
    const zv::Setting& c = a->core.setting;
    const zv::Setting& t = a->target;
    if (c.pad != t.pad || c.loCut != t.loCut || c.midContour != t.midContour || c.hiBoost != t.hiBoost ||
        c.boostOn != t.boostOn || c.biAmp != t.biAmp || c.taper != t.taper) {
        // New switches and taper now, with the knobs where the circuit has them;
        // a glide step's crossfade from the circuit of the old switches ends.
        a->core.apply(zv::withSwitches(c, t));
        a->fadeSteps = 0;
    }
    if (immediate) {
        a->core.apply(a->target);
        a->fadeSteps = 0;
        a->inGainCur = a->inGain;
        a->spkMix = a->speaker ? 1.0 : 0.0;
        a->directMix = a->directOut ? 1.0 : 0.0;
        a->glideCount = 0;
    }
}

// Silence on every channel of every output port: 32-bit buffers when the
// port has them, else 64-bit ones.
void zeroOut(const clap_process* process) {
    if (!process->audio_outputs) return;
    for (uint32_t o = 0; o < process->audio_outputs_count; ++o) zeroPort(process->audio_outputs[o], process->frames_count);
}

static void pl_process_impl(Plugin* p, const clap_process* pr) {
    // Events: host values first, then the editor's queue.
    apply_events(p, pr->in_events);
    emit_gui(p, pr->out_events);

    // Guards.
    if (!p->amp[0] || pr->audio_inputs_count == 0 || pr->audio_outputs_count == 0 || !pr->audio_inputs ||
        !pr->audio_outputs) {
        zeroOut(pr);
        return;
    }
    const uint32_t frames = pr->frames_count;
    if (frames == 0) return;

    // Work buffers: only a block longer than announced reallocates.
    if (p->bufL.size() < frames) {
        p->bufL.assign(static_cast<size_t>(frames) + 16, 0.0f);
        p->bufR.assign(static_cast<size_t>(frames) + 16, 0.0f);
    }
    float* const L = p->bufL.data();
    float* const R = p->bufR.data();
    const double rate = p->sampleRate;

    // Only the first ports count.
    const clap_audio_buffer& in = pr->audio_inputs[0];
    clap_audio_buffer& out = pr->audio_outputs[0];
    const bool stereo = in.channel_count >= 2 && out.channel_count >= 2;
    handOver(p);

    // Gap rule: a pause longer than three blocks and 0.2 s restarts. In real
    // time a pause is one on the clock, whatever the host's steady time says
    // (some hosts advance it only over the frames they process). An offline
    // render takes the time it takes: there only a steady time that skips
    // frames is a gap, and one that goes backwards tells nothing. Steady
    // times are compared unsigned: a block's end can lie past INT64_MAX.
    const double limit = gapLimit(frames, rate);
    if (!p->idle.load()) {
        if (p->offline.load()) {
            const auto at = static_cast<uint64_t>(pr->steady_time);
            if (pr->steady_time >= 0 && p->lastSteadyEnd != 0 && at > p->lastSteadyEnd &&
                static_cast<double>(at - p->lastSteadyEnd) > limit * rate)
                p->resetPending.exchange(true);
        } else if (const int64_t last = p->lastProcessEnd.load(); last != 0) {
            if (static_cast<double>(p->clock() - last) * 1e-9 > limit) p->resetPending.exchange(true);
        }
    }
    p->lastSteadyEnd = pr->steady_time >= 0 ? static_cast<uint64_t>(pr->steady_time) + frames : 0;

    // Restart the left amplifier from the prototype with the parameters at once.
    if (p->resetPending.exchange(false) && p->protoAmp) {
        p->dirty.exchange(false);  // before the parameters are read: a change from now on counts
        *p->amp[0] = *p->protoAmp;
        p->applyTo(p->amp[0], true);
        p->switchFade = false;
        p->fadeLen = p->fadePos = p->fadeDir = p->fadeHold = 0;
        for (int i = 0; i < N_PARAMS; ++i) p->applied[i] = p->params[i].load();
        p->outSame = p->amp1Stale = true;
        p->silentSamples = 0;
        p->ring[0] = LatencyRing{};
        p->ring[1] = LatencyRing{};
        p->idle.exchange(false);
        p->outGain = levelGain(p);
        p->outGainCur = -1.0;
    }

    // Parameter changes.
    if (p->dirty.exchange(false)) {
        if (p->switchFade) {
            // A switch change waits for its fade-out; the split takes the latest values.
        } else if (p->fadeDir == 0 && p->outGainCur >= 0.0 && !p->idle.load()) {
            bool fade = false;
            for (int i : kFaded)
                if (!(p->params[i].load() == p->applied[i])) {
                    fade = true;
                    break;
                }
            if (fade) {
                p->switchFade = true;
                p->fadeLen = fadeSamples(0.003, rate);
                p->fadePos = 0;
                p->fadeDir = -1;
                p->fadeHold = 0;
            } else {
                applyNow(p);
            }
        } else {
            applyNow(p);
        }
        p->outGain = levelGain(p);
        p->silentSamples = 0;
    }
    // Another factor wanted and no build under way: ask for one, whatever this
    // block did (a restart above consumes dirty, and with it the change).
    if (desiredOs(p->params) != p->curOs.load() && !p->workerBusy.load() && !p->staged) ask_main(p);

    const int64_t t0 = monotonicNs();

    // Input.
    readChannel(in, 0, L, frames);
    readChannel(in, in.channel_count >= 2 ? 1 : 0, R, frames);

    // Channel plan.
    bool runBoth = false, checkSame = false;
    if (!stereo) {
        p->outSame = p->amp1Stale = true;
    } else if (std::memcmp(L, R, frames * sizeof(float)) == 0) {
        runBoth = !p->outSame;
        checkSame = true;
    } else {
        // Copy first: a copy cut short by an exception leaves the right channel
        // following the left, so a half-copied amp[1] never runs.
        if (p->amp1Stale) {
            *p->amp[1] = *p->amp[0];
            p->ring[1] = p->ring[0];
            p->amp1Stale = false;
        }
        p->outSame = false;
        runBoth = true;
    }

    // Idle: nothing runs until an input sample reaches 1e-6.
    const float inPeak = peakOf(R, frames, peakOf(L, frames, 0.0f));
    if (p->idle.load() && inPeak >= 1e-6f) {
        p->idle.exchange(false);
        p->silentSamples = 0;
    }
    if (p->idle.load()) {
        zeroPort(out, frames);
        return;
    }

    // Automatic input reference: every sample divided by the loudest magnitude
    // seen so far, itself included (at most 1000, at least 0.01: gain <= 100).
    if (p->params[P_REF].load() < 0.5) {
        if (p->peakResetReq.exchange(false)) p->learnedPeak.store(0.0);
        double P = p->learnedPeak.load();
        for (uint32_t i = 0; i < frames; ++i) {
            // A sample with a channel that is not finite is not learned.
            const double l = std::fabs(L[i]);
            const double r = stereo ? std::fabs(R[i]) : 0.0;
            if (std::isfinite(l) && std::isfinite(r)) {
                const double m = l > r ? l : r;
                if (m > P) P = m < 1000.0 ? m : 1000.0;
            }
            const double scale = P < 0.01 ? 100.0 : 1.0 / P;
            L[i] = static_cast<float>(L[i] * scale);
            if (stereo) R[i] = static_cast<float>(R[i] * scale);
        }
        p->learnedPeak.store(P);
    }

    // Amplifiers; a waiting switch change is applied where its fade-out ends.
    int64_t split = -1;
    if (p->switchFade) {
        int64_t n = static_cast<int64_t>(p->fadeLen) - p->fadePos;
        if (n < 0) n = 0;
        if (n > frames) n = frames;
        if (n > 0) runSpan(p, 0, static_cast<uint32_t>(n), runBoth);
        if (n < frames) {
            p->switchFade = false;
            applyNow(p);
            runSpan(p, static_cast<uint32_t>(n), frames - static_cast<uint32_t>(n), runBoth);
            split = n;
        }
    } else {
        runSpan(p, 0, frames, runBoth);
    }

    // Right channel: back to following the left once both outputs agree.
    if (runBoth) {
        if (checkSame) {
            bool same = true;
            for (uint32_t i = 0; i < frames && same; ++i) same = std::fabs(L[i] - R[i]) <= 1e-7f;
            if (same) p->outSame = p->amp1Stale = true;
        }
    } else if (stereo) {
        std::memcpy(R, L, frames * sizeof(float));
    }

    // CPU figure: processing time per block duration, smoothed.
    const double took = static_cast<double>(monotonicNs() - t0) * 1e-9;
    p->cpuLoad.store(0.9 * p->cpuLoad.load() + 0.1 * (took / (frames / rate)));

    const float outPeak = stereo ? peakOf(R, frames, peakOf(L, frames, 0.0f)) : peakOf(L, frames, 0.0f);

    // Output gain (one pole, 20 ms) and the fades it carries. A negative
    // smoothed gain (after a restart) starts at the target.
    double g = p->outGainCur >= 0.0 ? p->outGainCur : p->outGain;
    const double k = 1.0 - std::exp(-1.0 / (0.02 * rate));
    for (uint32_t j = 0; j < frames; ++j) {
        double gain;
        g += (p->outGain - g) * k;
        if (static_cast<int64_t>(j) == split) {
            // The switch change: 31 muted samples (this and 30 held), then a 4 ms fade-in.
            p->fadeLen = fadeSamples(0.004, rate);
            p->fadePos = 0;
            p->fadeDir = +1;
            p->fadeHold = 30;
            gain = 0.0;
        } else if (p->fadeDir == 0) {
            gain = g;
        } else if (p->fadeHold > 0) {
            --p->fadeHold;
            gain = 0.0;
        } else if (p->fadePos < p->fadeLen) {
            const double t = static_cast<double>(p->fadePos) / p->fadeLen;
            const double s = t < 1.0 ? 0.5 - 0.5 * std::cos(kPi * t) : 1.0;  // raised cosine
            ++p->fadePos;
            gain = p->fadeDir < 0 ? (1.0 - s) * g : s * g;
            if (p->fadeDir > 0 && p->fadePos >= p->fadeLen) p->fadeDir = 0;
        } else if (p->fadeDir < 0) {
            gain = 0.0;  // faded out: muted until the swap or the split
        } else {
            gain = g;
            p->fadeDir = 0;
        }
        L[j] = static_cast<float>(L[j] * gain);
        if (stereo) R[j] = static_cast<float>(R[j] * gain);
    }
    p->outGainCur = g;

    // Output: channel 1 carries the right result in stereo, every other one the left.
    for (uint32_t c = 0; c < out.channel_count; ++c) writeChannel(out, c, c == 1 && stereo ? R : L, frames);
    out.constant_mask = 0;

    // Meters, ten times a second.
    if (static_cast<int64_t>(p->meterCount) + frames >= rate / 10) {
        p->meterCount = 0;
        double m[5];
        takeMeters(p->amp[0], m);
        if (runBoth) {
            double r[5];
            takeMeters(p->amp[1], r);
            for (int i = 0; i < 5; ++i)
                if (r[i] > m[i]) m[i] = r[i];
        }
        for (int i = 0; i < 5; ++i) p->meters[i].store(m[i]);
    } else {
        p->meterCount += static_cast<int32_t>(frames);
    }

    // Idle detector: 2 s of silence in and out, with no build in flight.
    if (inPeak < 1e-6f && outPeak < 3e-4f && !p->workerBusy.load())
        p->silentSamples += frames;
    else
        p->silentSamples = 0;
    if (p->silentSamples >= static_cast<int64_t>(2.0 * rate) && !p->idle.load()) {
        p->idle.exchange(true);
        p->cpuLoad.store(0.0);
        for (auto& m : p->meters) m.store(0.0);
    }
}

// [audio-thread & active & processing] Flush-to-zero and denormals-are-zero
// for the whole call; an exception gives one silent block and the next block
// runs normally.
clap_process_status pl_process(const clap_plugin* plugin, const clap_process* process) {
    Plugin* p = toPlugin(plugin);
    const FtzScope ftz;
    if (process) {
        try {
            pl_process_impl(p, process);
        } catch (...) {
            zeroOut(process);
        }
    }
    p->lastFrames.store(process ? process->frames_count : 0);
    p->lastProcessEnd.store(p->clock());
    return CLAP_PROCESS_CONTINUE;
}
