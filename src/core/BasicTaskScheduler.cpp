#include "core/BasicTaskScheduler.hh"

#include <atomic>
#include <memory>
#include <vector>

#include "core/Prefetch.hh"
#include "platform/Readiness.hh"

static_assert(SOCKET_READABLE == platform::kReadable && SOCKET_WRITABLE == platform::kWritable &&
                  SOCKET_EXCEPTION == platform::kException,
              "the scheduler passes condition masks to the backend unchanged");
static_assert(sizeof(uintptr_t) >= 8, "a task token holds a 32-bit slot and a 32-bit generation");

namespace {

constexpr int kAllConditions = SOCKET_READABLE | SOCKET_WRITABLE | SOCKET_EXCEPTION;
// Ready sockets handled per step, so that timers and triggers still run under heavy input.
constexpr size_t kEventBatch = 256;
constexpr unsigned kTriggerSlots = 32;
constexpr uint32_t kNotQueued = ~uint32_t(0);

struct SocketEntry {
    BackgroundHandlerProc* handler = nullptr;
    DatagramHandlerProc* datagramHandler = nullptr;  // set instead of handler where the loop reads
    DatagramPrefetchProc* datagramPrefetch = nullptr;
    void* clientData = nullptr;
    int conditionSet = 0;  // 0: not registered
    // Bumped on every change, and carried in the backend's events, so that an event read in the
    // same batch as an unregistration or a reuse of the number is recognised as stale.
    uint32_t generation = 0;
};

// A slot of the task pool. The token of a task names its slot and the slot's generation, which
// changes when the task runs or is cancelled, so an old token never reaches a newer task.
struct DelayedTask {
    uint64_t dueMicros = 0;
    uint64_t sequence = 0;  // orders tasks due at the same microsecond by scheduling time
    TaskFunc* proc = nullptr;
    void* clientData = nullptr;
    uint32_t generation = 0;
    uint32_t heapIndex = kNotQueued;
};

TaskToken tokenFor(uint32_t slot, uint32_t generation) {
    return reinterpret_cast<TaskToken>((uintptr_t(generation) << 32) | (uintptr_t(slot) + 1));
}

}  // namespace

struct BasicTaskScheduler::Impl {
    Impl(unsigned maxSchedulerGranularity, const Clock& timeSource)
        : granularity(maxSchedulerGranularity),
          clock(timeSource),
          waitingBringsTasksCloser(timeSource.advancesByItself()) {}

    unsigned granularity;
    const Clock& clock;
    // Asked once: it never changes, and a step should not pay a call for it.
    bool waitingBringsTasksCloser;
    std::unique_ptr<platform::Readiness> readiness;

    std::vector<SocketEntry> sockets;  // indexed by socket number
    size_t registeredCount = 0;

    std::vector<DelayedTask> tasks;
    std::vector<uint32_t> freeSlots;
    std::vector<uint32_t> heap;  // slots, earliest due first
    uint64_t nextSequence = 0;

    std::atomic<TaskFunc*> triggerHandlers[kTriggerSlots] = {};
    std::atomic<void*> triggerClientData[kTriggerSlots] = {};
    std::atomic<uint32_t> pendingTriggers{0};

    // Sockets.

    void unregisterSocket(int socketNum) {
        if (socketNum < 0 || size_t(socketNum) >= sockets.size()) return;
        SocketEntry& entry = sockets[size_t(socketNum)];
        if (entry.conditionSet == 0) return;
        readiness->setInterest(socketNum, 0, 0);
        forget(entry, true);
        ++entry.generation;
    }

    void registerSocket(int socketNum, int conditionSet, BackgroundHandlerProc* handler, void* clientData) {
        if (size_t(socketNum) >= sockets.size()) sockets.resize(size_t(socketNum) + 1);
        SocketEntry& entry = sockets[size_t(socketNum)];
        bool wasRegistered = entry.conditionSet != 0;
        ++entry.generation;
        // Not a pollable descriptor (or already closed): nothing can be watched.
        if (!readiness->setInterest(socketNum, conditionSet, entry.generation)) {
            forget(entry, wasRegistered);
            return;
        }
        remember(entry, wasRegistered, SocketEntry{handler, nullptr, nullptr, clientData, conditionSet});
    }

