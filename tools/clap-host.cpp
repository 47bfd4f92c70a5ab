// zv-clap-host: a command-line CLAP host. Loads a .clap by path and prints
// what the plug-in offers, renders a sound file through it, and saves or
// loads its state.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "clap_host.h"
#include "host_gui.h"

namespace {

const char* kUsage =
    "usage: zv-clap-host PLUGIN.clap [options]\n"
    "  --info              print descriptor, extensions, audio ports, latency and parameters\n"
    "                      (the default when no other action is given)\n"
    "  --id ID             plug-in id to create (default: the factory's first)\n"
    "  --load FILE         load the plug-in state from FILE first\n"
    "  --set P=V           set parameter P (index or name, a unique name prefix will do) to V\n"
    "                      (a number, or a text the plug-in understands, e.g. 4x); repeatable;\n"
    "                      delivered as parameter events (first block when rendering)\n"
    "  --render IN OUT     process the sound file IN into the 32-bit float WAV file OUT\n"
    "                      at IN's sample rate\n"
    "  --block N           block size in frames for --render (default 256)\n"
    "  --mono, --stereo    channel layout for --render (default: mono for a mono IN file,\n"
    "                      stereo otherwise); asked of the plug-in's configurable ports\n"
    "  --rate HZ           sample rate at which --info activates to read the latency (default 48000)\n"
    "  --save FILE         save the plug-in state to FILE at the end\n"
    "  --gui               show the plug-in's editor until its window is closed\n"
    "  --screenshot FILE   open the editor in a bare window, run a few timer ticks, write it as\n"
    "                      PNG (run under xvfb-run to keep it off the screen)\n";

struct Options {
    std::string plugin;
    std::string id;
    bool info = false;
    std::string load, save, renderIn, renderOut;
    std::vector<std::string> sets;
    uint32_t block = 256;
    int layout = 0;  // 0 from the file, 1 mono, 2 stereo
    double rate = 48000;
    bool gui = false;
    std::string screenshot;
};

bool parseArgs(int argc, char** argv, Options& o) {
    std::vector<std::string> a(argv + 1, argv + argc);
    for (size_t i = 0; i < a.size(); ++i) {
        auto need = [&](size_t n) {
            if (i + n >= a.size()) {
                std::fprintf(stderr, "%s needs %zu argument(s)\n", a[i].c_str(), n);
                return false;
            }
            return true;
        };
        const std::string& s = a[i];
        if (s == "--info") {
            o.info = true;
        } else if (s == "--id") {
            if (!need(1)) return false;
            o.id = a[++i];
        } else if (s == "--load") {
            if (!need(1)) return false;
            o.load = a[++i];
        } else if (s == "--save") {
            if (!need(1)) return false;
            o.save = a[++i];
        } else if (s == "--set") {
            if (!need(1)) return false;
            o.sets.push_back(a[++i]);
        } else if (s == "--render") {
            if (!need(2)) return false;
            o.renderIn = a[++i];
            o.renderOut = a[++i];
        } else if (s == "--block") {
            if (!need(1)) return false;
            const long b = std::strtol(a[++i].c_str(), nullptr, 10);
            if (b <= 0 || b > 1 << 20) {
                std::fprintf(stderr, "bad block size %s\n", a[i].c_str());
                return false;
            }
            o.block = static_cast<uint32_t>(b);
        } else if (s == "--mono") {
            o.layout = 1;
        } else if (s == "--stereo") {
            o.layout = 2;
        } else if (s == "--rate") {
            if (!need(1)) return false;
            o.rate = std::strtod(a[++i].c_str(), nullptr);
            if (!(o.rate > 0)) {
                std::fprintf(stderr, "bad rate %s\n", a[i].c_str());
                return false;
            }
        } else if (s == "--gui") {
            o.gui = true;
        } else if (s == "--screenshot") {
            if (!need(1)) return false;
            o.screenshot = a[++i];
        } else if (s == "-h" || s == "--help") {
            return false;
        } else if (!s.empty() && s[0] == '-') {
            std::fprintf(stderr, "unknown option %s\n", s.c_str());
            return false;
        } else if (o.plugin.empty()) {
            o.plugin = s;
        } else {
            std::fprintf(stderr, "unexpected argument %s\n", s.c_str());
            return false;
        }
    }
    if (o.plugin.empty()) return false;
    if (o.renderIn.empty() && o.load.empty() && o.save.empty() && o.sets.empty() && !o.gui &&
        o.screenshot.empty())
        o.info = true;
    return true;
}

// "P=V" into parameter events; V is a plain number or the plug-in's own text.
bool parseSets(zvh::Host& h, const std::vector<std::string>& sets, zvh::EventList& ev) {
    for (const std::string& s : sets) {
        const size_t eq = s.find('=');
        if (eq == std::string::npos) {
            std::fprintf(stderr, "--set %s: expected P=V\n", s.c_str());
            return false;
        }
        clap_param_info info{};
        if (!zvh::findParam(h, s.substr(0, eq), info)) {
            std::fprintf(stderr, "--set %s: no such parameter (or the name is ambiguous)\n", s.c_str());
            return false;
        }
        const std::string text = s.substr(eq + 1);
        char* end = nullptr;
        errno = 0;
        double v = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != 0 || errno) {
            if (!h.params->text_to_value(h.plugin, info.id, text.c_str(), &v)) {
                std::fprintf(stderr, "--set %s: the plug-in cannot read \"%s\"\n", s.c_str(), text.c_str());
                return false;
            }
        }
        zvh::pushValue(ev, info.id, v);
    }
    return true;
}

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
    std::printf("  id: %s\n  name: %s\n  vendor: %s\n  version: %s\n", d->id, d->name, d->vendor ? d->vendor : "",
                d->version ? d->version : "");
    std::printf("  url: %s\n  manual url: %s\n  support url: %s\n", d->url ? d->url : "",
                d->manual_url ? d->manual_url : "", d->support_url ? d->support_url : "");
    std::printf("  description: %s\n  features:", d->description ? d->description : "");
    for (const char* const* f = d->features; f && *f; ++f) std::printf(" %s", *f);
    std::printf("\n");
    std::printf("entry clap version: %u.%u.%u\n", h.entry->clap_version.major, h.entry->clap_version.minor,
                h.entry->clap_version.revision);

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

    for (int dir = 1; dir >= 0; --dir) {
        const bool input = dir == 1;
        const uint32_t n = h.ports ? h.ports->count(h.plugin, input) : 0;
        for (uint32_t i = 0; i < n; ++i) {
            clap_audio_port_info p{};
            if (!h.ports->get(h.plugin, i, input, &p)) continue;
            std::printf("%s port %u: id %u \"%s\", %u channel(s), type %s, flags 0x%x, in-place pair %d\n",
                        input ? "input" : "output", i, p.id, p.name, p.channel_count,
                        p.port_type ? p.port_type : "-", p.flags,
                        p.in_place_pair == CLAP_INVALID_ID ? -1 : int(p.in_place_pair));
        }
    }

    if (h.latency) {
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
    if (!h.cap) return;
    const char* type = channels == 1 ? CLAP_PORT_MONO : CLAP_PORT_STEREO;
    const clap_audio_port_configuration_request req[2] = {{true, 0, channels, type, nullptr},
                                                          {false, 0, channels, type, nullptr}};
    if (!h.cap->apply_configuration(h.plugin, req, 2))
        std::fprintf(stderr, "note: the plug-in keeps its port layout (%s refused)\n", type);
}

