#include "forward/copy_buffers.hpp"

#include <sys/mman.h>

#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

#include "forward/forwarder.hpp"

namespace sarovel::forward {

namespace {

// The copy buffers of a connection come from page-aligned slots of mappings that hold nothing else: the
// kernel backs a page only once something is written to it, so a connection holds memory only for the
// pages its transfers have reached (the first page of each buffer for small messages). In the heap the
// buffers would share pages with other allocations, the handshakes' temporary memory among them, which
// touch them first. Slots are kept for reuse rather than unmapped: unmapping flushes the TLB on every
// connection's end, which costs more than the rest of a full handshake on a paravirtualised guest. The
// most recently freed slot is reused first. Memory kept is bounded by the peak of connection objects
// alive at once: a connection gives its place under the shared limit back when it closes, and its slot
// when its object is destroyed, shortly after. So the peak is the limit's 2,048 connections (32 MiB)
// plus those still being torn down.
class CopyBufferPool {
 public:
  static constexpr std::size_t SLOT_SIZE = 2 * FORWARD_BUFFER_SIZE;
  static constexpr std::size_t SLOTS_PER_MAPPING = 64;

  char* take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) grow();
    char* slot = free_.back();
    free_.pop_back();
    return slot;
  }
  // Never allocates: the free list has room for every slot made.
  void give_back(char* slot) noexcept {
    std::lock_guard lock(mutex_);
    free_.push_back(slot);
  }

 private:
  void grow() {
    free_.reserve(made_ + SLOTS_PER_MAPPING);
    void* mapping = ::mmap(nullptr, SLOT_SIZE * SLOTS_PER_MAPPING, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    made_ += SLOTS_PER_MAPPING;
    // Highest first, so that the lowest address is handed out first.
    for (std::size_t i = SLOTS_PER_MAPPING; i-- > 0;)
      free_.push_back(static_cast<char*>(mapping) + i * SLOT_SIZE);
  }

  std::mutex mutex_;
  std::vector<char*> free_;
  std::size_t made_ = 0;
};

CopyBufferPool& copy_buffer_pool() {
  static auto* pool = new CopyBufferPool;  // outlives every connection, whatever the order of exit
  return *pool;
}

}  // namespace

void CopyBuffersGiveBack::operator()(char* buffers) const noexcept { copy_buffer_pool().give_back(buffers); }

CopyBuffers make_copy_buffers() { return CopyBuffers(copy_buffer_pool().take()); }

}  // namespace sarovel::forward
