// zv-clap-host: a command-line CLAP host. Loads a .clap by path and prints
// what the plug-in offers, renders a sound file through it, and saves or
// loads its state.

#include <sndfile.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "clap_host.h"
#include "host_gui.h"

namespace {

// Settings gathered from the command line before the plug-in is loaded; the defaults here are what
// an option left out leaves in place, and only --info, --render, --load, --save, --set, --gui and
// --screenshot count as actions.
struct Options {
    std::string plugin;
    std::string id;
    bool info = false;
    bool help = false;
    bool version = false;
    std::string load, save, renderIn, renderOut;
    std::vector<std::string> sets;
    // Frames per process call for --render; --block keeps it within 1 to 1048576.
    uint32_t block = 256;
    int layout = 0;  // 0 from the file, 1 mono, 2 stereo
    int bits = 0;    // 0: 32-bit float output
    bool keepLatency = false;
    // Used for --info's latency reading and for activating the editor; --render ignores it and
    // runs at the input file's own rate.
    double rate = 48000;
    bool gui = false;
    std::string screenshot;
};

// A whole number from lo to hi, digits only.
bool parseCount(const char* s, unsigned long lo, unsigned long hi, unsigned long& v) {
    // Digits only, so signs, spaces and hex are refused before strtoul sees them; the
    // ten-character cap means "00000000008" fails even though its value is in range.
    if (!*s || std::strspn(s, "0123456789") != std::strlen(s) || std::strlen(s) > 10) return false;
    v = std::strtoul(s, nullptr, 10);
    return v >= lo && v <= hi;
}

// A finite number, the whole text (surrounding spaces allowed).
bool parseNumber(const std::string& s, double& v) {
    const char* p = s.c_str();
    char* end = nullptr;
    // errno is cleared so that an ERANGE left by an earlier call is not taken for this one; strtod
    // may also set it for values too small to hold, so those are refused too.
    errno = 0;
    v = std::strtod(p, &end);
    // "inf" and "nan" parse but fail the finite check; leading whitespace is skipped by strtod
    // itself.
    if (end == p || errno == ERANGE || !std::isfinite(v)) return false;
    while (*end == ' ') ++end;
    // Only plain spaces may trail the number, so "3 " passes while "3x" or "3\t" fails.
    return *end == 0;
}

// A whole multiple of step from lo to hi as an option's argument; says what
// was expected when it is not.
bool countArg(const char* option, const char* s, unsigned long lo, unsigned long hi, unsigned long step,
              const char* expected, unsigned long& v) {
    // The step check refuses values inside the range that are not multiples, e.g. --bits 12: 12 %
    // 8 = 4, so the expected text is printed.
    if (parseCount(s, lo, hi, v) && v % step == 0) return true;
    std::fprintf(stderr, "zv-clap-host: %s %s: expected %s\n", option, s, expected);
    return false;
}

// The text is passed on as a std::string; zero, negatives and anything above zvh::kMaxRate are
// refused.
bool parseRate(const char* s, double& rate) {
    return parseNumber(s, rate) && rate > 0 && rate <= zvh::kMaxRate;
}

using Apply = bool (*)(Options&, char** args);

// One command-line option: its name, what follows it, its help and what it does.
// apply returns false after printing why.
struct Option {
    // Matched exactly against the command-line word.
    const char* name;
    const char* alias;  // or null
    // How many command-line words after the option it consumes; apply receives a pointer to the
    // first of them.
    int argc;
    const char* args;   // as shown in the help
    const char* help;   // lines after the first are indented
    Apply apply;
};

// The table sets both the order of the help and what parseArgs recognises; the lambdas capture
// nothing, so they convert to Apply. Those that store a path return false for an empty argument
// without printing, and parseArgs then reports it as empty.
const Option kOptions[] = {
    {"--info", nullptr, 0, "", "print descriptor, extensions, audio ports, latency\n"
                               "and parameters (the default when no other action\n"
                               "is given)",
     [](Options& o, char**) { return o.info = true; }},
    {"--id", nullptr, 1, "ID", "plug-in id to create (default: the factory's first)",
     [](Options& o, char** a) { return !(o.id = a[0]).empty(); }},
    {"--load", nullptr, 1, "FILE", "load the plug-in state from FILE first",
     [](Options& o, char** a) { return !(o.load = a[0]).empty(); }},
    {"--set", nullptr, 1, "P=V",
     "set parameter P (index or name; a unique name prefix\n"
     "will do) to V (a number, or a text the plug-in reads,\n"
     "e.g. 4x); repeatable; applied before the plug-in is\n"
     "activated; a value outside the range is clamped",
     [](Options& o, char** a) {
         // Kept as raw text: names, prefixes and value texts can only be resolved once the plug-in
         // exists, in parseSets.
         o.sets.push_back(a[0]);
         return true;
     }},
    {"--render", nullptr, 2, "IN OUT",
     "process the mono or stereo sound file IN into OUT at\n"
     "IN's sample rate; OUT's extension picks its type (wav,\n"
     "flac, aiff, ogg, ... whatever libsndfile writes);\n"
     "OUT may not be IN",
     [](Options& o, char** a) {
         // Whether OUT is IN is checked in renderFile, where both paths can be compared as files.
         o.renderIn = a[0];
         o.renderOut = a[1];
         return true;
     }},
    {"--bits", nullptr, 1, "N",
     "write integer samples of N bits (8, 16, 24 or 32)\n"
     "instead of 32-bit float (or, for types that hold no\n"
     "float, the widest they hold); warns when samples\n"
     "beyond full scale clip",
     [](Options& o, char** a) {
         unsigned long b = 0;
         // Accepts 8, 16, 24 or 32 only; 0 is left in o.bits for float output.
         if (!countArg("--bits", a[0], 8, 32, 8, "8, 16, 24 or 32", b)) return false;
         o.bits = static_cast<int>(b);
         return true;
     }},
    {"--keep-latency", nullptr, 0, "",
     "keep the plug-in's latency in the output; by default\n"
     "it is dropped from the start and as much silence is\n"
     "rendered after IN, so that OUT lines up with IN",
     [](Options& o, char**) { return o.keepLatency = true; }},
    {"--block", nullptr, 1, "N", "block size in frames for --render, 1 to 1048576\n"
     "(default 256)",
     [](Options& o, char** a) {
         unsigned long b = 0;
         // 1ul << 20 is 1048576, the largest block accepted.
         if (!countArg("--block", a[0], 1, 1ul << 20, 1, "a whole number from 1 to 1048576", b)) return false;
         o.block = static_cast<uint32_t>(b);
         return true;
     }},
    {"--mono", nullptr, 0, "",
     "render in mono; a stereo IN is mixed to (L+R)/2\n"
     "first, as sox -c 1 does",
     [](Options& o, char**) { return (o.layout = 1) != 0; }},
    {"--stereo", nullptr, 0, "",
     "render in stereo; a mono IN feeds both sides (the\n"
     "default is IN's layout; either is asked of the\n"
     "plug-in's configurable ports)",
     [](Options& o, char**) { return (o.layout = 2) != 0; }},
    {"--rate", nullptr, 1, "HZ", "sample rate at which --info (to read the latency), --gui\n"
     "and --screenshot activate the plug-in, at most 1536000\n(default 48000)",
     [](Options& o, char** a) {
         if (parseRate(a[0], o.rate)) return true;
         std::fprintf(stderr, "zv-clap-host: --rate %s: expected a number above 0 and at most 1536000\n", a[0]);
         return false;
     }},
    {"--save", nullptr, 1, "FILE", "save the plug-in state to FILE at the end",
     [](Options& o, char** a) { return !(o.save = a[0]).empty(); }},
    {"--gui", nullptr, 0, "", "show the plug-in's editor until its window is closed",
     [](Options& o, char**) { return o.gui = true; }},
    {"--screenshot", nullptr, 1, "FILE",
     "open the editor in a bare window, run a few timer\n"
     "ticks and write it to FILE as PNG (under xvfb-run it\n"
     "stays off the screen)",
     [](Options& o, char** a) { return !(o.screenshot = a[0]).empty(); }},
    {"--version", nullptr, 0, "", "print the host's version and exit",
     [](Options& o, char**) { return o.version = true; }},
    {"--help", "-h", 0, "", "print this help and exit",
     [](Options& o, char**) { return o.help = true; }},
};

// Each help text is split at its newlines: the first line goes beside "alias, name args" padded to
// 20 columns, the later ones beside an empty lead, e.g. "-h, --help" then "print this help and
// exit".
void printUsage(FILE* f) {
    std::fputs("usage: zv-clap-host PLUGIN.clap [options]\n", f);
    for (const Option& op : kOptions) {
        std::string lead = std::string(op.alias ? op.alias + std::string(", ") : "") + op.name;
        if (*op.args) lead += std::string(" ") + op.args;
        const char* h = op.help;
        bool first = true;
        while (*h) {
            const char* nl = std::strchr(h, '\n');
            const std::string line(h, nl ? nl : h + std::strlen(h));
            std::fprintf(f, "  %-20s %s\n", first ? lead.c_str() : "", line.c_str());
            first = false;
            // Steps past the newline, or onto the terminating null after the last line, which ends
            // the loop.
            h = nl ? nl + 1 : h + line.size();
        }
    }
    std::fputs("Renders of inputs longer than 10 s show progress on standard error when\n"
               "it is a terminal. Exit status: 0 done, 1 a file or the plug-in failed,\n"
               "2 a bad command line.\n",
               f);
}

// False after printing why (exit status 2).
bool parseArgs(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string s = argv[i];
        const Option* op = nullptr;
        // Every entry is compared, so when two entries match, the later one in the table wins.
        for (const Option& c : kOptions)
            if (s == c.name || (c.alias && s == c.alias)) op = &c;
        if (op) {
            // Checks that enough words follow: with argv {prog, a.clap, --render, in.wav}, argc is
            // 4 and i is 2, so 2 + 2 >= 4 reports the missing OUT.
            if (i + op->argc >= argc) {
                std::fprintf(stderr, "zv-clap-host: %s needs %d argument(s): %s %s\n", s.c_str(), op->argc,
                             op->name, op->args);
                return false;
            }
            if (!op->apply(o, argv + i + 1)) {
                // Options that print their own reason (countArg, --rate) fail on non-empty text;
                // an empty first argument gets this message instead.
                if (op->argc > 0 && !*argv[i + 1])
                    std::fprintf(stderr, "zv-clap-host: %s: the argument is empty\n", op->name);
                return false;
            }
            // Skips the words the option consumed so they are not read as the plug-in path.
            i += op->argc;
        } else if (s.size() > 1 && s[0] == '-') {
            std::fprintf(stderr, "zv-clap-host: unknown option %s (see --help)\n", s.c_str());
            return false;
        } else if (o.plugin.empty()) {
            o.plugin = s;
        } else {
            std::fprintf(stderr, "zv-clap-host: unexpected argument %s (see --help)\n", s.c_str());
            return false;
        }
    }
    // --help and --version need no plug-in; main acts on them before loading anything.
    if (o.help || o.version) return true;
    if (o.plugin.empty()) {
        std::fprintf(stderr, "zv-clap-host: no plug-in given (see --help)\n");
        return false;
    }
    // Format options such as --bits, --block or --mono alone are not actions, so the default
    // --info applies with them.
    if (o.renderIn.empty() && o.load.empty() && o.save.empty() && o.sets.empty() && !o.gui &&
        o.screenshot.empty())
        o.info = true;
    return true;
}

