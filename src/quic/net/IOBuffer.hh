// Bytes shared by reference count between a writer and the QUIC layer's send buffer, which holds
// them until the peer has acknowledged them.
#pragma once

#include <atomic>
#include <utility>

namespace net {

class IOBuffer {
public:
    // The buffer frees data (new[]) when the last reference goes, unless a subclass took it back.
    explicit IOBuffer(char* data = nullptr) : data_(data) {}
    IOBuffer(const IOBuffer&) = delete;
    IOBuffer& operator=(const IOBuffer&) = delete;

    char* data() const { return data_; }

    void AddRef() const { references_.fetch_add(1, std::memory_order_relaxed); }
    void Release() const {
        if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

protected:
    virtual ~IOBuffer() { delete[] data_; }

    char* data_;

private:
    mutable std::atomic<int> references_{0};
};

// One counted reference to an IOBuffer (or a subclass).
template <class T>
class RefCountedPtr {
public:
    RefCountedPtr() = default;
    explicit RefCountedPtr(T* object) : object_(object) {
        if (object_ != nullptr) object_->AddRef();
    }
    RefCountedPtr(const RefCountedPtr& other) : RefCountedPtr(other.object_) {}
    RefCountedPtr(RefCountedPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    template <class U>
    RefCountedPtr(const RefCountedPtr<U>& other) : RefCountedPtr(other.get()) {}
    ~RefCountedPtr() { reset(); }
    RefCountedPtr& operator=(RefCountedPtr other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }

    void reset() {
        if (object_ != nullptr) std::exchange(object_, nullptr)->Release();
    }
    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

}  // namespace net
