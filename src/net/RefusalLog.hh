// Logs a run of refusals twice: at its first refusal, and when work is admitted again, with how
// many there were. Under an overload a line for every refusal would flood the host's log and take
// the loop time that running sessions need.
#pragma once

#include "core/UsageEnvironment.hh"
#include "net/DescriptorBudget.hh"

class RefusalLog {
public:
    // what: the refused work, as the log names it ("connections", "new publishers").
    explicit RefusalLog(const char* what) : what_(what) {}

    // A refusal for the budget's sake (systemError 0) or because the system had no descriptor.
    void noteRefused(UsageEnvironment& env, const DescriptorBudget& budget, int systemError = 0);
    void noteAdmitted(UsageEnvironment& env);
    unsigned refusedInRun() const { return refused_; }

private:
    const char* what_;
    unsigned refused_ = 0;
};