// What a parameter takes, for a refused --set.
std::string validTexts(zvh::Host& h, const clap_param_info& p) {
    std::string s;
    if (p.flags & CLAP_PARAM_IS_STEPPED) {
        s = "valid texts:";
        // Every whole step from min to max: a range of 0 to 2 lists the texts of 0, 1 and 2.
        for (double v = p.min_value; v <= p.max_value; v += 1)
            s += std::string(v > p.min_value ? ", " : " ") + "\"" + zvh::valueText(h, p.id, v) + "\"";
        char range[96];
        std::snprintf(range, sizeof range, ", or a number from %g to %g", p.min_value, p.max_value);
        return s + range;
    }
    char range[96];
    std::snprintf(range, sizeof range, "valid: a number from %g to %g", p.min_value, p.max_value);
    // The fixed range text is joined with the texts the plug-in shows at both ends.
    return range + (" (shown as \"" + zvh::valueText(h, p.id, p.min_value) + "\" to \"" +
                    zvh::valueText(h, p.id, p.max_value) + "\")");
}

// "P=V" into parameter events; V is a plain number or the plug-in's own text.
// Says when a value lies outside the range (the plug-in clamps it).
bool parseSets(zvh::Host& h, const std::vector<std::string>& sets, zvh::EventList& ev) {
    for (const std::string& s : sets) {
        // Split at the first '=', so a value may contain '=' while a name cannot.
        const size_t eq = s.find('=');
        if (eq == std::string::npos) {
            std::fprintf(stderr, "zv-clap-host: --set %s: expected P=V\n", s.c_str());
            return false;
        }
        clap_param_info info{};
        // A plug-in without the params extension has no parameter to set, so every --set fails
        // here.
        if (!h.params || !zvh::findParam(h, s.substr(0, eq), info)) {
            std::fprintf(stderr, "zv-clap-host: --set %s: no such parameter (or the name is ambiguous)\n",
                         s.c_str());
            return false;
        }
        const std::string text = s.substr(eq + 1);
        double v = 0;
        // A plain number is tried first, so "2" is always a value and never the plug-in's text
        // "2"; only text that is not a number goes to text_to_value, whose result must also be
        // finite.
        if (!parseNumber(text, v) &&
            !(h.params->text_to_value(h.plugin, info.id, text.c_str(), &v) && std::isfinite(v))) {
            std::fprintf(stderr, "zv-clap-host: --set %s: %s does not take \"%s\"; %s\n", s.c_str(), info.name,
                         text.c_str(), validTexts(h, info).c_str());
            return false;
        }
        // The event keeps the value outside the range unchanged; only this note is printed. With a
        // range of 0 to 10, V=12 prints "clamped to 10" and 12 is pushed.
        if (v < info.min_value || v > info.max_value) {
            const double c = v < info.min_value ? info.min_value : info.max_value;
            std::fprintf(stderr, "zv-clap-host: note: --set %s: %g is outside %g .. %g, clamped to %g (%s)\n",
                         s.c_str(), v, info.min_value, info.max_value, c, zvh::valueText(h, info.id, c).c_str());
        }
        zvh::pushValue(ev, info.id, v);
    }
    return true;
}

