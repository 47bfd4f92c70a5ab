/*
 * Checks how dk::Net turns node names into numbers and stores elements. Ground "0" is always 0 and
 * never enters names, and other names are numbered from 1 in order of first use. Resistor values
 * are clamped below at 0.001, while capacitors and self-loops are stored as given. Port and output
 * numbers follow their position in the vectors, and copied nets change independently.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "net.h"

namespace {

TEST(Net, NodesAreNumberedInOrderOfFirstMention) {
    dk::Net net;
    net.r("p", "q", 1000);
    EXPECT_EQ(net.nNodes, 2);
    // Numbering starts at 1 because 0 is kept for ground, and the resistor stores these numbers
    // rather than the names.
    EXPECT_EQ(net.names.at("p"), 1);
    EXPECT_EQ(net.names.at("q"), 2);
    ASSERT_EQ(net.rs.size(), 1u);
    EXPECT_EQ(net.rs[0].a, 1);
    EXPECT_EQ(net.rs[0].b, 2);
    EXPECT_EQ(net.rs[0].v, 1000.0);

    net.c("z", "p", 1e-9);  // a name used again keeps its first number
    EXPECT_EQ(net.cs[0].a, 3);
    EXPECT_EQ(net.cs[0].b, 1);
    EXPECT_EQ(net.n("q"), 2);
    EXPECT_EQ(net.nNodes, 3);
}

TEST(Net, GroundIsNeverStored) {
    dk::Net net;
    // Looking up "0" again and again adds no entry, so the first real name below still gets 1.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(net.n("0"), 0);
    EXPECT_TRUE(net.names.empty());
    EXPECT_EQ(net.nNodes, 0);

    net.r("0", "x", 5);
    EXPECT_EQ(net.rs[0].a, 0);
    EXPECT_EQ(net.rs[0].b, 1);
    EXPECT_EQ(net.names.size(), 1u);

    // Only the exact one-character "0" is ground; "00" and "" are names.
    EXPECT_EQ(net.n("00"), 2);
    EXPECT_EQ(net.n(""), 3);
    EXPECT_EQ(net.n("X"), 4);  // case matters
    EXPECT_EQ(net.n("x"), 1);
}

TEST(Net, ResistorFloorAndUnchangedCapacitors) {
    struct Case {
        double in;
        double stored;
    };
    // Values below 0.001, including zero and negatives, are raised to 0.001, and larger values
    // pass through unchanged.
    const Case cases[] = {{0.0, 0.001}, {-5.0, 0.001}, {1e-6, 0.001}, {0.001, 0.001}, {1e8, 1e8}};
    for (const Case& k : cases) {
        dk::Net net;
        net.r("a", "b", k.in);
        EXPECT_EQ(net.rs[0].v, k.stored) << k.in;
    }
    dk::Net net;
    // NaN fails every comparison, so it gets past the floor and is stored as NaN.
    net.r("a", "b", std::nan(""));
    EXPECT_TRUE(std::isnan(net.rs[0].v));

    net.c("a", "b", 0.0);
    net.c("a", "b", -1e-9);
    EXPECT_EQ(net.cs[0].v, 0.0);
    EXPECT_EQ(net.cs[1].v, -1e-9);

    net.r("x", "x", 10);  // self-loop stored as it is
    EXPECT_EQ(net.rs[1].a, net.rs[1].b);
    EXPECT_EQ(net.rs[1].v, 10.0);
}

TEST(Net, PortNumbersFollowPositionIncludingDirectAppends) {
    dk::Net net;
    EXPECT_EQ(net.port("a", "0"), 0);
    EXPECT_EQ(net.port("b", "a"), 1);
    net.ports.push_back({net.n("c"), 0});  // direct append takes number 2
    EXPECT_EQ(net.port("d", "0"), 3);
    // ports[1] came from port("b", "a"), with b numbered 2 and a numbered 1.
    EXPECT_EQ(net.ports[1].a, 2);
    EXPECT_EQ(net.ports[1].b, 1);
    net.out("d", "c");
    EXPECT_EQ(net.outs[0].a, 4);
    EXPECT_EQ(net.outs[0].b, 3);
}

TEST(Net, CopiesShareNothing) {
    dk::Net a;
    a.r("x", "y", 1);
    dk::Net b = a;
    // In b only, the new node z takes number 3, and the edit to b.rs[0] must not reach a.
    b.r("z", "0", 2);
    b.rs[0].v = 7;
    EXPECT_EQ(a.rs.size(), 1u);
    EXPECT_EQ(a.rs[0].v, 1.0);
    EXPECT_EQ(a.nNodes, 2);
    EXPECT_EQ(b.nNodes, 3);
    EXPECT_EQ(a.names.count("z"), 0u);
}

}  // namespace
