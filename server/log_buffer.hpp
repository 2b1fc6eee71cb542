#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

// Lines on their way to a writer that may stall (standard error piped to a
// reader that stopped reading). Push never waits: a line that does not fit
// is dropped and counted, and the next line that fits is preceded by a note
// of how many were lost. Safe from any thread.
namespace kestralux::server {

class LogBuffer {
 public:
  explicit LogBuffer(std::size_t capacity) : capacity_(capacity) {}

  // Queues `line` and a newline, or drops it.
  void Push(std::string_view line);

  // Waits until text is queued, then hands all of it over; empty once Close
  // was called and nothing is left.
  std::string Take();

  // Called by the writer once it has written what Take handed over.
  void Written();

  // Ends Take's waits once the buffer is empty.
  void Close();

  // Waits up to `timeout` for the writer to have written everything; whether it did.
  bool Drained(std::chrono::milliseconds timeout);

  std::uint64_t Dropped() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
  std::uint64_t dropped_ = 0;  // since the last note
  std::uint64_t droppedTotal_ = 0;
  bool closed_ = false;
  bool writing_ = false;
};

}  // namespace kestralux::server
