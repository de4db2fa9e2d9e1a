/*
 * Tests the text side of RTSP without a socket: URLs, header values, and the cutting of a received
 * byte stream into interleaved frames and replies. nextStreamPiece looks at the front of the
 * buffer and names one piece with its length, and the caller moves on by that length before asking
 * again. Its kinds keep apart a piece that needs more bytes, a byte that starts nothing known and
 * a reply that must be given up. Most tests reuse one result object over several calls, which also
 * shows that old values are overwritten.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../../../tools/korvid-publish/RtspMessage.hh"

namespace {

using publish::PieceKind;
using publish::RtspResponse;
using publish::StreamPiece;

TEST(PublishRtspUrlTest, SplitsHostPortAndPath) {
    publish::RtspUrl url;
    ASSERT_TRUE(publish::parseRtspUrl("rtsp://127.0.0.1:8554/live/cam", url));
    EXPECT_EQ(url.host, "127.0.0.1");
    EXPECT_EQ(url.port, 8554);
    EXPECT_EQ(url.path, "live/cam");
    // The scheme is matched in either case. The same url still holds port 8554, so this also shows
    // that a missing port sets the RTSP default 554.
    ASSERT_TRUE(publish::parseRtspUrl("RTSP://example.org/cam", url));
    EXPECT_EQ(url.host, "example.org");
    EXPECT_EQ(url.port, 554);
    // In turn: wrong scheme, no path, an empty path, no host, port 0, one more than 65535, and a
    // port with a letter in it.
    for (const char* bad : {"http://h/cam", "rtsp://h", "rtsp://h/", "rtsp://:8554/cam", "rtsp://h:0/cam",
                            "rtsp://h:65536/cam", "rtsp://h:85x4/cam"}) {
        EXPECT_FALSE(publish::parseRtspUrl(bad, url)) << bad;
    }
}

TEST(PublishRtspUrlTest, NamesTheServerItselfWhereNoPathIsNeeded) {
    publish::RtspUrl url;
    for (const char* server : {"rtsp://127.0.0.1:8554/", "rtsp://127.0.0.1:8554"}) {
        // The false makes the path optional; with or without the final slash it comes out empty.
        ASSERT_TRUE(publish::parseRtspUrl(server, url, false)) << server;
        EXPECT_EQ(url.host, "127.0.0.1");
        EXPECT_EQ(url.port, 8554);
        EXPECT_EQ(url.path, "");
    }
    // Only the rule about the path is relaxed. Host, port and scheme are checked as before.
    for (const char* bad : {"rtsp://:8554/", "rtsp://h:0", "http://h:8554/"}) {
        EXPECT_FALSE(publish::parseRtspUrl(bad, url, false)) << bad;
    }
}

StreamPiece pieceOf(const std::string& bytes, RtspResponse& response) {
    return publish::nextStreamPiece(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), response);
}

TEST(PublishRtspStreamTest, SeparatesInterleavedFramesFromReplies) {
    // The length is given because the text contains a zero byte: without it the string would end
    // after two characters. The frame is '$', channel 3, the big-endian length 0x0004 and four
    // payload bytes.
    const std::string frame("$\x03\x00\x04RTCP", 8);
    const std::string reply =
        "RTSP/1.0 200 OK\r\nCSeq: 9\r\nSession: 0000ABCD\r\nContent-Length: 10\r\n\r\n2018.02.28";
    // The lone '$' at the end begins another frame. It must be neither counted in the reply's
    // length nor taken into its body.
    const std::string stream = frame + reply + "$";

    RtspResponse response;
    StreamPiece piece = pieceOf(stream, response);
    ASSERT_EQ(piece.kind, PieceKind::InterleavedFrame);
    EXPECT_EQ(piece.length, 8u);
    EXPECT_EQ(piece.channel, 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(piece.payload), piece.payloadSize), "RTCP");

    // The substring is gone after this call, so the checks below read only the length and the
    // response, which must not refer to the input.
    piece = pieceOf(stream.substr(8), response);
    ASSERT_EQ(piece.kind, PieceKind::Response);
    EXPECT_EQ(piece.length, reply.size());
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.statusLine, "RTSP/1.0 200 OK");
    // The reply spells it "Session"; header names are matched without regard to case.
    EXPECT_EQ(response.header("session"), "0000ABCD");
    EXPECT_EQ(response.body, "2018.02.28");

    // every cut short of a whole piece waits for more bytes
    for (size_t size = 0; size < frame.size(); ++size) {
        EXPECT_EQ(pieceOf(frame.substr(0, size), response).kind, PieceKind::Incomplete) << size;
    }
    // This covers cuts inside the status line, the headers and the body, where the headers are
    // complete but fewer than the 10 announced bytes are there.
    for (size_t size = 0; size < reply.size(); ++size) {
        EXPECT_EQ(pieceOf(reply.substr(0, size), response).kind, PieceKind::Incomplete) << size;
    }
}

TEST(PublishRtspStreamTest, AStoredInterleavedPrefixFramesThePacket) {
    // 1400 is 0x0578. If just the low byte were stored, the reader would see 0x78 = 120 bytes.
    const struct {
        const char* name;
        uint8_t channel;
        size_t size;
    } cases[] = {{"empty packet", 0, 0},
                 {"RTCP channel", 3, 44},
                 {"length beyond one byte", 1, 1400},
                 {"largest", 255, publish::kMaxInterleavedPacketSize}};
    for (const auto& c : cases) {
        // The filler is nonzero, so for the empty packet a prefix byte that was left unwritten
        // would be read as 0x5A.
        std::vector<uint8_t> frame(publish::kInterleavedPrefixSize + c.size, 0x5A);
        publish::storeInterleavedPrefix(frame.data(), c.channel, c.size);
        RtspResponse response;
        const StreamPiece piece = publish::nextStreamPiece(frame.data(), frame.size(), response);
        ASSERT_EQ(piece.kind, PieceKind::InterleavedFrame) << c.name;
        EXPECT_EQ(piece.length, frame.size()) << c.name;
        EXPECT_EQ(piece.channel, c.channel) << c.name;
        EXPECT_EQ(piece.payloadSize, c.size) << c.name;
    }
}

TEST(PublishRtspStreamTest, ReadsRepliesWithoutReasonOrCseqAndSkipsStrayBytes) {
    RtspResponse response;
    StreamPiece piece = pieceOf("RTSP/1.0 500\r\nCSeq: 4\r\n\r\n", response);
    ASSERT_EQ(piece.kind, PieceKind::Response);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.statusLine, "RTSP/1.0 500");

    piece = pieceOf("RTSP/1.0 400 Bad Request\r\nAllow: OPTIONS\r\n\r\n", response);
    ASSERT_EQ(piece.kind, PieceKind::Response);
    EXPECT_EQ(response.status, 400);
    // A missing header reads as an empty string, so a reply without CSeq is still accepted.
    EXPECT_EQ(response.header("CSeq"), "");

    // The good reply behind the line break is not searched for in the same call; the front byte is
    // reported first.
    EXPECT_EQ(pieceOf("\r\nRTSP/1.0 200 OK\r\n\r\n", response).kind, PieceKind::StrayByte);
    // A partial "RTSP" would wait for more bytes, but here the fourth character already rules out
    // a reply.
    EXPECT_EQ(pieceOf("RTSX", response).kind, PieceKind::StrayByte);
}

TEST(PublishRtspStreamTest, GivesUpOnRepliesBeyondTheLimits) {
    RtspResponse response;
    // The header never ends and is longer than the limit. Answering Incomplete would let the
    // caller collect bytes without end.
    const std::string endless = "RTSP/1.0 200 OK\r\nX: " + std::string(publish::kMaxResponseHeaderBytes, 'a');
    EXPECT_EQ(pieceOf(endless, response).kind, PieceKind::Invalid);
    // The value does not fit in 32 bits; it must be refused, not wrapped to a small length.
    EXPECT_EQ(pieceOf("RTSP/1.0 200 OK\r\nContent-Length: 99999999999\r\n\r\n", response).kind,
              PieceKind::Invalid);
    // Digits followed by something else are no number, and the 12 in front must not be used.
    EXPECT_EQ(pieceOf("RTSP/1.0 200 OK\r\nContent-Length: 12x\r\n\r\n", response).kind, PieceKind::Invalid);
}

TEST(PublishRtspHeaderValuesTest, SessionTransportAndMeasureAddress) {
    publish::SessionHeader session = publish::parseSessionHeader("0A1B2C3D;timeout=40");
    EXPECT_EQ(session.id, "0A1B2C3D");
    EXPECT_EQ(session.timeoutSeconds, 40u);
    session = publish::parseSessionHeader("0A1B2C3D");
    EXPECT_EQ(session.id, "0A1B2C3D");
    // Zero means that the server named no timeout. The object held 40 from the call before.
    EXPECT_EQ(session.timeoutSeconds, 0u);

    struct Case {
        const char* value;
        // -1 stands for a value the header does not give. Zero would not do, as it is a valid
        // interleaved channel.
        int rtpPort, rtcpPort, rtpChannel, rtcpChannel;
    };
    // The rows check that client_port is not taken for server_port, that a single port sets only
    // the first of the pair, and that 70000, beyond 65535, and x, no number, both leave -1.
    const Case cases[] = {
        {"RTP/AVP;unicast;destination=127.0.0.1;source=127.0.0.1;client_port=5000-5001;server_port=6970-6971",
         6970, 6971, -1, -1},
        {"RTP/AVP/TCP;unicast;destination=127.0.0.1;source=127.0.0.1;interleaved=2-3", -1, -1, 2, 3},
        {"RAW/RAW/UDP;unicast;destination=127.0.0.1;source=127.0.0.1;client_port=5000;server_port=6972", 6972,
         -1, -1, -1},
        {"RTP/AVP;unicast;server_port=70000-x", -1, -1, -1, -1},
    };
    for (const Case& row : cases) {
        const publish::TransportReply reply = publish::parseTransportReply(row.value);
        EXPECT_EQ(reply.serverRtpPort, row.rtpPort) << row.value;
        EXPECT_EQ(reply.serverRtcpPort, row.rtcpPort) << row.value;
        EXPECT_EQ(reply.rtpChannel, row.rtpChannel) << row.value;
        EXPECT_EQ(reply.rtcpChannel, row.rtcpChannel) << row.value;
    }

    std::string host;
    uint16_t port = 0;
    ASSERT_TRUE(publish::parseHostPort("192.168.1.20:8555", host, port));
    EXPECT_EQ(host, "192.168.1.20");
    EXPECT_EQ(port, 8555);
    // Unlike in a URL, the port has no default here and must be given.
    EXPECT_FALSE(publish::parseHostPort("192.168.1.20", host, port));
    EXPECT_FALSE(publish::parseHostPort(":8555", host, port));
}

}  // namespace