bool readFile(const std::string& path, std::string& data) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    data.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad();
}

bool writeFile(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(f);
}

// The editor embedded in a window of this host: shown until closed (--gui),
// or painted off screen and written as PNG (--screenshot).
int showEditor(zvh::Host& h, const Options& o) {
    zvh::Editor e;
    int rc = 0;
    if (!zvh::openEditor(h, e, !o.gui)) {
        std::fprintf(stderr, "editor: %s\n", e.error.c_str());
        rc = 1;
    } else if (o.gui) {
        rc = zvh::runEditor(h, e);
    } else {
        for (int i = 0; i < 5; ++i) zvh::tickEditor(h);
        if (!zvh::snapshot(e, o.screenshot)) {
            std::fprintf(stderr, "screenshot: %s\n", e.error.c_str());
            rc = 1;
        }
    }
    zvh::closeEditor(h, e);
    return rc;
}

int run(const Options& o) {
    zvh::Host h;
    if (!zvh::open(h, o.plugin) || !zvh::create(h, o.id.empty() ? nullptr : o.id.c_str())) {
        std::fprintf(stderr, "%s: %s\n", o.plugin.c_str(), h.error.c_str());
        zvh::close(h);
        return 1;
    }
    int rc = 0;
    zvh::EventList sets;
    if (!o.load.empty()) {
        std::string data;
        if (!readFile(o.load, data)) {
            std::fprintf(stderr, "%s: cannot read\n", o.load.c_str());
            rc = 1;
        } else if (!zvh::loadState(h, data)) {
            std::fprintf(stderr, "%s: the plug-in refused the state\n", o.load.c_str());
            rc = 1;
        }
        zvh::pumpMain(h);
    }
    if (rc == 0 && !parseSets(h, o.sets, sets)) rc = 2;
    if (rc == 0 && !o.renderIn.empty()) {
        std::vector<float> in, out;
        uint32_t inCh = 0, outCh = 0;
        double rate = 0;
        std::string err;
        if (!zvh::readAudio(o.renderIn, in, inCh, rate, err)) {
            std::fprintf(stderr, "%s\n", err.c_str());
            rc = 1;
        } else {
            configure(h, o.layout == 0 ? (inCh == 1 ? 1 : 2) : static_cast<uint32_t>(o.layout));
            if (!zvh::render(h, rate, o.block, in, inCh, out, outCh, sets)) {
                std::fprintf(stderr, "render: %s\n", h.error.c_str());
                rc = 1;
            } else if (!zvh::writeAudio(o.renderOut, out, outCh, rate, err)) {
                std::fprintf(stderr, "%s\n", err.c_str());
                rc = 1;
            } else {
                std::printf("rendered %zu frames at %.0f Hz, %u -> %u channel(s), blocks of %u: %s\n",
                            in.size() / inCh, rate, zvh::portChannels(h, true), outCh, o.block,
                            o.renderOut.c_str());
            }
        }
    } else if (rc == 0 && !sets.events.empty()) {
        zvh::flush(h, sets);
        zvh::pumpMain(h);
    }
    if (rc == 0 && (o.gui || !o.screenshot.empty())) rc = showEditor(h, o);
    if (rc == 0 && !o.save.empty()) {
        std::string data;
        if (!zvh::saveState(h, data)) {
            std::fprintf(stderr, "the plug-in could not save its state\n");
            rc = 1;
        } else if (!writeFile(o.save, data)) {
            std::fprintf(stderr, "%s: cannot write\n", o.save.c_str());
            rc = 1;
        }
    }
    if (rc == 0 && o.info) printInfo(h, o.rate);
    zvh::close(h);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parseArgs(argc, argv, o)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    return run(o);
}
