// Writes a short synthetic bass phrase as a mono WAV file: plucked notes
// made of decaying harmonics, so renders and benchmarks have a musical input
// that ships with nothing but this code.
//
//   bassphrase OUT.wav [RATE] [SECONDS]
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "phrase.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT.wav [RATE] [SECONDS]\n", argv[0]);
        return 2;
    }
    const int rate = argc > 2 ? std::atoi(argv[2]) : 48000;
    const double seconds = argc > 3 ? std::atof(argv[3]) : 4.0;
    if (rate < 8000 || rate > 768000 || !(seconds > 0.0) || seconds > 600.0) {
        std::fprintf(stderr, "bassphrase: rate must be 8000..768000 and seconds 0..600\n");
        return 2;
    }
    std::vector<float> buf = zvtools::bassPhrase(rate, seconds);

    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* f = sf_open(argv[1], SFM_WRITE, &info);
    if (!f) {
        std::fprintf(stderr, "bassphrase: cannot write %s: %s\n", argv[1], sf_strerror(nullptr));
        return 1;
    }
    const sf_count_t n = static_cast<sf_count_t>(buf.size());
    const bool ok = sf_writef_float(f, buf.data(), n) == n;
    sf_close(f);
    if (!ok) {
        std::fprintf(stderr, "bassphrase: write error on %s\n", argv[1]);
        return 1;
    }
    return 0;
}
