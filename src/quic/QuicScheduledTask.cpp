#include "quic/QuicScheduledTask.hh"

#include <new>
#include <utility>

namespace Rtsp {

namespace {

// A free handle's storage, linked to the next free one.
struct FreeBlock {
    FreeBlock* next;
};

// Enough for the alarms of many connections at once; beyond it, storage goes back to the heap, so
// that a burst does not keep its peak for ever.
constexpr size_t kMaxFreeBlocks = 1024;

// Per thread, so that loops on several threads (a test beside a server) never share a list; the
// storage goes back to the heap when its thread ends.
struct FreeList {
    FreeBlock* head = nullptr;
    size_t count = 0;
    ~FreeList() {
        while (head != nullptr) ::operator delete(std::exchange(head, head->next));
    }
};
thread_local FreeList freeList;

}  // namespace

static_assert(sizeof(QuicScheduledTask) >= sizeof(FreeBlock), "a free handle holds the list link");
static_assert(alignof(QuicScheduledTask) >= alignof(FreeBlock), "a free handle holds the list link");

void QuicScheduledTask::Cancel() {
    env_.taskScheduler().unscheduleDelayedTask(token_);
}

void* QuicScheduledTask::operator new(size_t size) {
    if (freeList.head == nullptr) return ::operator new(size);
    FreeBlock* block = freeList.head;
    freeList.head = block->next;
    --freeList.count;
    return block;
}

void QuicScheduledTask::operator delete(void* memory) noexcept {
    if (memory == nullptr) return;
    if (freeList.count == kMaxFreeBlocks) {
        ::operator delete(memory);
        return;
    }
    freeList.head = new (memory) FreeBlock{freeList.head};
    ++freeList.count;
}

}  // namespace Rtsp