// Names are ordered by bit number from bit 0; bits above 16 are not named. Flags 0x21 (bits 0 and
// 5) print as "stepped,automatable", and no flag prints "-".
std::string flagNames(uint32_t f) {
    static const char* names[] = {"stepped",         "periodic",          "hidden",
                                  "readonly",        "bypass",            "automatable",
                                  "per-note",        "per-key",           "per-channel",
                                  "per-port",        "modulatable",       "mod-per-note",
                                  "mod-per-key",     "mod-per-channel",   "mod-per-port",
                                  "requires-process", "enum"};
    std::string s;
    for (int b = 0; b < 17; ++b)
        if (f & (1u << b)) s += std::string(s.empty() ? "" : ",") + names[b];
    return s.empty() ? "-" : s;
}

void printInfo(zvh::Host& h, double rate) {
    const clap_plugin_descriptor* d = h.plugin->desc;
    std::printf("descriptor\n");
    std::printf("  clap version: %u.%u.%u\n", d->clap_version.major, d->clap_version.minor, d->clap_version.revision);
    // The optional descriptor strings may be null and print as empty; id and name are printed as
    // given.
    std::printf("  id: %s\n  name: %s\n  vendor: %s\n  version: %s\n", d->id, d->name, d->vendor ? d->vendor : "",
                d->version ? d->version : "");
    std::printf("  url: %s\n  manual url: %s\n  support url: %s\n", d->url ? d->url : "",
                d->manual_url ? d->manual_url : "", d->support_url ? d->support_url : "");
    std::printf("  description: %s\n  features:", d->description ? d->description : "");
    for (const char* const* f = d->features; f && *f; ++f) std::printf(" %s", *f);
    std::printf("\n");
    std::printf("entry clap version: %u.%u.%u\n", h.entry->clap_version.major, h.entry->clap_version.minor,
                h.entry->clap_version.revision);

    // Only these ids are asked for; an extension the plug-in offers under any other id does not
    // appear in the list.
    static const char* known[] = {"clap.audio-ports",
                                  "clap.audio-ports-config",
                                  "clap.configurable-audio-ports/1",
                                  "clap.configurable-audio-ports.draft1",
                                  "clap.gui",
                                  "clap.latency",
                                  "clap.note-ports",
                                  "clap.params",
                                  "clap.render",
                                  "clap.state",
                                  "clap.state-context/2",
                                  "clap.tail",
                                  "clap.thread-pool",
                                  "clap.timer-support",
                                  "clap.voice-info",
                                  "clap.preset-load",
                                  "clap.posix-fd-support",
                                  "clap.remote-controls/2",
                                  "clap.note-name",
                                  "clap.param-indication/4",
                                  "clap.audio-ports-activation/2",
                                  "clap.context-menu/1",
                                  "clap.surround/4",
                                  "clap.ambisonic/3"};
    std::printf("extensions:");
    for (const char* id : known)
        if (h.plugin->get_extension(h.plugin, id)) std::printf(" %s", id);
    std::printf("\n");

    // dir runs 1 then 0, so input ports print before output ports.
    for (int dir = 1; dir >= 0; --dir) {
        const bool input = dir == 1;
        const uint32_t n = h.ports ? h.ports->count(h.plugin, input) : 0;
        for (uint32_t i = 0; i < n; ++i) {
            clap_audio_port_info p{};
            // A port whose info the plug-in refuses is skipped without a line.
            if (!h.ports->get(h.plugin, i, input, &p)) continue;
            std::printf("%s port %u: id %u \"%s\", %u channel(s), type %s, flags 0x%x, in-place pair %d\n",
                        input ? "input" : "output", i, p.id, p.name, p.channel_count,
                        p.port_type ? p.port_type : "-", p.flags,
                        p.in_place_pair == CLAP_INVALID_ID ? -1 : int(p.in_place_pair));
        }
    }

    if (h.latency) {
        // The latency is read while the plug-in is active at the --rate rate; when activation
        // fails no latency line is printed at all.
        if (zvh::activate(h, rate, 1, 4096)) {
            std::printf("latency: %u samples at %.0f Hz\n", h.latency->get(h.plugin), rate);
            zvh::deactivate(h);
            zvh::pumpMain(h);
        }
    } else {
        std::printf("latency: no latency extension\n");
    }

    const std::vector<clap_param_info> ps = zvh::paramInfos(h);
    std::printf("parameters: %zu\n", ps.size());
    for (const clap_param_info& p : ps) {
        double v = 0;
        zvh::paramValue(h, p.id, v);
        std::printf("  %u \"%s\" [%s] flags %s\n", p.id, p.name, p.module, flagNames(p.flags).c_str());
        std::printf("     range %g .. %g, default %g (%s), value %.17g (%s)\n", p.min_value, p.max_value,
                    p.default_value, zvh::valueText(h, p.id, p.default_value).c_str(), v,
                    zvh::valueText(h, p.id, v).c_str());
        // Stepped parameters list each whole value with its text, as validTexts does; others show
        // only the texts at the ends.
        if (p.flags & CLAP_PARAM_IS_STEPPED) {
            std::printf("     values:");
            for (double s = p.min_value; s <= p.max_value; s += 1)
                std::printf(" %g=\"%s\"", s, zvh::valueText(h, p.id, s).c_str());
            std::printf("\n");
        } else {
            std::printf("     texts: min \"%s\", max \"%s\"\n", zvh::valueText(h, p.id, p.min_value).c_str(),
                        zvh::valueText(h, p.id, p.max_value).c_str());
        }
    }
}

