#pragma once

// Socket reads for copy loops that know when they left the socket empty.
//
// Asio's async_read_some first tries the socket and only then waits for it, so a loop that forwards
// a stream as it arrives pays one read that finds nothing (EAGAIN) for every chunk it passes on: it
// asks for the next chunk as soon as the last one is out, before the peer has sent it. Here each read
// also asks the kernel how many bytes remain queued after it (TCP_INQ, which reports a pending end of
// stream as a byte still to read). A read that leaves nothing queued marks the socket drained, and
// the next read goes straight to waiting on the socket's existing edge-triggered epoll registration:
// no extra read, and no epoll_ctl. Any byte or end of stream that arrives after the read raises a new
// edge, which is what makes the reactor read the socket again.
//
// The one thing a drained read cannot see is a reset or other socket error that the kernel recorded
// before the read, after the readiness event that announced it had already been consumed: the read
// returns the data queued ahead of the error and reports nothing left, and no further edge follows.
// (A send that meets the reset first even takes the error away, leaving a socket that reads as ended.)
// A caller that parks reads after a drained read must therefore look at its parked sockets now and
// then (poll) and, where one holds anything, make its read look again: any new wait registered on the
// socket does, since epoll_ctl makes the kernel report the socket's current state as a new event.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/version.hpp>
#include <cstddef>
#include <memory>

#if !defined(BOOST_ASIO_HAS_EPOLL) || defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#error "drained reads need Asio's epoll reactor"
#endif
// The operation below plugs into the reactor's internal interface (reactor_op, its perform status,
// the socket implementation's state bits), as Boost 1.81 has it; recheck them when moving to another
// version.
static_assert(BOOST_VERSION >= 108100, "drained reads were written against the Asio of Boost 1.81");

namespace sarovel::http {

using Reactor = boost::asio::detail::reactor;

// The reactor of an executor's execution context; look it up once per connection, not per read.
Reactor& reactor_of(const boost::asio::any_io_executor& executor);

// Asks the kernel to report, with every read of this TCP socket, how many bytes remain queued. Without
// it (an older kernel) reads never report the socket drained and behave like async_read_some's.
void enable_read_queue_hint(int fd) noexcept;

struct ReadResult {
  boost::system::error_code error;  // would_block when nothing was there; eof at the end of the stream
  std::size_t bytes = 0;
  bool drained = false;  // the read left nothing queued (no byte, no end of stream)
};

// One non-blocking read of what the socket holds now.
ReadResult read_now(int fd, boost::asio::mutable_buffer buffer) noexcept;

// A read buffer that exists only while there is something in it or on its way into it, so that a
// connection waiting for its peer holds no memory for bytes that have not arrived. A read started with
// it takes the memory once the socket is readable, just before it reads (on the thread that runs the
// reactor, before the completion runs, while the owner does not touch the buffer); the owner gives it
// back with release() once it has consumed what was read.
class LazyBuffer {
 public:
  explicit LazyBuffer(std::size_t size) noexcept : size_(size) {}

  // Takes the memory unless it is held already; false when there is none to be had.
  bool acquire() noexcept;
  void release() noexcept { storage_.reset(); }

  char* data() const noexcept { return storage_.get(); }
  std::size_t size() const noexcept { return size_; }
  // The whole buffer (null while released).
  boost::asio::mutable_buffer buffer() const noexcept { return {storage_.get(), storage_ ? size_ : 0}; }

 private:
  std::unique_ptr<char[]> storage_;
  std::size_t size_;
};

namespace drained_read_detail {

namespace ad = boost::asio::detail;

// The socket's implementation (descriptor, state, reactor registration). basic_socket keeps it in a
// protected member; a pointer to that member taken through a derived class reaches it lawfully.
template <typename Socket>
struct SocketAccess : Socket {
  static auto& implementation(Socket& socket) { return (socket.*(&SocketAccess::impl_)).get_implementation(); }
};

}  // namespace drained_read_detail

// Tells Asio two things the caller knows of a TCP descriptor that it created itself (non-blocking)
// and assigned to `socket`: it is in non-blocking mode already, so the first operation needs no
// ioctl to make it so, and no duplicate of it exists, so closing it needs no epoll_ctl(DEL) (the
// kernel drops the registration with the last reference). Two system calls fewer per socket.
template <typename Socket>
void adopt_own_socket(Socket& socket) noexcept {
  namespace ad = boost::asio::detail;
  auto& impl = drained_read_detail::SocketAccess<Socket>::implementation(socket);
  impl.state_ |= ad::socket_ops::internal_non_blocking;
  impl.state_ &= ~ad::socket_ops::possible_dup;
}

namespace drained_read_detail {

class RecvOpBase : public ad::reactor_op {
 public:
  RecvOpBase(int socket, boost::asio::mutable_buffer buffer, LazyBuffer* lazy, bool* drained,
             func_type complete_func)
      : ad::reactor_op(boost::system::error_code(), &RecvOpBase::do_perform, complete_func),
        socket_(socket),
        buffer_(buffer),
        lazy_(lazy),
        drained_(drained) {}

  static status do_perform(ad::reactor_op* base) {
    auto* op = static_cast<RecvOpBase*>(base);
    const bool take = op->lazy_ != nullptr && op->lazy_->data() == nullptr;
    if (op->lazy_ != nullptr) {
      if (!op->lazy_->acquire()) {
        op->ec_ = boost::asio::error::no_memory;
        return done;
      }
      op->buffer_ = op->lazy_->buffer();
    }
    ReadResult result = read_now(op->socket_, op->buffer_);
    if (result.error == boost::asio::error::would_block) {
      if (take) op->lazy_->release();  // a try before the wait found nothing: wait without it
      return not_done;
    }
    op->ec_ = result.error;
    op->bytes_transferred_ = result.bytes;
    *op->drained_ = result.drained;
    // Telling the reactor that the socket is empty makes the next read wait instead of trying first.
    return result.drained ? done_and_exhausted : done;
  }

