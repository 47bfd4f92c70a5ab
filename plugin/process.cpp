// The audio path. Until the amplifiers are built at activation every block
// takes the host's and the editor's events and answers with silence.

#include <chrono>
#include <cstring>
#include <xmmintrin.h>

#include "plugin.h"

// Silence on every channel of every output port: 32-bit buffers when the
// port has them, else 64-bit ones.
void zeroOut(const clap_process* process) {
    if (!process->audio_outputs) return;
    const uint32_t frames = process->frames_count;
    for (uint32_t o = 0; o < process->audio_outputs_count; ++o) {
        const clap_audio_buffer& b = process->audio_outputs[o];
        for (uint32_t c = 0; c < b.channel_count; ++c) {
            if (b.data32) {
                if (b.data32[c]) std::memset(b.data32[c], 0, frames * sizeof(float));
            } else if (b.data64) {
                if (b.data64[c]) std::memset(b.data64[c], 0, frames * sizeof(double));
            }
        }
    }
}

static void pl_process_impl(Plugin* p, const clap_process* process) {
    apply_events(p, process->in_events);
    emit_gui(p, process->out_events);
    if (!p->amp[0] || process->audio_inputs_count == 0 || process->audio_outputs_count == 0) {
        zeroOut(process);
        return;
    }
}

// [audio-thread & active & processing] Flush-to-zero and denormals-are-zero
// for the whole call; an exception gives one silent block.
clap_process_status pl_process(const clap_plugin* plugin, const clap_process* process) {
    Plugin* p = toPlugin(plugin);
    const unsigned csr = _mm_getcsr();
    _mm_setcsr(csr | 0x8040);
    if (process) {
        try {
            pl_process_impl(p, process);
        } catch (...) {
            zeroOut(process);
        }
    }
    p->lastProcessEnd =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    _mm_setcsr(csr);
    return CLAP_PROCESS_CONTINUE;
}
