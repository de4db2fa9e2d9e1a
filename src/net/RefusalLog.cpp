/*
 * Reduces a run of refusals to two messages set in the environment, with refused_ as the state
 * between them: 0 means that no run is open. Callers have to report admissions as well, since only
 * noteAdmitted ends a run.
 */
#include "net/RefusalLog.hh"

#include <cstdio>

void RefusalLog::noteRefused(UsageEnvironment& env, const DescriptorBudget& budget, int systemError) {
    // Later refusals of the run are still counted, for the closing message.
    if (refused_++ != 0) return;
    char text[128];
    if (systemError != 0) {
        std::snprintf(text, sizeof text, "Refusing %s: ", what_);
        env.setResultErrMsg(text, systemError);
    } else {
        std::snprintf(text, sizeof text, "Refusing %s: %zu of %zu descriptors in use", what_, budget.inUse(),
                      budget.limit());
        env.setResultMsg(text);
    }
}

void RefusalLog::noteAdmitted(UsageEnvironment& env) {
    if (refused_ == 0) return;
    char text[128];
    std::snprintf(text, sizeof text, "Accepting %s again after refusing %u", what_, refused_);
    env.setResultMsg(text);
    refused_ = 0;
}
