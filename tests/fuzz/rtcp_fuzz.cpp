// The RTCP compound parser over arbitrary bytes. Whatever it hands on is written back out with the
// packet writer; that output must parse in full and hand on the same packets again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "media/RtcpPacket.hh"

namespace {

// Notes each packet it is handed (type, SSRC, size) and re-serialises it into writer.
class Rewriter : public rtcp::PacketHandler {
public:
    explicit Rewriter(rtcp::PacketWriter& writer) : writer_(writer) {}

    void onSenderReport(uint32_t ssrc, const rtcp::SenderInfo& info,
                        const rtcp::ReportBlockList& list) override {
        const unsigned count = takeBlocks(list);
        note(rtcp::kSenderReport, ssrc, count ^ info.ntpMsw ^ info.octetCount);
        writer_.addSenderReport(ssrc, info, blocks_, count);
    }
    void onReceiverReport(uint32_t ssrc, const rtcp::ReportBlockList& list) override {
        const unsigned count = takeBlocks(list);
        note(rtcp::kReceiverReport, ssrc, count);
        writer_.addReceiverReport(ssrc, blocks_, count);
    }
    void onSdesItem(uint32_t ssrc, uint8_t type, const uint8_t* text, unsigned length) override {
        const uint32_t checksum = touch(text, length);
        if (type != rtcp::kSdesCname) return;
        note(rtcp::kSourceDescription, ssrc, checksum);
        writer_.addSdesCname(ssrc, reinterpret_cast<const char*>(text), length);
    }
    void onBye(uint32_t ssrc) override {
        note(rtcp::kGoodbye, ssrc, 0);
        writer_.addBye(ssrc);
    }
    void onApp(uint8_t subtype, uint32_t ssrc, uint32_t name, const uint8_t* data, unsigned length) override {
        // Padding to 32 bits is the one change the writer makes to the data.
        note(rtcp::kApplication, ssrc ^ name, subtype ^ ((length + 3) & ~3u));
        touch(data, length);
        writer_.addApp(subtype, ssrc, name, data, length);
    }

    const std::vector<uint32_t>& notes() const { return notes_; }

private:
    unsigned takeBlocks(const rtcp::ReportBlockList& list) {
        if (list.count() > rtcp::kMaxCount) std::abort();
        for (unsigned i = 0; i < list.count(); ++i) blocks_[i] = list[i];
        return list.count();
    }
    // Reads every byte so that AddressSanitizer sees one past the input.
    static uint32_t touch(const uint8_t* bytes, unsigned length) {
        uint32_t sum = 0;
        for (unsigned i = 0; i < length; ++i) sum = sum * 31 + bytes[i];
        return sum;
    }
    void note(uint32_t type, uint32_t ssrc, uint32_t detail) {
        notes_.push_back(type);
        notes_.push_back(ssrc);
        notes_.push_back(detail);
    }

    rtcp::PacketWriter& writer_;
    rtcp::ReportBlock blocks_[rtcp::kMaxCount];
    std::vector<uint32_t> notes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exactly-sized copy, so that a read one byte past the input is caught.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);
    if (size > 0) std::memcpy(bytes.get(), data, size);

    // Written back, an empty 2-byte CNAME item becomes a 12-byte SDES packet of its own: the
    // largest growth there is.
    const size_t capacity = 6 * size + 64;
    std::unique_ptr<uint8_t[]> rewritten(new uint8_t[capacity]);
    rtcp::PacketWriter writer(rewritten.get(), capacity);
    Rewriter first(writer);
    rtcp::parseCompound(bytes.get(), size, first);
    if (writer.failed()) std::abort();
    if (writer.size() == 0) return 0;

    std::unique_ptr<uint8_t[]> again(new uint8_t[capacity]);
    rtcp::PacketWriter secondWriter(again.get(), capacity);
    Rewriter second(secondWriter);
    if (!rtcp::parseCompound(rewritten.get(), writer.size(), second)) std::abort();
    if (second.notes() != first.notes()) std::abort();
    if (secondWriter.size() != writer.size() ||
        std::memcmp(again.get(), rewritten.get(), writer.size()) != 0) {
        std::abort();
    }
    return 0;
}
