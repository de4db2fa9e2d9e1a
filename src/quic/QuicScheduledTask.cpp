#include "quic/QuicScheduledTask.hh"

#include <new>

namespace Rtsp {

namespace {

// A free handle's storage, linked to the next free one.
struct FreeBlock {
    FreeBlock* next;
};

// Enough for the alarms of many connections at once; beyond it, storage goes back to the heap, so
// that a burst does not keep its peak for ever.
constexpr size_t kMaxFreeBlocks = 1024;

// Per thread, so that loops on several threads (a test beside a server) never share a list.
thread_local FreeBlock* freeBlocks = nullptr;
thread_local size_t freeBlockCount = 0;

}  // namespace

static_assert(sizeof(QuicScheduledTask) >= sizeof(FreeBlock), "a free handle holds the list link");
static_assert(alignof(QuicScheduledTask) >= alignof(FreeBlock), "a free handle holds the list link");

void QuicScheduledTask::Cancel() {
    env_.taskScheduler().unscheduleDelayedTask(token_);
}

void* QuicScheduledTask::operator new(size_t size) {
    if (freeBlocks == nullptr) return ::operator new(size);
    FreeBlock* block = freeBlocks;
    freeBlocks = block->next;
    --freeBlockCount;
    return block;
}

void QuicScheduledTask::operator delete(void* memory) noexcept {
    if (memory == nullptr) return;
    if (freeBlockCount == kMaxFreeBlocks) {
        ::operator delete(memory);
        return;
    }
    freeBlocks = new (memory) FreeBlock{freeBlocks};
    ++freeBlockCount;
}

}  // namespace Rtsp
