// The shared object's only export: the CLAP entry. Built into the .clap
// module alone; everything else comes from the zvplugin library, hidden.

#include <cstring>

#include "plugin.h"

// [thread-safe] Loading needs no preparation.
bool zv_entry_init(const char*) { return true; }

// [thread-safe]
void zv_entry_deinit() {}

// [thread-safe] Only the plug-in factory; the wrapper kit asks for others.
const void* zv_entry_factory(const char* factory_id) {
    if (factory_id && !std::strcmp(factory_id, CLAP_PLUGIN_FACTORY_ID)) return &FACTORY;
    return nullptr;
}

extern "C" CLAP_EXPORT const clap_plugin_entry clap_entry = {
    {1, 2, 10},
    zv_entry_init,
    zv_entry_deinit,
    zv_entry_factory,
};
