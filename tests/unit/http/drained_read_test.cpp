// Reads that remember when they left a socket empty, over real TCP connections on 127.0.0.1.

#include "http/drained_read.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace sarovel::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Outcome {
  boost::system::error_code error;
  std::size_t bytes = 0;
  bool drained = false;
};

// A connected pair on one io_context: `reader` is read with the drained reads, `peer` is written to
// plainly.
class DrainedRead : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    peer_.connect(acceptor.local_endpoint());
    acceptor.accept(reader_);
    enable_read_queue_hint(reader_.native_handle());
  }

  // Waits until the reader's socket holds `bytes` unread bytes, and the end of the stream too when
  // `end`: what was sent has arrived before the read that is meant to find it starts.
  void wait_arrived(int bytes, bool end = false) {
    const auto hang_limit = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      int queued = 0;
      ASSERT_EQ(::ioctl(reader_.native_handle(), FIONREAD, &queued), 0);
      pollfd p{reader_.native_handle(), POLLIN | POLLRDHUP, 0};
      ASSERT_GE(::poll(&p, 1, 0), 0);
      if (queued >= bytes && (!end || (p.revents & POLLRDHUP) != 0)) return;
      ASSERT_LT(std::chrono::steady_clock::now(), hang_limit) << "never arrived";
      ::poll(&p, 1, 10);
    }
  }

  // Starts one read and runs the context until it completes or `limit` passes. `while_waiting`, when
  // given, runs once the read has found nothing and waits; the test fails if it did not wait.
  std::optional<Outcome> read(std::size_t size, std::chrono::milliseconds limit = 10s,
                              const std::function<void()>& while_waiting = nullptr) {
    buffer_.assign(size, '\0');
    std::optional<Outcome> outcome;
    auto* drained = new bool(false);
    async_read_some_drained(reader_, reactor_of(io_.get_executor()), asio::buffer(buffer_), *drained,
                            [&outcome, drained](boost::system::error_code ec, std::size_t n) {
                              outcome = Outcome{ec, n, *drained};
                              delete drained;
                            });
    io_.restart();
    if (while_waiting) {
      io_.poll();
      EXPECT_FALSE(outcome) << "the read completed without waiting";
      while_waiting();
    }
    io_.run_for(limit);
    return outcome;
  }

  void send(const std::string& data) { asio::write(peer_, asio::buffer(data)); }
  std::string got(const Outcome& o) const { return buffer_.substr(0, o.bytes); }

  asio::io_context io_;
  tcp::socket reader_{io_};
  tcp::socket peer_{io_};
  std::string buffer_;
};

TEST_F(DrainedRead, AReadThatTakesEverythingMarksTheSocketDrainedAndTheNextReadWaitsForMore) {
  send("first");
  wait_arrived(5);
  auto first = read(64);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->error);
  EXPECT_EQ(got(*first), "first");
  EXPECT_TRUE(first->drained);

  // Nothing is there: the read waits, and takes what arrives later.
  auto second = read(64, 10s, [&] { send("second"); });
  ASSERT_TRUE(second);
  EXPECT_EQ(got(*second), "second");
}

TEST_F(DrainedRead, BytesLeftQueuedOrAPendingEndAreNotDrained) {
  send(std::string(100, 'x'));
  wait_arrived(100);
  auto part = read(40);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->bytes, 40u);
  EXPECT_FALSE(part->drained) << "60 bytes are still queued";

  // The last bytes and the end of the stream arrive together: the read of the bytes must not mark the
  // socket drained, or the end would never be read.
  peer_.shutdown(tcp::socket::shutdown_send);
  wait_arrived(60, true);
  auto rest = read(100);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->bytes, 60u);
  EXPECT_FALSE(rest->drained) << "the end of the stream is still to be read";
  auto end = read(100);
  ASSERT_TRUE(end) << "the end of the stream was never reported";
  EXPECT_EQ(end->error, asio::error::eof);
}

TEST_F(DrainedRead, AWaitingReadCanBeCancelledAndClosingTheSocketAbortsIt) {
  asio::cancellation_signal signal;
  std::optional<boost::system::error_code> result;
  bool drained = false;
  buffer_.assign(16, '\0');
  async_read_some_drained(reader_, reactor_of(io_.get_executor()), asio::buffer(buffer_), drained,
                          asio::bind_cancellation_slot(signal.slot(), [&](boost::system::error_code ec, std::size_t) {
                            result = ec;
                          }));
  io_.poll();
  EXPECT_FALSE(result);
  signal.emit(asio::cancellation_type::terminal);
  io_.restart();
  io_.run_for(1s);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, asio::error::operation_aborted);

  result.reset();
  async_read_some_drained(reader_, reactor_of(io_.get_executor()), asio::buffer(buffer_), drained,
                          [&](boost::system::error_code ec, std::size_t) { result = ec; });
  io_.restart();
  io_.poll();
  reader_.close();
  io_.run_for(1s);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, asio::error::operation_aborted);
}

// A read into a LazyBuffer holds no memory while it waits: both the first try that finds nothing and
// the wait after a drained read leave the buffer released, and it is taken only for the bytes that
// arrive. A buffer already held is read into as it is.
TEST_F(DrainedRead, ALazyBufferIsTakenOnlyWhenThereIsSomethingToRead) {
  LazyBuffer lazy(64);
  auto read_lazy = [&](const std::function<void()>& while_waiting) {
    std::optional<Outcome> outcome;
    bool drained = false;
    async_read_some_drained(reader_, reactor_of(io_.get_executor()), lazy, drained,
                            [&](boost::system::error_code ec, std::size_t n) {
                              outcome = Outcome{ec, n, drained};
                            });
    io_.restart();
    if (while_waiting) {
      io_.poll();
      EXPECT_FALSE(outcome) << "the read completed without waiting";
      EXPECT_EQ(lazy.data(), nullptr) << "a waiting read holds the buffer";
      while_waiting();
    }
    io_.run_for(10s);
    return outcome;
  };

  // The first read tries the socket before it waits; the second waits without trying (drained).
  for (const char* text : {"first", "second"}) {
    SCOPED_TRACE(text);
    auto outcome = read_lazy([&] { send(text); });
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->error);
    EXPECT_TRUE(outcome->drained);
    ASSERT_NE(lazy.data(), nullptr);
    EXPECT_EQ(std::string(lazy.data(), outcome->bytes), text);
    lazy.release();
  }

  // Held already: the read keeps using it, and what is queued is read at once.
  ASSERT_TRUE(lazy.acquire());
  char* held = lazy.data();
  send("third");
  wait_arrived(5);
  auto third = read_lazy(nullptr);
  ASSERT_TRUE(third);
  EXPECT_EQ(lazy.data(), held);
  EXPECT_EQ(std::string(lazy.data(), third->bytes), "third");
}

}  // namespace
}  // namespace sarovel::http
