// Component values of the preamp and the state of its front panel: the two
// plain records from which every amplifier circuit is built (build.h).
#pragma once

#include <array>

namespace zv {

// The 107 component and model values of the amplifier, SI base units
// (ohm, farad, volt, ampere). Only default construction writes them.
struct Parts {
    static constexpr int count = 107;

    std::array<double, count> v = {
        1000,     // 0   source resistance at "in" (input 0)
        12000,    // 1   R in-c2a
        1e-7,     // 2   C c2a-n1, input coupling
        1e-10,    // 3   C n1-0
        1000000,  // 4   R n1-0, input bias
        33000,    // 5   R u1o-u1n, input op-amp feedback
        5.6e-10,  // 6   C u1o-u1n
        4700,     // 7   pad resistor u1o-u1n (pad on)
        1e-5,     // 8   C u1n-lc1
        2.2e-7,   // 9   C lc1-lc2, Lo Cut capacitor
        3300,     // 10  R lc2-0
        50000,    // 11  Volume pot (u1o, w, 0)
        1e-8,     // 12  C u1o-hb, Hi Boost capacitor
        470000,   // 13  R hb-h (bridged by Hi Boost)
        5600,     // 14  R h-w
        3.3e-6,   // 15  C w-m
        12000,    // 16  R m-ci
        4.7e-9,   // 17  C ci-f1
        120000,   // 18  R ci-n2
        4.7e-9,   // 19  C f1-n2
        33000,    // 20  R f1-u1bo
        5.6e-10,  // 21  C n2-u1bo
        220000,   // 22  R n2-u1bo
        2.2e-7,   // 23  C u1bo-co
        220000,   // 24  R co-0
        33000,    // 25  R p-0, gain stage input
        4700,     // 26  R n3-0
        22000,    // 27  R x-n3, gain stage feedback
        1e-10,    // 28  C x-n3
        12000,    // 29  R x-L1 (Hi Mid band)
        47000,    // 30  R L1-a1
        50000,    // 31  Hi Mid pot (a1, w1, b1)
        12000,    // 32  R b1-y
        2.2e-9,   // 33  C L1-b1
        2.2e-9,   // 34  C w1-n4
        470000,   // 35  R x-n4
        470000,   // 36  R y-n4
        1e-7,     // 37  C y-x2
        12000,    // 38  R x2-L2 (Lo Mid band)
        47000,    // 39  R L2-a2
        50000,    // 40  Lo Mid pot (a2, w2, b2)
        12000,    // 41  R b2-y2
        1e-8,     // 42  C L2-b2
        1e-8,     // 43  C w2-n5
        470000,   // 44  R x2-n5
        470000,   // 45  R y2-n5
        4.7e-11,  // 46  C y2-n5
        5600,     // 47  R y2-L3 (Bass band)
        22000,    // 48  R L3-a3
        50000,    // 49  Bass pot (a3, w3, b3)
        5600,     // 50  R b3-y3
        1e-7,     // 51  C L3-b3
        47000,    // 52  R w3-n6
        5600,     // 53  R y2-a4 (Treble band)
        50000,    // 54  Treble pot (a4, w4, b4)
        5600,     // 55  R b4-y3
        2.2e-9,   // 56  C w4-n6
        2.2e-7,   // 57  C y3-s1
        4700,     // 58  R s1-ret
        1e-7,     // 59  C ret-r73a
        12000,    // 60  R r73a-Z
        50000,    // 61  Boost pot (Z, bw, bz)
        5600,     // 62  R bz-0
        220000,   // 63  R g-0, JFET gate to ground
        1000,     // 64  source resistance of +V at "c92" (input 1)
        1e-5,     // 65  C c92-0, supply filter
        4700,     // 66  R c92-jd, JFET drain load
        12000,    // 67  source resistance of -V at "js" (input 2), source bias
        1e-5,     // 68  C js-c93, source bypass
        100,      // 69  R c93-0
        2.2e-7,   // 70  C jd-pre, boost output coupling
        22000,    // 71  R pre-xp (crossover input)
        22000,    // 72  R xp-bp
        22000,    // 73  R hp-xn
        22000,    // 74  R lp-xn
        50000,    // 75  Bi-Amp frequency dual pot, both sections
        4700,     // 76  R fb1-0
        4700,     // 77  R fb2-0
        33000,    // 78  R fw1-bn
        33000,    // 79  R fw2-ln
        4.7e-9,   // 80  C bn-bp
        4.7e-9,   // 81  C ln-lp
        3.3e-6,   // 82  C hp-hpo
        3.3e-6,   // 83  C lp-lpo
        100000,   // 84  R hpo-0
        100000,   // 85  R lpo-0
        50000,    // 86  Hi Master and Lo Master pots
        2.2e-7,   // 87  C low-pin300
        2.2e-7,   // 88  C hiw-pin100
        100000,   // 89  R pin100-0 and R pin300-0
        5600,     // 90  power-amp input load, first term
        1000000,  // 91  power-amp input load, second term
        56000,    // 92  power-amp gain stage Rf
        12000,    // 93  power-amp gain stage Rg
        1000,     // 94  power-amp gain stage Rs
        1e-5,     // 95  power-amp gain stage C
        49,       // 96  300 W power amp clip voltage
        44,       // 97  300 W power amp knee voltage
        40,       // 98  100 W power amp clip voltage
        36,       // 99  100 W power amp knee voltage
        10000,    // 100 op-amp open-loop gain
        100,      // 101 op-amp output resistance
        13.5,     // 102 op-amp output rail; full scale of the input/EQ meters
        0.022,    // 103 JFET Idss (A)
        -1.75,    // 104 JFET Vto (V)
        0.02,     // 105 JFET lambda (1/V)
        15,       // 106 supply voltage V: inputs 1 and 2 are +V and -V
    };

    double& operator[](int i) { return v[static_cast<unsigned>(i)]; }
    const double& operator[](int i) const { return v[static_cast<unsigned>(i)]; }
};

// Front-panel state. Knob positions are fractions of travel 0..1 (1 = the
// knob's maximum); only the volume is clamped, by its taper.
struct Setting {
    double volume = 0.5;
    double treble = 0.5;
    double hiMid = 0.5;
    double loMid = 0.5;
    double bass = 0.5;
    double boost = 0.5;
    double biAmpFreq = 0.5;  // both sections of the crossover's dual pot
    double hiMaster = 0.5;   // 100 W amp
    double loMaster = 0.5;   // 300 W amp
    bool pad = false;        // -10 dB input pad
    bool loCut = false;
    bool midContour = false;
    bool hiBoost = false;
    bool boostOn = true;     // boost footswitch
    bool biAmp = false;
    // Volume pot law: 0 log (15 % below the wiper at mid travel), 1 log (10 %),
    // 2 linear; any other value acts as 0.
    int taper = 0;

    bool operator==(const Setting&) const = default;
};

// The nine knobs of `knobs` with the six switches and the taper of `switches`:
// what a switch change installs at once while the knobs glide on.
inline Setting withSwitches(const Setting& knobs, const Setting& switches) {
    Setting s = knobs;
    s.pad = switches.pad;
    s.loCut = switches.loCut;
    s.midContour = switches.midContour;
    s.hiBoost = switches.hiBoost;
    s.boostOn = switches.boostOn;
    s.biAmp = switches.biAmp;
    s.taper = switches.taper;
    return s;
}

}  // namespace zv
