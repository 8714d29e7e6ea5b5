#pragma once

// The two copy buffers of a forwarded connection (FORWARD_BUFFER_SIZE bytes each, one per direction),
// in one page-aligned slot of a pool shared by every forwarder of the process.

#include <memory>

namespace sarovel::forward {

struct CopyBuffersGiveBack {
  void operator()(char* buffers) const noexcept;
};
using CopyBuffers = std::unique_ptr<char[], CopyBuffersGiveBack>;

// A slot from the pool; throws std::bad_alloc when no memory can be mapped for more.
CopyBuffers make_copy_buffers();

}  // namespace sarovel::forward