    bool registerDatagramSocket(int socketNum, DatagramHandlerProc* handler, void* clientData,
                                DatagramPrefetchProc* prefetch) {
        if (size_t(socketNum) >= sockets.size()) sockets.resize(size_t(socketNum) + 1);
        SocketEntry& entry = sockets[size_t(socketNum)];
        // Replaces the backend's interest in the socket, or changes nothing.
        if (!readiness->setDatagramInterest(socketNum, entry.generation + 1)) return false;
        ++entry.generation;
        remember(entry, entry.conditionSet != 0,
                 SocketEntry{nullptr, handler, prefetch, clientData, SOCKET_READABLE});
        return true;
    }

    // Takes the handlers of registration, keeping the entry's generation.
    void remember(SocketEntry& entry, bool wasRegistered, SocketEntry registration) {
        registration.generation = entry.generation;
        entry = registration;
        if (!wasRegistered) ++registeredCount;
    }

    // Clears the entry (a socket removed, or one that cannot be watched), keeping its generation.
    void forget(SocketEntry& entry, bool wasRegistered) {
        entry = SocketEntry{nullptr, nullptr, nullptr, nullptr, 0, entry.generation};
        if (wasRegistered) --registeredCount;
    }

    // Null for a number outside the table (a negative one too, as its size_t is huge).
    const SocketEntry* entryOf(const platform::ReadyEvent& event) const {
        return size_t(event.socketNum) < sockets.size() ? &sockets[size_t(event.socketNum)] : nullptr;
    }

    void dispatch(platform::ReadyEvent& event) {
        const SocketEntry* entry = entryOf(event);
        if (entry == nullptr || entry->conditionSet == 0 || entry->generation != event.generation) return;
        if (event.datagram.buffer != nullptr) {
            if (entry->datagramHandler != nullptr) entry->datagramHandler(entry->clientData, event.datagram);
            return;
        }
        if (entry->handler == nullptr) return;
        int mask = event.conditionMask & entry->conditionSet;
        if (mask == 0) return;
        // The handler may change the socket table, so nothing of the entry is used after the call.
        BackgroundHandlerProc* handler = entry->handler;
        handler(entry->clientData, mask);
    }

    // Delayed tasks: a binary heap of pool slots ordered by (due time, sequence).

    bool earlier(uint32_t a, uint32_t b) const {
        const DelayedTask& x = tasks[a];
        const DelayedTask& y = tasks[b];
        return x.dueMicros != y.dueMicros ? x.dueMicros < y.dueMicros : x.sequence < y.sequence;
    }

    void placeAt(size_t index, uint32_t slot) {
        heap[index] = slot;
        tasks[slot].heapIndex = uint32_t(index);
    }

    void siftUp(size_t index) {
        uint32_t slot = heap[index];
        while (index > 0) {
            size_t parent = (index - 1) / 2;
            if (!earlier(slot, heap[parent])) break;
            placeAt(index, heap[parent]);
            index = parent;
        }
        placeAt(index, slot);
    }

    void siftDown(size_t index) {
        uint32_t slot = heap[index];
        size_t size = heap.size();
        for (;;) {
            size_t child = 2 * index + 1;
            if (child >= size) break;
            if (child + 1 < size && earlier(heap[child + 1], heap[child])) ++child;
            if (!earlier(heap[child], slot)) break;
            placeAt(index, heap[child]);
            index = child;
        }
        placeAt(index, slot);
    }

    void removeFromHeap(uint32_t slot) {
        size_t index = tasks[slot].heapIndex;
        uint32_t last = heap.back();
        heap.pop_back();
        if (index < heap.size()) {
            placeAt(index, last);
            siftDown(index);
            siftUp(tasks[last].heapIndex);
        }
        releaseSlot(slot);
    }

    void releaseSlot(uint32_t slot) {
        DelayedTask& task = tasks[slot];
        task.heapIndex = kNotQueued;
        task.proc = nullptr;
        task.clientData = nullptr;
        ++task.generation;
        freeSlots.push_back(slot);
    }

    uint32_t acquireSlot() {
        if (!freeSlots.empty()) {
            uint32_t slot = freeSlots.back();
            freeSlots.pop_back();
            return slot;
        }
        tasks.emplace_back();
        return uint32_t(tasks.size() - 1);
    }

    TaskToken schedule(int64_t microseconds, TaskFunc* proc, void* clientData) {
        uint32_t slot = acquireSlot();
        DelayedTask& task = tasks[slot];
        task.dueMicros = clock.nowMicros() + uint64_t(microseconds < 0 ? 0 : microseconds);
        task.sequence = nextSequence++;
        task.proc = proc;
        task.clientData = clientData;
        heap.push_back(slot);
        siftUp(heap.size() - 1);
        return tokenFor(slot, task.generation);
    }