// Asks the configurable ports for `channels` on both sides; quietly keeps the
// plug-in's own layout when it cannot.
void configure(zvh::Host& h, uint32_t channels) {
    // Without the configurable-audio-ports extension nothing is asked and the plug-in's ports stay
    // as they are.
    if (!h.cap) return;
    const char* type = channels == 1 ? CLAP_PORT_MONO : CLAP_PORT_STEREO;
    // The same channel count and port type are requested for input port 0 and output port 0.
    const clap_audio_port_configuration_request req[2] = {{true, 0, channels, type, nullptr},
                                                          {false, 0, channels, type, nullptr}};
    // A refusal is only a note: the render goes on with the plug-in's own layout.
    if (!h.cap->apply_configuration(h.plugin, req, 2))
        std::fprintf(stderr, "zv-clap-host: note: the plug-in keeps its port layout (%s refused)\n", type);
}

// Progress on standard error, one line rewritten in place.
void showProgress(size_t done, size_t total, double rate) {
    // A total of zero shows as 100%; \r rewrites the same terminal line, and the newline comes
    // once done reaches total.
    const int pct = total ? static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(total)) : 100;
    std::fprintf(stderr, "\rzv-clap-host: rendering %3d%% (%.1f of %.1f s)", pct, static_cast<double>(done) / rate,
                 static_cast<double>(total) / rate);
    if (done >= total) std::fputc('\n', stderr);
    std::fflush(stderr);
}

