#include "net.h"

namespace dk {

int Net::n(const std::string& name) {
    if (name == "0") return 0;
    auto it = names.find(name);
    if (it != names.end()) return it->second;
    ++nNodes;
    names.emplace(name, nNodes);
    return nNodes;
}

void Net::r(const std::string& a, const std::string& b, double R) {
    int na = n(a);
    int nb = n(b);
    // A NaN compares false and is kept as it is.
    rs.push_back({na, nb, R < 0.001 ? 0.001 : R});
}

void Net::c(const std::string& a, const std::string& b, double C) {
    int na = n(a);
    int nb = n(b);
    cs.push_back({na, nb, C});
}

int Net::port(const std::string& a, const std::string& b) {
    int na = n(a);
    int nb = n(b);
    ports.push_back({na, nb});
    return static_cast<int>(ports.size()) - 1;
}

void Net::out(const std::string& a, const std::string& b) {
    int na = n(a);
    int nb = n(b);
    outs.push_back({na, nb});
}

}  // namespace dk
