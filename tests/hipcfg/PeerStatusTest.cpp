/*
 * Checks writePeerStatus, which writes each NodrikConfig record as a block of key=value lines to a
 * stream and fills numbered peers.* and devices.* variables in a StatusVars store. Blocks follow
 * map key order. The record named as own gets a local block, and every other record gets a
 * numbered peer block, but only peers with an address get peers.* variables. The second test
 * reuses one StatusVars for two writes: the counts drop, while higher-numbered keys keep their old
 * values. The third test shows that line breaks in server texts are stripped from both the stream
 * and the variables.
 */
#include "hipcfg/PeerStatus.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Returns the marker "<unset>" when get reports the key missing, so an assertion can tell an
// absent key from one whose value is empty.
std::string var(StatusVars& vars, const char* name)
{
    std::string value;
    return vars.get(value, name) ? value : "<unset>";
}

TEST(PeerStatusTest, WritesBlocksAndPeerVariables)
{
    std::map<std::string, NodrikConfig> records;
    // Map order decides the blocks: BHI@a, BHI@m, BHI@p, BHI@q, so the local block of BHI@m falls
    // between peer1 and peer2.
    NodrikConfig& peer = records["BHI@a"] = NodrikConfig("BHI@a");
    peer.setHit("2001:10::a0b:c0d");
    peer.setUnderlayIps({"192.0.2.1", "192.0.2.2"});
    // Two underlay policies create overlays 7 and 9, but only overlay 7 gets overlay policies
    // below, so overlay2.ol_pols stays empty.
    peer.setUnderlayPolicies({{"7", "BHI@m"}, {"9", "BHI@m"}});
    OverlayPolicyItem item("7", "10.2.0.0/24");
    peer.getOverlayPolicies().insert(item);
    // A bare address is expected back with /32 appended, listed after the /24 item.
    peer.getOverlayPolicies().insert(OverlayPolicyItem("7", "10.3.0.5"));
    NodrikConfig& own = records["BHI@m"] = NodrikConfig("BHI@m");
    own.setUnderlayIp("192.0.2.9");
    // With neither an underlay IP nor a NAT, this record still gets a block (peer2), but gets no
    // peers.* variables.
    NodrikConfig& silent = records["BHI@p"] = NodrikConfig("BHI@p");
    silent.setUnderlayPolicies({{"7", "BHI@m"}});
    NodrikConfig& natted = records["BHI@q"] = NodrikConfig("BHI@q");
    natted.setUnderlayIp("192.0.2.4");
    // A NAT name adds an ip_nat line, and peers.2.ip below reports this name, not the underlay IP.
    natted.setIpNat("gw.example");
    natted.setUnderlayPolicies({{"8", "BHI@m"}});

    StatusVars vars;
    std::ostringstream out;
    writePeerStatus(out, records, "BHI@m", vars);
    EXPECT_EQ("peer1.nkuid=BHI@a\n"
              "peer1.hit=2001:10::a0b:c0d\n"
              "peer1.lsi=1.11.12.13\n"
              "peer1.ul_ip=192.0.2.1 192.0.2.2\n"
              "peer1.overlay1.id='7'\n"
              "peer1.overlay1.ul_pols=BHI@m\n"
              "peer1.overlay1.ol_pols=10.2.0.0/24,10.3.0.5/32\n"
              "peer1.overlay2.id='9'\n"
              "peer1.overlay2.ul_pols=BHI@m\n"
              "peer1.overlay2.ol_pols=\n"
              "\n"
              "local.nkuid=BHI@m\n"
              "local.ul_ip=192.0.2.9\n"
              "\n"
              "peer2.nkuid=BHI@p\n"
              "peer2.overlay1.id='7'\n"
              "peer2.overlay1.ul_pols=BHI@m\n"
              "peer2.overlay1.ol_pols=\n"
              "\n"
              "peer3.nkuid=BHI@q\n"
              "peer3.ul_ip=192.0.2.4\n"
              "peer3.ip_nat=gw.example\n"
              "peer3.overlay1.id='8'\n"
              "peer3.overlay1.ul_pols=BHI@m\n"
              "peer3.overlay1.ol_pols=\n"
              "\n",
              out.str());
    // The peer without addresses has no variables; the next peer takes its number.
    EXPECT_EQ("2", var(vars, "peers.count"));
    EXPECT_EQ("BHI@a", var(vars, "peers.1.nkuid"));
    EXPECT_EQ("192.0.2.1 192.0.2.2", var(vars, "peers.1.ip"));
    EXPECT_EQ("2001:10::a0b:c0d", var(vars, "peers.1.hit"));
    EXPECT_EQ("BHI@q", var(vars, "peers.2.nkuid"));
    EXPECT_EQ("gw.example", var(vars, "peers.2.ip"));
    // BHI@q has no HIT set, so the variable exists but holds an empty value rather than being
    // unset.
    EXPECT_EQ("", var(vars, "peers.2.hit"));
    // Both peers that have variables get a devices entry here. devices.2.peer names peers.2, and
    // its ip is empty because BHI@q has no overlay policies.
    EXPECT_EQ("2", var(vars, "devices.count"));
    EXPECT_EQ("10.2.0.0/24,10.3.0.5/32", var(vars, "devices.1.ip"));
    EXPECT_EQ("2", var(vars, "devices.2.peer"));
    EXPECT_EQ("", var(vars, "devices.2.ip"));
}

