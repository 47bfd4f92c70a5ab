// The circuit core that the response-curve benchmarks start from: the default
// setting at 48 kHz, settled once per run.
#pragma once

#include <memory>

#include "amp.h"

inline const zv::Core& plotCore() {
    static const std::unique_ptr<zv::Core> core = [] {
        zv::Amp amp;
        amp.init(48000.0, 1, zv::Parts{}, zv::Setting{}, nullptr);
        return std::make_unique<zv::Core>(amp.core);
    }();
    return *core;
}
