/*
 * Tests the writer's behaviour while no dispatcher exists: messages wait in a queue bounded by
 * kMaxWaiting, the oldest are dropped with a single warning, and a reconnect message is not
 * queued. Once a RecordingDispatcher is created it receives the waiting messages in order,
 * followed by new ones. The last two tests check the underlay address list and the relay reply,
 * including escaping and the separators between entries.
 */
#include "hipcfg/MapClientMsgDirectWriter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RecordingDispatcher.h"
#include "support/LogCapture.h"

namespace {

using Texts = std::vector<std::string>;

TEST(MapClientWriter, MessagesSentBeforeTheDispatcherExistsWaitForIt)
{
    MapClientFifoWriter::getInstance()->sendHello("hip");
    MapClientFifoWriter::getInstance()->sendMessage("{\"msg\": \"reconnect\"}\n");
    MapClientFifoWriter::getInstance()->sendMessage("{\"msg\": \"second\"}\n");
    hipcfgtest::RecordingDispatcher dispatcher;
    // "reconnect" is never queued.
    EXPECT_EQ(dispatcher.texts(2), (Texts {"{\"msg\": \"hello\", \"source\": \"hip\"}\n", "{\"msg\": \"second\"}\n"}));
}

TEST(MapClientWriter, WaitingMessagesAreBoundedOldestDroppedWithOneWarning)
{
    MapClientFifoWriter* writer = MapClientFifoWriter::getInstance();
    auto numbered = [](size_t i) { return "{\"msg\": \"n\", \"i\": " + std::to_string(i) + "}\n"; };
    // With 5 extra messages numbered 0..kMaxWaiting+4, the first 5 are dropped, so numbered(5)
    // comes first and numbered(kMaxWaiting+4) comes last, just before the marker.
    const size_t extra = 5;
    {
        testsupport::LogCapture log;
        for (size_t i = 0; i < MapClientMsgDirectWriter::kMaxWaiting + extra; ++i)
            writer->sendMessage(numbered(i));
        // Five messages are dropped but only one warning is logged.
        EXPECT_EQ(log.lines(), (Texts {"WARNING management client not there yet, dropping its oldest messages: max=" +
                                       std::to_string(MapClientMsgDirectWriter::kMaxWaiting)}));
    }
    const std::string marker = "{\"msg\": \"marker\"}\n";
    hipcfgtest::RecordingDispatcher dispatcher;
    writer->sendMessage(marker);
    // textsThrough collects every message up to and including the marker, so the count is the full
    // queue plus one.
    Texts texts = dispatcher.textsThrough(marker);
    ASSERT_EQ(texts.size(), MapClientMsgDirectWriter::kMaxWaiting + 1);
    EXPECT_EQ(texts.front(), numbered(extra));
    EXPECT_EQ(texts[texts.size() - 2], numbered(MapClientMsgDirectWriter::kMaxWaiting + extra - 1));
}

TEST(MapClientWriter, UnderlayAddressesListIpv4First)
{
    hipcfgtest::RecordingDispatcher dispatcher;
    // The list is split on spaces; IPv4 entries come first with priority 20, and IPv6 entries
    // follow with priority 10 and ipv6 true. An empty string gives an empty array.
    MapClientFifoWriter::getInstance()->publishUnderlayIpAddress("fd00::5 10.1.2.3");
    MapClientFifoWriter::getInstance()->publishUnderlayIpAddress("");
    EXPECT_EQ(dispatcher.texts(2),
              (Texts {"{ \"msg\":\"underlay_ips\", \"ips\":[{\"active\":true,\"ip\":\"10.1.2.3\",\"ipv6\":false,"
                      "\"port_number\":\"1\",\"priority\":20},{\"active\":true,\"ip\":\"fd00::5\",\"ipv6\":true,"
                      "\"port_number\":\"1\",\"priority\":10}]}\n",
                      "{ \"msg\":\"underlay_ips\", \"ips\":[]}\n"}));
}

TEST(MapClientWriter, RelayReplySeparatesEntriesOnceAndEscapesTexts)
{
    hipcfgtest::RecordingDispatcher dispatcher;
    MapClientFifoWriter* writer = MapClientFifoWriter::getInstance();
    // A second begin replaces the first reply, so "dropped" is never sent.
    writer->beginCheckRelayReply("dropped");
    writer->addCheckRelayEntry("x", "y", 1, 1);
    writer->beginCheckRelayReply("k\"1");
    writer->addCheckRelayEntry("2001:10::1", "2001:10::2", 3, 400);
    // The largest 64-bit value is written in full.
    writer->addCheckRelayEntry("2001:10::3", "2001:10::4", 18446744073709551615ull, 0);
    writer->finishCheckRelayReply();
    writer->beginCheckRelayReply("k2");
    // A reply with no entries closes an empty array.
    writer->finishCheckRelayReply();
    const std::string head = "{\"msg\": \"support\", \"key\":\"";
    const std::string options = "\", \"options\": {\"status\":\"done\", \"response\": \"check_relay_connections\", "
                                "\"entries\": [";
    EXPECT_EQ(dispatcher.texts(2),
              (Texts {head + "k\\\"1" + options +
                          "{\"src\":\"2001:10::1\",\"dst\":\"2001:10::2\",\"packets\":3,\"bytes\":400},"
                          "{\"src\":\"2001:10::3\",\"dst\":\"2001:10::4\",\"packets\":18446744073709551615,"
                          "\"bytes\":0}]} }\n",
                      head + "k2" + options + "]} }\n"}));
}

} // namespace
