/*
 * Checks the buffer's capacity arithmetic and drop notes on one thread, then the Take, Written and
 * Close handshake with a real writer thread.
 */
#include "server/log_buffer.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace kestralux::server {
namespace {

TEST(LogBuffer, DropsWhatDoesNotFitAndSaysSoWithTheNextLine) {
  struct Row {
    const char* name;
    std::size_t capacity;
    std::vector<std::string> pushed;
    std::string taken;
    std::uint64_t dropped;
  };
  // In the last row the 21-byte note, "e" and its newline make 23 bytes, within 30.
  const Row rows[] = {
      {"all fit", 64, {"a", "bb"}, "a\nbb\n", 0},
      {"second does not fit", 4, {"abc", "d"}, "abc\n", 1},
      {"exactly full", 4, {"abc"}, "abc\n", 0},
      {"too long for an empty buffer",
       30,
       {std::string(40, 'x'), "e"},
       "log: 1 lines dropped\ne\n",
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogBuffer b(row.capacity);
    for (const auto& line : row.pushed) b.Push(line);
    EXPECT_EQ(b.Take(), row.taken);
    EXPECT_EQ(b.Dropped(), row.dropped);
  }
}

TEST(LogBuffer, NextLineCountsTheDropped) {
  LogBuffer b(64);
  // Takes 61 of 64 bytes with its newline, so neither lost line fits in the remaining 3.
  b.Push(std::string(60, 'x'));
  b.Push("lost one");
  b.Push("lost two");
  EXPECT_EQ(b.Take(), std::string(60, 'x') + "\n");
  b.Written();
  b.Push("after");
  EXPECT_EQ(b.Take(), "log: 2 lines dropped\nafter\n");
  EXPECT_EQ(b.Dropped(), 2u);
  // Said once: the line after that one comes alone.
  b.Written();
  b.Push("later");
  EXPECT_EQ(b.Take(), "later\n");
}

TEST(LogBuffer, PushNeverWaitsForAStalledWriter) {
  LogBuffer b(1024);
  // Nobody takes: every push still returns, and the buffer stays at its cap.
  for (int i = 0; i < 10000; ++i) b.Push("session 127.0.0.1:1 packets=0 duplicates=0");
  // Each line takes 43 bytes with its newline: 23 fit in 1024, and 9977 are dropped.
  EXPECT_GT(b.Dropped(), 9000u);
  EXPECT_LE(b.Take().size(), 1024u);
  // Take emptied the buffer, but its text counts as unwritten until Written is called.
  EXPECT_FALSE(b.Drained(std::chrono::milliseconds(0)));
  b.Written();
  EXPECT_TRUE(b.Drained(std::chrono::milliseconds(0)));
}

TEST(LogBuffer, CloseEndsTheWriter) {
  LogBuffer b(64);
  std::string written;
  std::thread writer([&] {
    for (std::string t = b.Take(); !t.empty(); t = b.Take()) {
      written += t;
      b.Written();
    }
  });
  b.Push("one");
  ASSERT_TRUE(b.Drained(std::chrono::seconds(5)));
  b.Close();
  // Joining first makes it safe to read `written` without a lock.
  writer.join();
  EXPECT_EQ(written, "one\n");
}

}  // namespace
}  // namespace kestralux::server
