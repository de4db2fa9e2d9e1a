#include "core/Medium.hh"

#include <cstdio>
#include <string>
#include <unordered_map>

struct MediaLookupTable::Impl {
    std::unordered_map<std::string, Medium*> media;
};

Medium::Medium(UsageEnvironment& env) : env_(env) {
    mediumName_[0] = '\0';
    MediaLookupTable::ourMedia(env)->addNew(this, mediumName_);
}

Medium::~Medium() {
    env_.taskScheduler().unscheduleDelayedTask(nextTask_);
}

bool Medium::lookupByName(UsageEnvironment& env, const char* mediumName, Medium*& resultMedium) {
    MediaLookupTable* table = MediaLookupTable::ourMedia(env, false);
    resultMedium = table != nullptr && mediumName != nullptr ? table->lookup(mediumName) : nullptr;
    if (resultMedium == nullptr) {
        env.setResultMsg("Medium ", mediumName != nullptr ? mediumName : "(null)", " does not exist");
        return false;
    }
    return true;
}

void Medium::close(UsageEnvironment& env, const char* mediumName) {
    MediaLookupTable* table = MediaLookupTable::ourMedia(env, false);
    if (table != nullptr && mediumName != nullptr) table->remove(mediumName);
}

void Medium::close(Medium* medium) {
    if (medium != nullptr) close(medium->envir(), medium->name());
}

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
