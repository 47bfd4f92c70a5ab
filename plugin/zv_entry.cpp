// The shared object's CLAP entry. Built into the .clap module alone;
// everything else comes from the zvplugin library, hidden. With the VST3
// face linked in, the entry also answers the wrapper kit's factory of VST3
// information, so that the VST3 factory shows the descriptor's vendor and
// no made-up contact address.

#include <cstring>

#include "plugin.h"

#ifdef ZV_VST3
#include <clapwrapper/vst3.h>

// The kit sorts the sub-categories it derives from the features ("Distortion|Fx"),
// but hosts file a plug-in under the first: these are the VST3 names of the
// descriptor's features audio-effect and distortion, in its order.
static const clap_plugin_info_as_vst3 VST3_INFO = {
    DESC.vendor,
    nullptr,  // class id: the kit derives it from the plug-in id
    "Fx|Distortion",
};

static const clap_plugin_info_as_vst3* fac_vst3_info(const clap_plugin_factory_as_vst3*, uint32_t index) {
    return index == 0 ? &VST3_INFO : nullptr;
}

// Hosts that tear down at exit, from a static destructor or an atexit
// handler of their own, call in after the runtime has destroyed this shared
// object's static objects. Two of the kit's and the SDK's reach into them;
// the link sends those calls here.
//
// The kit adds every active instance to a list that nothing reads on Linux,
// and removes it on deactivation: neither is needed.
extern "C" void __wrap__ZN2os6attachEPNS_11IPlugObjectE(void*) {}
extern "C" void __wrap__ZN2os6detachEPNS_11IPlugObjectE(void*) {}

// ModuleExit runs the module terminators out of a static list; once the
// statics are gone, so is everything the terminators would finish.
extern "C" bool __real__Z12DeinitModulev();
extern "C" bool __wrap__Z12DeinitModulev() { return staticsGone() ? true : __real__Z12DeinitModulev(); }

static const clap_plugin_factory_as_vst3 FACTORY_VST3 = {
    DESC.vendor,
    "",  // the descriptor has no URL
    "",  // nor a contact address
    fac_vst3_info,
};
#endif

// [thread-safe] Loading needs no preparation.
bool zv_entry_init(const char*) { return true; }

// [thread-safe]
void zv_entry_deinit() {}

// [thread-safe] The plug-in factory; the wrapper kit asks for others.
const void* zv_entry_factory(const char* factory_id) {
    if (!factory_id) return nullptr;
    if (!std::strcmp(factory_id, CLAP_PLUGIN_FACTORY_ID)) return &FACTORY;
#ifdef ZV_VST3
    if (!std::strcmp(factory_id, CLAP_PLUGIN_FACTORY_INFO_VST3)) return &FACTORY_VST3;
#endif
    return nullptr;
}

extern "C" CLAP_EXPORT const clap_plugin_entry clap_entry = {
    {1, 2, 10},
    zv_entry_init,
    zv_entry_deinit,
    zv_entry_factory,
};