// Inputs longer than this show progress on a terminal.
constexpr double kProgressSeconds = 10;

// Parameters away from their defaults, as the plug-in shows them.
std::string settings(zvh::Host& h) {
    std::string s;
    for (const clap_param_info& p : zvh::paramInfos(h)) {
        double v = 0;
        // Parameters whose value cannot be read, or equals the default exactly, are left out.
        if (!zvh::paramValue(h, p.id, v) || v == p.default_value) continue;
        s += std::string(s.empty() ? "" : ", ") + p.name + " " + zvh::valueText(h, p.id, v);
    }
    return s.empty() ? "defaults" : s;
}

// Counts samples beyond full scale and the peak, for integer output.
size_t clipped(const std::vector<float>& audio, float& peak) {
    size_t n = 0;
    peak = 0;
    for (float x : audio) {
        const float a = std::fabs(x);
        // Exactly full scale (±1.0) is not counted; only magnitudes above it are.
        if (a > 1.0f) ++n;
        if (a > peak) peak = a;
    }
    return n;
}

int renderFile(zvh::Host& h, const Options& o, const zvh::EventList& events) {
    // Checked before anything is read or written, so a clash never touches the input.
    if (zvh::sameFile(o.renderIn, o.renderOut)) {
        std::fprintf(stderr, "zv-clap-host: %s is the input file; refusing to overwrite it\n", o.renderOut.c_str());
        return 1;
    }
    std::vector<float> in;
    uint32_t inCh = 0;
    double rate = 0;
    std::string err, warning;
    if (!zvh::readAudio(o.renderIn, in, inCh, rate, err, &warning)) {
        std::fprintf(stderr, "zv-clap-host: %s\n", err.c_str());
        return 1;
    }
    if (!warning.empty()) std::fprintf(stderr, "zv-clap-host: warning: %s\n", warning.c_str());
    if (inCh > 2) {
        std::fprintf(stderr, "zv-clap-host: %s: %u channels; the host renders mono and stereo files only\n",
                     o.renderIn.c_str(), inCh);
        return 1;
    }
    // Written as a negation so that a NaN rate fails as well.
    if (!(rate > 0 && rate <= zvh::kMaxRate)) {
        std::fprintf(stderr, "zv-clap-host: %s: a sample rate of %.0f Hz is beyond what hosts offer (1 to %.0f Hz)\n",
                     o.renderIn.c_str(), rate, zvh::kMaxRate);
        return 1;
    }
    // Must come before outputFormat, which reads the output channel count after this request;
    // layout 0 means the input's own count.
    configure(h, o.layout == 0 ? inCh : static_cast<uint32_t>(o.layout));
    int format = 0;
    std::string formatName;
    // Picks the file type and sample format from OUT's extension, --bits, channels and rate, or
    // says why none fits.
    if (!zvh::outputFormat(o.renderOut, o.bits, zvh::portChannels(h, false), rate, format, formatName, err)) {
        std::fprintf(stderr, "zv-clap-host: %s\n", err.c_str());
        return 1;
    }

    zvh::RenderSetup setup;
    setup.rate = rate;
    setup.block = o.block;
    setup.compensateLatency = !o.keepLatency;
    // Frames are in.size() / inCh; at 48000 Hz progress shows for inputs over 480000 frames, and
    // only when standard error is a terminal.
    if (isatty(STDERR_FILENO) && static_cast<double>(in.size() / inCh) > kProgressSeconds * rate) {
        setup.progress = [last = -1, rate](size_t done, size_t total) mutable {
            const int pct = static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(total));
            // Prints only when the whole percentage changes, but always on the final call so the
            // closing newline is written.
            if (pct == last && done < total) return;
            last = pct;
            showProgress(done, total, rate);
        };
    }
    zvh::RenderResult out;
    if (!zvh::render(h, setup, in, inCh, events, out)) {
        std::fprintf(stderr, "zv-clap-host: render: %s\n", h.error.c_str());
        return 1;
    }
    if (!zvh::writeAudio(o.renderOut, out.audio, out.channels, rate, err, format)) {
        std::fprintf(stderr, "zv-clap-host: %s\n", err.c_str());
        return 1;
    }
    float peak = 0;
    // Float output keeps samples beyond full scale, so they are counted only for the other
    // formats.
    const size_t n = zvh::isFloatFormat(format) ? 0 : clipped(out.audio, peak);
    if (n)
        std::fprintf(stderr,
                     "zv-clap-host: warning: %s: %zu sample(s) beyond full scale (peak %+.1f dBFS) %s; %s\n",
                     o.renderOut.c_str(), n, 20 * std::log10(peak),
                     zvh::isIntegerFormat(format) ? "clipped" : "may clip in this codec",
                     o.bits ? "the default 32-bit float output keeps them"
                            : "this type holds no float samples, wav, aiff or caf keep them");
    // The summary goes to standard output, while notes and warnings go to standard error.
    std::printf("rendered %zu frames at %.0f Hz, %u -> %u channel(s), blocks of %u, latency %u %s: %s (%s)\n",
                in.size() / inCh, rate, zvh::portChannels(h, true), out.channels, o.block, out.latency,
                o.keepLatency ? "kept" : "compensated", o.renderOut.c_str(), formatName.c_str());
    std::printf("settings: %s\n", settings(h).c_str());
    return 0;
}

