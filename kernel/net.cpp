/*
 * Maps node names to numbers and appends elements to the netlist's lists. The name-based adders
 * resolve names, then forward to the numeric adders.
 */
#include "net.h"

namespace dk {

int Net::n(const std::string& name) {
    if (name == "0") return 0;
    auto it = names.find(name);
    if (it != names.end()) return it->second;
    // Each new name takes the next number, 1, 2, and so on.
    ++nNodes;
    names.emplace(name, nNodes);
    return nNodes;
}

void Net::r(const std::string& a, const std::string& b, double R) {
    // Resolving a first, in its own statement, gives a the lower number when both names are new.
    // Inside one call, argument order is unspecified.
    const int na = n(a);
    r(na, n(b), R);
}

void Net::c(const std::string& a, const std::string& b, double C) {
    const int na = n(a);
    c(na, n(b), C);
}

int Net::port(const std::string& a, const std::string& b) {
    const int na = n(a);
    return port(na, n(b));
}

void Net::out(const std::string& a, const std::string& b) {
    const int na = n(a);
    out(na, n(b));
}

// A NaN compares false and is kept as it is.
void Net::r(int a, int b, double R) { rs.push_back({a, b, R < 0.001 ? 0.001 : R}); }

void Net::c(int a, int b, double C) { cs.push_back({a, b, C}); }

int Net::port(int a, int b) {
    ports.push_back({a, b});
    return static_cast<int>(ports.size()) - 1;
}

void Net::out(int a, int b) { outs.push_back({a, b}); }

}  // namespace dk