TEST(PeerStatusTest, FewerPeersLowerTheCountAndLeaveOldNumbers)
{
    std::map<std::string, NodrikConfig> records;
    // Three addressed peers, none of them the own uid, become peers.1 to peers.3. None has an
    // overlay, which leaves devices.count at 0.
    for (const char* uid : {"BHI@1", "BHI@2", "BHI@3"}) {
        records[uid] = NodrikConfig(uid);
        records[uid].setUnderlayIp("192.0.2.1");
    }
    StatusVars vars;
    std::ostringstream first;
    writePeerStatus(first, records, "BHI@own", vars);
    EXPECT_EQ("3", var(vars, "peers.count"));
    // With BHI@2 gone, BHI@3 moves down to number 2 on the next write.
    records.erase("BHI@2");
    std::ostringstream second;
    writePeerStatus(second, records, "BHI@own", vars);
    EXPECT_EQ("2", var(vars, "peers.count"));
    EXPECT_EQ("BHI@3", var(vars, "peers.2.nkuid"));
    // The second write does not clear peers.3, which still holds BHI@3 from the first write, so
    // readers must stop at peers.count.
    EXPECT_EQ("BHI@3", var(vars, "peers.3.nkuid"));
    EXPECT_EQ("0", var(vars, "devices.count"));
}

// Texts from the server stay on their line: a line break in a value forges
// no key of its own.
TEST(PeerStatusTest, LineBreaksInValuesWriteNoLineOfTheirOwn)
{
    std::map<std::string, NodrikConfig> records;
    // Each text below has a line break followed by something shaped like another key.
    const std::string uid = "BHI@32473#4712\npeer9.ul_ip=6.6.6.6";
    NodrikConfig& peer = records[uid] = NodrikConfig(uid);
    peer.setUnderlayIp("192.0.2.1\r\nlocal.hit=x");
    peer.setUnderlayPolicies({{"7\n'", "BHI@m\nz=1"}});
    StatusVars vars;
    std::ostringstream out;
    writePeerStatus(out, records, "BHI@m", vars);
    // Both \n and \r\n are dropped with nothing in their place, which joins the pieces. The quote
    // inside the id stays, which gives '7''.
    EXPECT_EQ("peer1.nkuid=BHI@32473#4712peer9.ul_ip=6.6.6.6\n"
              "peer1.ul_ip=192.0.2.1local.hit=x\n"
              "peer1.overlay1.id='7''\n"
              "peer1.overlay1.ul_pols=BHI@mz=1\n"
              "peer1.overlay1.ol_pols=\n"
              "\n",
              out.str());
    // The variables get the same stripping as the stream.
    EXPECT_EQ("BHI@32473#4712peer9.ul_ip=6.6.6.6", var(vars, "peers.1.nkuid"));
}

} // namespace
