/*
 * Passes lines through one bounded, mutex-guarded string to a writer that alternates Take and
 * Written, the pairing Drained relies on.
 */
#include "server/log_buffer.hpp"

#include <fmt/format.h>

namespace kestralux::server {

void LogBuffer::Push(std::string_view line) {
  std::lock_guard lock(mu_);
  const std::string note = dropped_ ? fmt::format("log: {} lines dropped\n", dropped_) : "";
  // The pending note needs room too; a refused line leaves dropped_ standing, so a later note
  // covers it.
  if (text_.size() + note.size() + line.size() + 1 > capacity_) {
    ++dropped_;
    ++droppedTotal_;
    return;
  }
  text_ += note;
  text_ += line;
  text_ += '\n';
  dropped_ = 0;
  changed_.notify_all();
}

std::string LogBuffer::Take() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return !text_.empty() || closed_; });
  std::string out;
  out.swap(text_);
  // Set under the lock that empties text_, so Drained cannot mistake text still being written for
  // finished.
  writing_ = !out.empty();
  return out;
}

void LogBuffer::Written() {
  std::lock_guard lock(mu_);
  writing_ = false;
  changed_.notify_all();
}

void LogBuffer::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

bool LogBuffer::Drained(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return text_.empty() && !writing_; });
}

std::uint64_t LogBuffer::Dropped() const {
  std::lock_guard lock(mu_);
  return droppedTotal_;
}

}  // namespace kestralux::server
