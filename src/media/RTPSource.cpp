/*
 * Sets up the state RTP receivers share; the interface is handed this source while it is still
 * being constructed.
 */
#include "media/RTPSource.hh"

#include "core/Random.hh"

RTPSource::RTPSource(UsageEnvironment& env, Groupsock* rtpSocket, uint8_t payloadFormat,
                     unsigned timestampFrequency)
    : FramedSource(env),
      rtpInterface_(this, rtpSocket),
      payloadFormat_(payloadFormat),
      timestampFrequency_(timestampFrequency),
      ssrc_(our_random32()) {}
