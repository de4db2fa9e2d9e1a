/*
 * Checks how the HTTP tunnel code sorts requests by method, cookie and Accept value, and how its
 * fixed replies begin. Each row of the table is turned into request fields by fieldsOf and handed
 * straight to classify, so no request text is parsed on the way. The reply tests write into a
 * local buffer and look at its text, once with ample room and once with too little.
 */
#include "rtsp/HTTPTunnel.hh"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "rtsp/RTSPCommon.hh"
#include "rtsp/TextCursor.hh"

namespace {

using Request = Rtsp::HTTPTunnel::Request;

struct ClassifyCase {
    const char* name;
    const char* method;
    const char* cookie;
    const char* accept;
    Request expected;
};

// Failure messages name the table row rather than dumping its fields.
std::ostream& operator<<(std::ostream& os, const ClassifyCase& row) {
    return os << row.name;
}

// The braces zero the whole struct first, so members that a row does not set reach classify as
// zeros. Each sizeof passes the capacity of the destination array, not the length of the text.
HTTPRequestFields fieldsOf(const ClassifyCase& row) {
    HTTPRequestFields fields{};
    Rtsp::copyText(row.method, fields.method, sizeof fields.method);
    Rtsp::copyText(row.cookie, fields.sessionCookie, sizeof fields.sessionCookie);
    Rtsp::copyText(row.accept, fields.acceptStr, sizeof fields.acceptStr);
    return fields;
}

// OPTIONS wins whether or not there is a cookie. Without a cookie, the tunnelled Accept value
// turns StreamingGet into NotSupported. With one, Accept is not needed and the method decides: GET
// and POST are served, while PUT and lowercase get are not.
const ClassifyCase kClassifyCases[] = {
    {"Options", "OPTIONS", "", "", Request::Options},
    {"OptionsWithCookie", "OPTIONS", "c00k1e", "application/x-rtsp-tunnelled", Request::Options},
    {"GetWithoutCookie", "GET", "", "", Request::StreamingGet},
    {"OtherMethodWithoutCookie", "PUT", "", "text/html", Request::StreamingGet},
    {"TunnelGetWithoutCookie", "GET", "", "application/x-rtsp-tunnelled", Request::NotSupported},
    {"TunnelGet", "GET", "c00k1e", "application/x-rtsp-tunnelled", Request::TunnelGet},
    {"GetWithCookieOnly", "GET", "c00k1e", "", Request::TunnelGet},
    {"TunnelPost", "POST", "c00k1e", "application/x-rtsp-tunnelled", Request::TunnelPost},
    {"OtherMethodWithCookie", "PUT", "c00k1e", "", Request::NotSupported},
    {"MethodNamesAreExactCase", "get", "c00k1e", "", Request::NotSupported},
};

class HTTPTunnelClassify : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(HTTPTunnelClassify, NamesWhatTheRequestAsks) {
    const ClassifyCase& row = GetParam();
    EXPECT_EQ(Rtsp::HTTPTunnel::classify(fieldsOf(row)), row.expected);
}

// Row names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Requests, HTTPTunnelClassify, ::testing::ValuesIn(kClassifyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HTTPTunnel, RepliesCarryTheDateLine) {
    char reply[2000];
    Rtsp::HTTPTunnel::writeGetAcceptedReply(reply, sizeof reply);
    const std::string accepted(reply);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(accepted.rfind("HTTP/1.1 200 OK\r\nDate: ", 0), 0u);
    EXPECT_NE(accepted.find(" GMT\r\nCache-Control: no-cache\r\n"), std::string::npos);

    Rtsp::HTTPTunnel::writeOptionsReply(reply, sizeof reply);
    const std::string options(reply);
    EXPECT_EQ(options.rfind("HTTP/1.1 200 OK\r\nDate: ", 0), 0u);
    EXPECT_NE(options.find(" GMT\r\nAccess-Control-Allow-Origin: *\r\n"), std::string::npos);
}

TEST(HTTPTunnel, RepliesAreCutToTheirCapacity) {
    // Eight bytes leave room for seven characters and the terminating NUL.
    char reply[8];
    Rtsp::HTTPTunnel::writeOptionsReply(reply, sizeof reply);
    EXPECT_STREQ(reply, "HTTP/1.");
}

}  // namespace