 private:
  int socket_;
  boost::asio::mutable_buffer buffer_;
  LazyBuffer* lazy_;  // taken just before the read when set
  bool* drained_;
};

template <typename Handler, typename IoExecutor>
class RecvOp : public RecvOpBase {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(RecvOp);

  RecvOp(int socket, boost::asio::mutable_buffer buffer, LazyBuffer* lazy, bool* drained, Handler& handler,
         const IoExecutor& io_ex)
      : RecvOpBase(socket, buffer, lazy, drained, &RecvOp::do_complete),
        handler_(static_cast<Handler&&>(handler)),
        work_(handler_, io_ex) {}

  static void do_complete(void* owner, ad::operation* base, const boost::system::error_code& /*ec*/,
                          std::size_t /*bytes_transferred*/) {
    auto* op = static_cast<RecvOp*>(base);
    ptr p = {ad::addressof(op->handler_), op, op};
    ad::handler_work<Handler, IoExecutor> work(static_cast<ad::handler_work<Handler, IoExecutor>&&>(op->work_));
    // The handler is moved out before the operation's memory is freed: it may own that memory.
    ad::binder2<Handler, boost::system::error_code, std::size_t> handler(op->handler_, op->ec_,
                                                                          op->bytes_transferred_);
    p.h = ad::addressof(handler.handler_);
    p.reset();
    if (owner) {
      ad::fenced_block block(ad::fenced_block::half);
      work.complete(handler, handler.handler_);
    }
  }

 private:
  Handler handler_;
  ad::handler_work<Handler, IoExecutor> work_;
};

// Per-operation cancellation, as Asio's own socket operations do it.
class Cancellation {
 public:
  Cancellation(Reactor* reactor, Reactor::per_descriptor_data* data, int descriptor)
      : reactor_(reactor), data_(data), descriptor_(descriptor) {}

  void operator()(boost::asio::cancellation_type_t type) {
    using boost::asio::cancellation_type;
    if (!!(type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total))) {
      reactor_->cancel_ops_by_key(descriptor_, *data_, Reactor::read_op, this);
    }
  }

 private:
  Reactor* reactor_;
  Reactor::per_descriptor_data* data_;
  int descriptor_;
};

struct Initiate {
  template <typename Handler, typename Socket>
  void operator()(Handler&& handler, Socket* socket, Reactor* reactor, boost::asio::mutable_buffer buffer,
                  LazyBuffer* lazy, bool* drained) const {
    using HandlerType = std::decay_t<Handler>;
    using IoExecutor = typename Socket::executor_type;
    using Op = RecvOp<HandlerType, IoExecutor>;

    auto& impl = SocketAccess<Socket>::implementation(*socket);
    HandlerType owned(static_cast<Handler&&>(handler));
    const bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(owned);
    auto slot = boost::asio::get_associated_cancellation_slot(owned);

    typename Op::ptr p = {ad::addressof(owned), Op::ptr::allocate(owned), 0};
    p.p = new (p.v) Op(impl.socket_, buffer, lazy, drained, owned, socket->get_executor());
    if (slot.is_connected()) {
      p.p->cancellation_key_ = &slot.template emplace<Cancellation>(reactor, &impl.reactor_data_, impl.socket_);
    }
    if (buffer.size() == 0 && (lazy == nullptr || lazy->size() == 0)) {
      reactor->post_immediate_completion(p.p, is_continuation);  // nothing to read, as async_read_some
    } else if ((impl.state_ & ad::socket_ops::non_blocking) ||
               ad::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, p.p->ec_)) {
      reactor->start_op(Reactor::read_op, impl.socket_, impl.reactor_data_, p.p, is_continuation, true);
    } else {
      reactor->post_immediate_completion(p.p, is_continuation);
    }
    p.v = p.p = 0;
  }
};

}  // namespace drained_read_detail

// Reads at least one byte into `buffer`, like socket.async_read_some, and sets `drained` when the read
// left the socket empty. After a drained read the reactor does not try the socket before it waits;
// otherwise it tries first. Completes with (error_code, bytes read); the end of the stream is
// boost::asio::error::eof. Cancellation (per-operation slots included), closing the socket and the
// executor of the completion behave as for async_read_some. `drained` must outlive the operation.
template <typename Socket, typename CompletionToken>
auto async_read_some_drained(Socket& socket, Reactor& reactor, boost::asio::mutable_buffer buffer, bool& drained,
                             CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code, std::size_t)>(
      drained_read_detail::Initiate{}, token, &socket, &reactor, buffer, static_cast<LazyBuffer*>(nullptr),
      &drained);
}

// The same read into a LazyBuffer, which it takes only once the socket is readable: while the read
// waits, the buffer may stay released. The buffer must outlive the operation, and its owner must not
// touch it until the completion runs.
template <typename Socket, typename CompletionToken>
auto async_read_some_drained(Socket& socket, Reactor& reactor, LazyBuffer& buffer, bool& drained,
                             CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code, std::size_t)>(
      drained_read_detail::Initiate{}, token, &socket, &reactor, boost::asio::mutable_buffer{}, &buffer,
      &drained);
}

}  // namespace sarovel::http
