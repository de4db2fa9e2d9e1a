#include "host/LogMessage.hh"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace korvid {
namespace {

using LogHook = void (*)(const char* line);

std::atomic<LogCallback> hostLogCallback{nullptr};
// Set exactly while a host callback is installed, so that no line is formatted for nobody.
std::atomic<LogHook> logHook{nullptr};
std::mutex logMutex;
char logLine[10240];

void forwardToHost(const char* line) {
    // The host may have removed its callback since the hook was read.
    if (LogCallback callback = hostLogCallback.load()) callback(line);
}

}  // namespace

void installLogCallback(LogCallback callback) {
    hostLogCallback.store(callback);
    logHook.store(callback != nullptr ? forwardToHost : nullptr);
}

void logMessage(const char* text) {
    std::lock_guard<std::mutex> lock(logMutex);
    LogHook hook = logHook.load();
    if (hook == nullptr) return;
    std::snprintf(logLine, sizeof logLine, "%c/%s: %s", 'I', "RTSP", text != nullptr ? text : "");
    hook(logLine);
}

}  // namespace korvid
