/*
 * Ties each medium to its environment's name table: construction enters it, and closing goes
 * through the table, which drops the entry before deleting the object.
 */
#include "core/Medium.hh"

#include "core/MediaLookupTable.hh"

Medium::Medium(UsageEnvironment& env) : env_(env) {
    mediumName_[0] = '\0';
    MediaLookupTable::ourMedia(env)->addNew(this, mediumName_);
}

Medium::~Medium() {
    env_.taskScheduler().unscheduleDelayedTask(nextTask_);
}

bool Medium::lookupByName(UsageEnvironment& env, const char* mediumName, Medium*& resultMedium) {
    // Passing false keeps a failed lookup from creating an empty table.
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
    // The name lies inside the medium, so remove may read it only before the delete.
    if (medium != nullptr) close(medium->envir(), medium->name());
}