// The editor embedded in a window of this host: shown until closed (--gui),
// or painted in a bare window and written as PNG (--screenshot).
int showEditor(zvh::Host& h, const Options& o) {
    zvh::Editor e;
    int rc = 0;
    // The editor of an active plug-in, as in a host's project; an inactive
    // one still shows its panel.
    const bool activated = zvh::activate(h, o.rate, 1, o.block);
    // Opening continues even when activation failed; the third argument is true only for
    // --screenshot.
    if (!zvh::openEditor(h, e, !o.gui)) {
        std::fprintf(stderr, "zv-clap-host: editor: %s\n", e.error.c_str());
        rc = 1;
    } else if (o.gui) {
        rc = zvh::runEditor(h, e);
    } else {
        // About a second of timer ticks: the response plot's circuit is
        // built meanwhile and its curves are painted.
        for (int i = 0; i < 30; ++i) {
            zvh::tickEditor(h);
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
        if (!zvh::snapshot(h, e, o.screenshot)) {
            std::fprintf(stderr, "zv-clap-host: screenshot: %s\n", e.error.c_str());
            rc = 1;
        }
    }
    // Called on every path, including a failed open; deactivation follows only when activation
    // succeeded.
    zvh::closeEditor(h, e);
    if (activated) zvh::deactivate(h);
    return rc;
}

// The actions run in a fixed order: load state, --set values, render, editor, save, then --info,
// so a saved state and the printed values include everything done before them.
int run(const Options& o) {
    zvh::Host h;
    // An empty --id passes null, so create picks the factory's first plug-in.
    if (!zvh::open(h, o.plugin) || !zvh::create(h, o.id.empty() ? nullptr : o.id.c_str())) {
        std::fprintf(stderr, "zv-clap-host: %s: %s\n", o.plugin.c_str(), h.error.c_str());
        // Closed even when only opening failed.
        zvh::close(h);
        return 1;
    }
    int rc = 0;
    std::string err;
    if (!o.load.empty()) {
        std::string data;
        if (!zvh::readFile(o.load, data, err)) {
            std::fprintf(stderr, "zv-clap-host: %s\n", err.c_str());
            rc = 1;
        } else if (!zvh::loadState(h, data)) {
            std::fprintf(stderr, "zv-clap-host: %s: the plug-in refused the state\n", o.load.c_str());
            rc = 1;
        }
        // Runs whether or not the state was read and accepted.
        zvh::pumpMain(h);
    }
    zvh::EventList sets;
    // A bad --set exits with the command-line status 2 even though the plug-in is already loaded.
    if (rc == 0 && !parseSets(h, o.sets, sets)) rc = 2;
    // Settings reach the plug-in before activation, as a DAW's offline render
    // restores a project: the amplifier is built for them from the first sample.
    zvh::EventList firstBlock;
    if (rc == 0 && !sets.events.empty()) {
        // When flush does not deliver the values, they are kept and handed to the render as its
        // first block's events.
        if (!zvh::flush(h, sets)) firstBlock = sets;
        zvh::pumpMain(h);
    }
    if (rc == 0 && !o.renderIn.empty()) rc = renderFile(h, o, firstBlock);
    if (rc == 0 && (o.gui || !o.screenshot.empty())) rc = showEditor(h, o);
    // Saved after render and editor, so changes made in the editor are in the file.
    if (rc == 0 && !o.save.empty()) {
        std::string data;
        if (!zvh::saveState(h, data)) {
            std::fprintf(stderr, "zv-clap-host: the plug-in could not save its state\n");
            rc = 1;
        } else if (!zvh::writeFile(o.save, data, err)) {
            std::fprintf(stderr, "zv-clap-host: %s\n", err.c_str());
            rc = 1;
        }
    }
    // Last, so the printed values reflect loaded state, --set values and editor changes; it runs
    // only if everything before succeeded.
    if (rc == 0 && o.info) printInfo(h, o.rate);
    zvh::close(h);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    // Any command-line error exits with 2, as the help text states.
    if (!parseArgs(argc, argv, o)) return 2;
    if (o.help) {
        printUsage(stdout);
        return 0;
    }
    if (o.version) {
        // The CLAP version printed is the one the host was built against, next to the libsndfile
        // version string.
        std::printf("zv-clap-host %s (CLAP %u.%u.%u, %s)\n", ZV_VERSION, CLAP_VERSION_MAJOR, CLAP_VERSION_MINOR,
                    CLAP_VERSION_REVISION, sf_version_string());
        return 0;
    }
    // Library calls may still throw (out of memory for a huge input).
    try {
        // Failures inside run come back as status 1 or 2; a thrown exception becomes status 1 with
        // its message.
        return run(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zv-clap-host: %s\n", e.what());
        return 1;
    }
}
