/*
 * Produces one coded frame per nextFrame call, with frameIndex_ alone deciding its content, its
 * place in the group and, for audio, its size. Video renders into one of two pictures and codes it
 * slice by slice, against the other picture unless a group starts. The units returned point into
 * the object's own buffers, which the next call overwrites, so they must be used before it.
 */
#include "TestPattern.hh"

#include "AacSilence.hh"

namespace publish {

namespace {

constexpr uint64_t kPicturesPerGroup = 25;
constexpr size_t kAccessUnitBaseBytes = 340;
constexpr size_t kAccessUnitSizeSpread = 80;

}  // namespace

TestPatternVideo::TestPatternVideo(VideoCodec codec) : codec_(codec) {
    if (codec == VideoCodec::H264) {
        parameterSetBytes_ = {H264PcmWriter::sequenceParameterSet(), H264PcmWriter::pictureParameterSet()};
    } else {
        parameterSetBytes_ = {H265PcmWriter::videoParameterSet(), H265PcmWriter::sequenceParameterSet(),
                              H265PcmWriter::pictureParameterSet()};
    }
    // The units point into parameterSetBytes_, so they are made only once that vector is complete,
    // and it must not change afterwards.
    for (const std::vector<uint8_t>& bytes : parameterSetBytes_)
        parameterSets_.push_back({bytes.data(), bytes.size()});
}

bool TestPatternVideo::nextFrame(std::vector<MediaUnit>& units) {
    // Even and odd frames alternate between the two pictures, which leaves the frame before intact
    // as the reference.
    PatternPicture& picture = pictures_[frameIndex_ % 2];
    picture.render(frameIndex_);
    units.clear();
    if (frameIndex_ % kPicturesPerGroup == 0) units = parameterSets_;
    for (unsigned slice = 0; slice < PatternPicture::kSlices; ++slice) {
        writeSlice(picture, pictures_[(frameIndex_ + 1) % 2], slice);
        units.push_back({slices_[slice].data(), slices_[slice].size()});
    }
    ++frameIndex_;
    return true;
}

// previous holds the picture before this one, except at the start of a group, which needs none.
void TestPatternVideo::writeSlice(const PatternPicture& picture, const PatternPicture& previous,
                                  unsigned slice) {
    // Frame 51, for example, is picture 1 of group 2. After a rewind frame 0 starts a group, so
    // the stale other picture is not referenced.
    const uint32_t framesSinceIdr = uint32_t(frameIndex_ % kPicturesPerGroup);
    const uint32_t group = uint32_t(frameIndex_ / kPicturesPerGroup);
    const unsigned firstRow = slice * PatternPicture::kSliceRows;
    std::vector<uint8_t>& nal = slices_[slice];
    if (codec_ == VideoCodec::H264) {
        if (framesSinceIdr == 0) {
            h264_.writeIdrSlice(picture, group, firstRow, nal);
        } else {
            h264_.writePredictedSlice(picture, previous, framesSinceIdr, firstRow, nal);
        }
    } else if (framesSinceIdr == 0) {
        h265_.writeIdrSlice(picture, firstRow, nal);
    } else {
        h265_.writePredictedSlice(picture, previous, framesSinceIdr, firstRow, nal);
    }
}

bool TestPatternAudio::nextFrame(std::vector<MediaUnit>& units) {
    // Sizes run from 340 to 419 bytes: 340, 377, 414, 371 and so on. As 37 and 80 share no factor,
    // 80 frames pass through every size once.
    const size_t size = kAccessUnitBaseBytes + (frameIndex_ * 37) % kAccessUnitSizeSpread;
    writeSilentAccessUnit(kChannels, size, accessUnit_);
    units.assign(1, MediaUnit{accessUnit_.data(), accessUnit_.size()});
    ++frameIndex_;
    return true;
}

}  // namespace publish