    // The slot of a still pending task, or kNotQueued.
    uint32_t pendingSlot(TaskToken token) const {
        uintptr_t value = reinterpret_cast<uintptr_t>(token);
        uintptr_t slotPlusOne = value & 0xFFFFFFFFu;
        if (slotPlusOne == 0 || slotPlusOne > tasks.size()) return kNotQueued;
        uint32_t slot = uint32_t(slotPlusOne - 1);
        const DelayedTask& task = tasks[slot];
        bool live = task.heapIndex != kNotQueued && task.generation == uint32_t(value >> 32);
        return live ? slot : kNotQueued;
    }

    int64_t microsUntilNextTask() const {
        if (heap.empty()) return -1;
        uint64_t due = tasks[heap.front()].dueMicros;
        uint64_t now = clock.nowMicros();
        return due > now ? int64_t(due - now) : 0;
    }

    // Runs the tasks that were due when this call began and had been scheduled before it: a task
    // that reschedules itself with no delay runs again at the next step, not in a loop here.
    void runDueTasks() {
        uint64_t now = clock.nowMicros();
        uint64_t scheduledBefore = nextSequence;
        while (!heap.empty()) {
            uint32_t slot = heap.front();
            const DelayedTask& task = tasks[slot];
            if (task.dueMicros > now || task.sequence >= scheduledBefore) break;
            TaskFunc* proc = task.proc;
            void* clientData = task.clientData;
            removeFromHeap(slot);
            proc(clientData);
        }
    }

    // Event triggers: bit i of an id names slot i.

    void runFiredTriggers() {
        uint32_t fired = pendingTriggers.exchange(0, std::memory_order_acquire);
        for (unsigned slot = 0; slot < kTriggerSlots && fired != 0; ++slot) {
            if ((fired & (1u << slot)) == 0) continue;
            fired &= ~(1u << slot);
            TaskFunc* handler = triggerHandlers[slot].load(std::memory_order_acquire);
            if (handler != nullptr) handler(triggerClientData[slot].load(std::memory_order_relaxed));
        }
    }

    int64_t waitLimit(unsigned maxDelayTime) const {
        unsigned limit = maxDelayTime != 0 ? maxDelayTime : granularity;
        int64_t wait = limit != 0 ? int64_t(limit) : -1;
        int64_t untilTask = microsUntilNextTask();
        // On a clock that moves only when told, only a task already due shortens the wait.
        if (untilTask > 0 && !waitingBringsTasksCloser) untilTask = -1;
        if (untilTask >= 0 && (wait < 0 || untilTask < wait)) wait = untilTask;
        if (pendingTriggers.load(std::memory_order_relaxed) != 0) wait = 0;
        return wait;
    }
};

BasicTaskScheduler* BasicTaskScheduler::createNew(unsigned maxSchedulerGranularity, const Clock& clock) {
    platform::Readiness* readiness = platform::Readiness::create();
    if (readiness == nullptr) return nullptr;
    auto* scheduler = new BasicTaskScheduler(maxSchedulerGranularity, clock);
    scheduler->impl_->readiness.reset(readiness);
    return scheduler;
}

BasicTaskScheduler::BasicTaskScheduler(unsigned maxSchedulerGranularity, const Clock& clock)
    : impl_(new Impl(maxSchedulerGranularity, clock)) {}

BasicTaskScheduler::~BasicTaskScheduler() {
    delete impl_;
}

const Clock& BasicTaskScheduler::clock() const {
    return impl_->clock;
}

TaskToken BasicTaskScheduler::scheduleDelayedTask(int64_t microseconds, TaskFunc* proc, void* clientData) {
    if (proc == nullptr) return nullptr;
    return impl_->schedule(microseconds, proc, clientData);
}

void BasicTaskScheduler::unscheduleDelayedTask(TaskToken& prevTask) {
    uint32_t slot = impl_->pendingSlot(prevTask);
    if (slot != kNotQueued) impl_->removeFromHeap(slot);
    prevTask = nullptr;
}

void BasicTaskScheduler::setBackgroundHandling(int socketNum, int conditionSet,
                                               BackgroundHandlerProc* handlerProc, void* clientData) {
    if (socketNum < 0) return;
    conditionSet &= kAllConditions;
    if (conditionSet == 0 || handlerProc == nullptr) {
        impl_->unregisterSocket(socketNum);
    } else {
        impl_->registerSocket(socketNum, conditionSet, handlerProc, clientData);
    }
}

