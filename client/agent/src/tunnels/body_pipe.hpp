#pragma once
// A synchronous in-memory pipe between a request body's write queue and the
// origin client that sends the body: a write completes only once the reader
// took all of its bytes, so nothing is buffered here and the service's credit
// stays the only buffer. Either end may close, with or without an error.
//
//   auto p = std::make_shared<bodyPipe>(requestCtx);
//   co_await p->write(bytes);      // waits for the reader
//   auto n = co_await p->read(buf);  // origin::BodySource side; 0 = end of body
//   p->closeWrite(std::nullopt);   // end of body for the reader
//
// One writer and one reader at a time. Any thread may close.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>

#include "base/bytes.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "origin/origin_client.hpp"

namespace agent::tunnels {

// What a write gets after the reader closed its end without an error of its
// own, and what either side gets on an end it closed itself.
extern const base::Error errClosedPipe;  // "boru kapali"

class bodyPipe : public origin::BodySource {
 public:
  // Reads also end with ctx's error when ctx ends: a reader never outlives
  // the request it belongs to.
  explicit bodyPipe(base::Context ctx = base::Context::background());

  // Waits until the reader took every byte. Fails with the reader's close
  // error (errClosedPipe when it gave none), or errClosedPipe after
  // closeWrite. An empty write succeeds at once.
  boost::asio::awaitable<base::Result<void>> write(base::ByteView bytes);

  // Up to buf.size() bytes of the current write; 0 once the write end closed
  // without an error; that error when it closed with one.
  boost::asio::awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t> buf) override;

  // Ends the write side: no error is the normal end of the body. Only the
  // first close of an end counts.
  void closeWrite(std::optional<base::Error> err);
  // Ends the read side: the writer sees `err`, or errClosedPipe without one.
  void closeRead(std::optional<base::Error> err);

 private:
  void wakeLocked(std::function<void()>& who);

  const base::Context ctx_;
  std::mutex mu_;
  base::ByteView pending_;  // the current write's bytes
  std::size_t taken_ = 0;
  bool writing_ = false;
  bool writeClosed_ = false;
  std::optional<base::Error> writeErr_;
  bool readClosed_ = false;
  std::optional<base::Error> readErr_;
  std::function<void()> wakeReader_;
  std::function<void()> wakeWriter_;
};

}  // namespace agent::tunnels
