// Netlist: named nodes and flat element lists, built front to back and then
// compiled (compiler.h) or analysed directly (ac.h).
//
// Circuit conventions: node 0 is ground; other nodes are numbered from 1 in
// order of first mention. A record with nodes (a, b) stands for V(a) - V(b);
// a current through it flows from a through the element to b. SI units.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "mat.h"

namespace dk {

struct Net {
    // Two-terminal element: resistor (ohm, in rs) or capacitor (farad, in cs).
    struct R2 {
        int a = 0;
        int b = 0;
        double v = 0.0;
    };
    // Input voltage u[in] in series with r ohm from ground to node: a
    // conductance 1/r to ground plus a current u[in]/r into node.
    struct Src {
        int node = 0;
        double r = 0.0;
        int in = 0;
    };
    // Nonlinear device port: voltage V(a) - V(b); its current leaves a, enters b.
    struct Port {
        int a = 0;
        int b = 0;
    };
    // Output tap: V(a) - V(b) in volts.
    struct Out {
        int a = 0;
        int b = 0;
    };
    // Current g * (V(c) - V(d)) leaving node a and entering node b (g in siemens).
    struct VC {
        int a = 0;
        int b = 0;
        int c = 0;
        int d = 0;
        double g = 0.0;
    };
    // Coupled windings: winding j lies between pairs[j]; L is square, henry.
    struct Ind {
        std::vector<std::pair<int, int>> pairs;
        Mat L;
    };
    // Current g * u[in] leaving node a and entering node b.
    struct ISrc {
        int a = 0;
        int b = 0;
        int in = 0;
        double g = 0.0;
    };

    std::map<std::string, int> names;  // byte-wise ordered; ground is never stored
    int nNodes = 0;
    std::vector<R2> rs;
    std::vector<R2> cs;
    std::vector<Ind> inds;
    std::vector<Src> srcs;
    std::vector<Port> ports;  // position = port number
    std::vector<Out> outs;    // position = output number
    std::vector<VC> vcs;
    std::vector<ISrc> isrcs;

    // Node number of a name; "0" is ground, any other name is created on first use.
    int n(const std::string& name);
    // Resistor; values below 1 milliohm (zero and negative included) become 1 milliohm.
    void r(const std::string& a, const std::string& b, double R);
    void c(const std::string& a, const std::string& b, double C);
    // Appends a port and returns its 0-based number.
    int port(const std::string& a, const std::string& b);
    void out(const std::string& a, const std::string& b);
    // The same adders for nodes already resolved to their numbers.
    void r(int a, int b, double R);
    void c(int a, int b, double C);
    int port(int a, int b);
    void out(int a, int b);
};

}  // namespace dk