bool BasicTaskScheduler::setDatagramHandling(int socketNum, DatagramHandlerProc* handlerProc,
                                             void* clientData, DatagramPrefetchProc* prefetchProc) {
    if (socketNum < 0 || handlerProc == nullptr) return false;
    return impl_->registerDatagramSocket(socketNum, handlerProc, clientData, prefetchProc);
}

void BasicTaskScheduler::moveSocketHandling(int oldSocketNum, int newSocketNum) {
    if (oldSocketNum < 0 || size_t(oldSocketNum) >= impl_->sockets.size()) return;
    SocketEntry moved = impl_->sockets[size_t(oldSocketNum)];
    if (moved.conditionSet == 0) return;
    impl_->unregisterSocket(oldSocketNum);
    if (newSocketNum < 0) return;
    if (moved.datagramHandler != nullptr) {
        setDatagramHandling(newSocketNum, moved.datagramHandler, moved.clientData, moved.datagramPrefetch);
    } else {
        setBackgroundHandling(newSocketNum, moved.conditionSet, moved.handler, moved.clientData);
    }
}

EventTriggerId BasicTaskScheduler::createEventTrigger(TaskFunc* eventHandlerProc) {
    if (eventHandlerProc == nullptr) return 0;
    for (unsigned slot = 0; slot < kTriggerSlots; ++slot) {
        TaskFunc* expected = nullptr;
        if (impl_->triggerHandlers[slot].compare_exchange_strong(expected, eventHandlerProc,
                                                                 std::memory_order_acq_rel)) {
            return EventTriggerId(1u << slot);
        }
    }
    return 0;
}

void BasicTaskScheduler::deleteEventTrigger(EventTriggerId eventTriggerId) {
    impl_->pendingTriggers.fetch_and(~eventTriggerId, std::memory_order_relaxed);
    for (unsigned slot = 0; slot < kTriggerSlots; ++slot) {
        if (eventTriggerId & (1u << slot))
            impl_->triggerHandlers[slot].store(nullptr, std::memory_order_release);
    }
}

void BasicTaskScheduler::triggerEvent(EventTriggerId eventTriggerId, void* clientData) {
    if (eventTriggerId == 0) return;
    for (unsigned slot = 0; slot < kTriggerSlots; ++slot) {
        if (eventTriggerId & (1u << slot))
            impl_->triggerClientData[slot].store(clientData, std::memory_order_relaxed);
    }
    // The release pairs with the loop's acquire, so the handler sees clientData.
    impl_->pendingTriggers.fetch_or(eventTriggerId, std::memory_order_release);
    impl_->readiness->wake();
}

void BasicTaskScheduler::doEventLoop(volatile char* watchVariable) {
    while (watchVariable == nullptr || *watchVariable == 0) SingleStep();
}

void BasicTaskScheduler::SingleStep(unsigned maxDelayTime) {
    // Local, so that a handler may run a nested step.
    platform::ReadyEvent events[kEventBatch];
    size_t count = impl_->readiness->wait(events, kEventBatch, impl_->waitLimit(maxDelayTime));
    for (size_t i = 0; i < count; ++i) {
        // Starts loading what the next handlers touch, so that with many sockets ready at once
        // their misses overlap the work of the events before them: the entry three events ahead,
        // the handler's object two ahead, and for a datagram what its handler reaches from there.
        // A socket's datagrams come in runs, whose later events need none of it.
        if (i + 3 < count) __builtin_prefetch(impl_->entryOf(events[i + 3]));
        if (i + 2 < count && events[i + 2].socketNum != events[i + 1].socketNum) {
            if (const SocketEntry* second = impl_->entryOf(events[i + 2]))
                prefetchLines(second->clientData, kPrefetchedObjectLines);
        }
        if (i + 1 < count && events[i + 1].socketNum != events[i].socketNum) {
            const SocketEntry* next = impl_->entryOf(events[i + 1]);
            if (next != nullptr && next->datagramPrefetch != nullptr &&
                events[i + 1].datagram.buffer != nullptr)
                next->datagramPrefetch(next->clientData);
        }
        impl_->dispatch(events[i]);
    }
    impl_->readiness->release(events, count);
    impl_->runFiredTriggers();
    impl_->runDueTasks();
}

size_t BasicTaskScheduler::registeredSocketCount() const {
    return impl_->registeredCount;
}

size_t BasicTaskScheduler::pendingTaskCount() const {
    return impl_->heap.size();
}
