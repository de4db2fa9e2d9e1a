#include "core/MediaLookupTable.hh"

#include <cstdio>
#include <string>
#include <unordered_map>

#include "core/Medium.hh"

struct MediaLookupTable::Impl {
    std::unordered_map<std::string, Medium*> media;
};

MediaLookupTable* MediaLookupTable::ourMedia(UsageEnvironment& env, bool createIfMissing) {
    if (env.liveMediaPriv == nullptr && createIfMissing) env.liveMediaPriv = new MediaLookupTable(env);
    return static_cast<MediaLookupTable*>(env.liveMediaPriv);
}

MediaLookupTable::MediaLookupTable(UsageEnvironment& env) : env_(env), impl_(new Impl) {}

MediaLookupTable::~MediaLookupTable() {
    delete impl_;
}

Medium* MediaLookupTable::lookup(const char* name) const {
    auto found = impl_->media.find(name);
    return found != impl_->media.end() ? found->second : nullptr;
}

void MediaLookupTable::addNew(Medium* medium, char* mediumName) {
    std::snprintf(mediumName, sizeof medium->mediumName_, "liveMedia%u", nameCounter_++);
    impl_->media[mediumName] = medium;
}

void MediaLookupTable::remove(const char* name) {
    auto found = impl_->media.find(name);
    if (found == impl_->media.end()) return;
    Medium* medium = found->second;
    impl_->media.erase(found);
    // The table goes before the medium: the medium's destructor may close other media or make
    // new ones, which must find a consistent table (or none) in the environment.
    if (impl_->media.empty()) {
        env_.liveMediaPriv = nullptr;
        delete this;
    }
    delete medium;
}
