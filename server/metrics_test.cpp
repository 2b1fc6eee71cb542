/*
 * Checks the metrics text and the two ways it reaches disk, against real files in a temporary
 * directory made for each test that writes. The formatting test gives the fields distinct values
 * and searches the text for whole lines. The atomic-write tests look at what is left in the
 * directory afterwards: contents, file type, mode and owner. The MetricsFile tests pass in a
 * render function that counts its own calls, so the number of writes can be compared with what the
 * file holds. Counters shared with the writer thread are atomic, and waits for that thread are
 * bounded polls.
 */
#include "server/metrics.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <memory>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace kestralux::server {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so the polling loops below take it as
// "not there yet" and go round again.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A directory of its own under the system's temporary one, removed at the end.
class TempDir {
 public:
  // mkdtemp overwrites the six X's in place, hence the named, writable string, and creates the
  // directory under the resulting unique name.
  TempDir() {
    std::string name = (fs::temp_directory_path() / "kx-metrics-XXXXXX").string();
    path_ = ::mkdtemp(name.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(FormatMetrics, EveryCountOnceUnderItsNameAndLabels) {
  Metrics m;
  // Each count gets a value of its own, index 0 showing 1000 and index 31 showing 1031, so two
  // counts swapped under each other's labels are caught.
  for (std::size_t i = 0; i < m.Counts.size(); ++i) m.Counts[i] = 1000 + i;
  m.SIPPort = 5060;
  m.AlternatePort = 15060;
  m.SessionsActive = 7;
  m.MaxSessions = 2000;
  m.MaxSessionsPerAddress = 32;
  m.BindingsPending = 13;
  m.MaxBindingsPending = 65536;
  m.MaxBindingsPendingPerAddress = 16;
  m.LogLinesDropped = 3;
  m.MaxLoadMbps = 1000;
  m.Workers = 2;
  m.StartTime = 1765000000.5;
  m.Version = "1.2\"x\\";
  const std::string text = FormatMetrics(m);

  const std::pair<Count, std::string> series[] = {
      {Count::SessionsOpened, "sessions_opened_total"},
      {Count::SessionsEndedDuration, "sessions_ended_total{reason=\"duration\"}"},
      {Count::SessionsEndedIdle, "sessions_ended_total{reason=\"idle\"}"},
      {Count::SessionsEndedDone, "sessions_ended_total{reason=\"done\"}"},
      {Count::SessionsEndedStopped, "sessions_ended_total{reason=\"stopped\"}"},
      {Count::SessionsRefused, "sessions_refused_total"},
      {Count::Echoes, "echoes_total"},
      {Count::HellosGranted, "hello_replies_total{result=\"granted\"}"},
      {Count::HellosFull, "hello_replies_total{result=\"full\"}"},
      {Count::HellosLimited, "hellos_limited_total"},
      {Count::BindingGrants, "binding_replies_total{phase=\"grant\"}"},
      {Count::BindingAtOnce, "binding_replies_total{phase=\"at_once\"}"},
      {Count::BindingLate, "binding_replies_total{phase=\"late\"}"},
      {Count::BindingRefusedToken, "binding_refused_total{reason=\"bad_token\"}"},
      {Count::BindingRefusedFull, "binding_refused_total{reason=\"full\"}"},
      {Count::BindingRefusedDelay, "binding_refused_total{reason=\"delay\"}"},
      {Count::BindingRefusedLimited, "binding_refused_total{reason=\"limited\"}"},
      {Count::SIPAnswersStandard, "sip_answers_total{port=\"5060\"}"},
      {Count::SIPAnswersAlternate, "sip_answers_total{port=\"15060\"}"},
      {Count::SIPRefusedSource, "sip_refused_total{reason=\"source\"}"},
      {Count::SIPRefusedAddress, "sip_refused_total{reason=\"address\"}"},
      {Count::SIPRefusedBudget, "sip_refused_total{reason=\"budget\"}"},
      {Count::IgnoredMalformed, "datagrams_ignored_total{reason=\"malformed\"}"},
      {Count::IgnoredBadToken, "datagrams_ignored_total{reason=\"bad_token\"}"},
      {Count::IgnoredNotUnicast, "datagrams_ignored_total{reason=\"not_unicast\"}"},
      {Count::LoadAccepted, "load_connections_total{result=\"accepted\"}"},
      {Count::LoadRefusedOff, "load_connections_total{result=\"off\"}"},
      {Count::LoadRefusedBusy, "load_connections_total{result=\"busy\"}"},
      {Count::LoadRefusedTooMany, "load_connections_total{result=\"too_many\"}"},
      {Count::LoadUnproven, "load_connections_total{result=\"unproven\"}"},
      {Count::LoadBytesUp, "load_bytes_total{direction=\"upload\"}"},
      {Count::LoadBytesDown, "load_bytes_total{direction=\"download\"}"},
  };
  // A count added to the enum without a row here stops the build. Only the number of rows is
  // compared, so a row listed twice in place of another would pass this line.
  static_assert(std::size(series) == std::tuple_size_v<Counts>, "every count is shown");
  for (const auto& [count, name] : series) {
    // The newlines at both ends make the match a whole line: a value of 1000 is not found inside
    // 10001, nor a name inside a longer one.
    const std::string line = "\nkestralux_test_server_" + name + " " +
                             std::to_string(1000 + static_cast<std::size_t>(count)) + "\n";
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  for (std::string_view line : {
           "\nkestralux_test_server_sessions_active 7\n",
           "\nkestralux_test_server_max_sessions 2000\n",
           "\nkestralux_test_server_max_sessions_per_address 32\n",
           "\nkestralux_test_server_bindings_pending 13\n",
           "\nkestralux_test_server_max_bindings_pending 65536\n",
           "\nkestralux_test_server_max_bindings_pending_per_address 16\n",
           "\nkestralux_test_server_log_lines_dropped_total 3\n",
           "\nkestralux_test_server_workers 2\n",
           "\nkestralux_test_server_max_load_mbps 1000\n",
           "\nkestralux_test_server_start_time_seconds 1765000000.500\n",
           "\nkestralux_test_server_build_info{version=\"1.2\\\"x\\\\\"} 1\n",
           "# TYPE kestralux_test_server_sessions_ended_total counter\n",
           "# TYPE kestralux_test_server_sessions_active gauge\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // One HELP and one TYPE line per family, however many series it has.
  std::size_t helps = 0, types = 0;
  // Stepping one past each match keeps the search from finding the same header again.
  for (std::size_t at = 0; (at = text.find("# HELP ", at)) != std::string::npos; ++at) ++helps;
  for (std::size_t at = 0; (at = text.find("# TYPE ", at)) != std::string::npos; ++at) ++types;
  // 13 families come from the counts above, where series differing only in their label share one,
  // and 11 from the single values: 24 together.
  EXPECT_EQ(helps, 24u);
  EXPECT_EQ(types, 24u);
}

TEST(WriteFileAtomically, ReplacesTheFileAndLeavesNothingBeside) {
  TempDir dir;
  const auto path = (dir.path() / "metrics.prom").string();
  ASSERT_TRUE(WriteFileAtomically(path, "first\n"));
  ASSERT_TRUE(WriteFileAtomically(path, "second\n"));
  EXPECT_EQ(readFile(path), "second\n");
  // The one entry is metrics.prom itself, so neither write left its temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  const auto missing = (dir.path() / "no-such-dir" / "metrics.prom").string();
  auto failed = WriteFileAtomically(missing, "x");
  ASSERT_FALSE(failed);
  // The message names the path the caller gave, not the temporary file beside it.
  EXPECT_EQ(failed.error().message, "cannot write " + missing + ": No such file or directory");
}

// Run as root in a directory another user can write, the server must not
// be turned against its host by what that user plants beside the file: a
// link to a file of root's is not written through, a FIFO is not waited on,
// and a file of theirs does not become the metrics file.
TEST(WriteFileAtomically, NeverUsesWhatIsPlantedBeside) {
  TempDir dir;
  const auto path = (dir.path() / "metrics.prom").string();
  const auto victim = dir.path() / "victim";
  // The stream is a temporary, closed at the end of the statement, so the text is on file before
  // any row runs.
  std::ofstream(victim) << "precious\n";
  struct Row {
    const char* name;
    std::function<void()> plant;
  };
  const Row rows[] = {
      {"link beside", [&] { fs::create_symlink(victim, path + ".tmp"); }},
      {"fifo beside", [&] { ASSERT_EQ(::mkfifo((path + ".tmp").c_str(), 0666), 0); }},
      {"file of another user beside",
       [&] {
         std::ofstream(path + ".tmp") << "theirs\n";
         // All bits without the three execute bits is 0666. Set explicitly, because the umask may
         // have trimmed the mode at creation.
         fs::permissions(path + ".tmp", fs::perms::all & ~fs::perms::owner_exec &
                                            ~fs::perms::group_exec & ~fs::perms::others_exec);
         // Only root may give a file away; run as another user, the row still plants a file with
         // the wrong contents and mode.
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown((path + ".tmp").c_str(), 65534, 65534), 0);
         }
       }},
      {"fifo as the file", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }},
      {"link as the file", [&] { fs::create_symlink(victim, path); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      // Each row starts from the victim alone. Removing a link removes the link, not the file it
      // points to.
      if (entry.path() != victim) fs::remove(entry.path());
    }
    row.plant();
    // On a thread of its own, so a write that waits on a FIFO fails the
    // test instead of hanging it.
    auto written = std::make_shared<std::promise<bool>>();
    auto done = written->get_future();
    // The thread may outlive the test if the write blocks, so it shares ownership of the promise
    // and has its own copy of the path.
    std::thread([written, path] {
      written->set_value(WriteFileAtomically(path, "counts\n").has_value());
    }).detach();
    // On a timeout this leaves the test at once, before done.get() could block on the same stuck
    // write.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(done.get());
    EXPECT_EQ(readFile(victim), "precious\n");
    EXPECT_EQ(readFile(path), "counts\n");
    struct stat st {};
    // lstat does not follow links, so a path that is still a link to the victim fails the
    // regular-file check.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask takes in the set-id and sticky bits too. A planted 0666 file that had been renamed
    // into place would show here, and as root by its owner below.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
}

TEST(MetricsFile, WritesAtStartOnEachTickAndAtStop) {
  TempDir dir;
  const auto path = (dir.path() / "metrics.prom").string();
  std::atomic<int> renders{0};
  std::vector<std::string> errors;
  auto file = MetricsFile::Start(
      path, [&] { return std::to_string(++renders) + "\n"; },
      [&](const Error& e) { errors.push_back(e.message); }, std::chrono::milliseconds(10));
  ASSERT_TRUE(file);
  EXPECT_EQ(readFile(path), "1\n");
  // Bounded wait for the thread's writes.
  for (int i = 0; i < 500 && renders < 3; ++i) {
    // At most 500 waits of 10 ms, about five seconds, then the check below fails rather than
    // hangs.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(renders, 3);
  (*file)->Stop();
  // With the thread ended nothing renders any more, so this number is final and must be the one in
  // the file.
  const int atStop = renders;
  EXPECT_EQ(readFile(path), std::to_string(atStop) + "\n");
  (*file)->Stop();
  // The second Stop must not render again.
  EXPECT_EQ(renders, atStop);
  EXPECT_TRUE(errors.empty());
}

// A hangup's WriteSoon writes the file once more, at once, and not again
// until the next tick (an hour away here); Stop writes the counts as they
// are then, so a count changed just before the server stops is in the file
// it leaves.
TEST(MetricsFile, EachWriteSoonWritesOnceAndStopWritesTheLastCounts) {
  TempDir dir;
  const auto path = (dir.path() / "metrics.prom").string();
  std::atomic<int> renders{0}, count{1};
  auto file = MetricsFile::Start(
      path,
      [&] {
        // Writes are counted apart from the contents, so an extra write of an unchanged count
        // still shows.
        ++renders;
        return std::to_string(count) + "\n";
      },
      [](const Error&) {}, std::chrono::hours(1));
  ASSERT_TRUE(file);
  EXPECT_EQ(readFile(path), "1\n");
  // Changed before the wake-up, so that the write it causes already renders 2.
  count = 2;
  (*file)->WriteSoon();
  for (int i = 0; i < 500 && readFile(path) != "2\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(readFile(path), "2\n");
  // Long enough for a writer that kept on writing to show it many times,
  // and for the thread to wait again: the next WriteSoon must wake it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // One render from Start and one from the first WriteSoon.
  EXPECT_EQ(renders, 2);
  count = 3;
  (*file)->WriteSoon();
  for (int i = 0; i < 500 && readFile(path) != "3\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(readFile(path), "3\n");
  // No WriteSoon follows, and the next tick is an hour off, so only the write in Stop can put 4 in
  // the file.
  count = 4;
  (*file)->Stop();
  EXPECT_EQ(readFile(path), "4\n");
  // Start, two WriteSoon calls and Stop make four.
  EXPECT_EQ(renders, 4);
}

TEST(MetricsFile, FailsToStartWhereItCannotWrite) {
  TempDir dir;
  const auto path = (dir.path() / "missing" / "metrics.prom").string();
  auto file = MetricsFile::Start(
      path, [] { return std::string("x\n"); }, [](const Error&) {}, std::chrono::seconds(15));
  // The first write happens within Start, so its failure comes back as the result.
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, "cannot write " + path + ": No such file or directory");
}

// A file that stops being writable is reported once, not on every tick.
TEST(MetricsFile, ReportsAFailureOncePerSpell) {
  TempDir dir;
  const auto sub = dir.path() / "sub";
  fs::create_directory(sub);
  const auto path = (sub / "metrics.prom").string();
  std::atomic<int> renders{0};
  // onError runs on the writer thread as well, so the list of messages needs a lock.
  std::mutex mu;
  std::vector<std::string> errors;
  auto file = MetricsFile::Start(
      path, [&] { return std::to_string(++renders) + "\n"; },
      [&](const Error& e) {
        std::lock_guard lock(mu);
        errors.push_back(e.message);
      },
      std::chrono::milliseconds(5));
  ASSERT_TRUE(file);
  // The first write has succeeded; from here on the directory is gone and later writes fail.
  fs::remove_all(sub);
  const int before = renders;
  // Rendering comes before writing, so the count goes on rising while writes fail. Four more
  // renders mean several failed attempts, not just one.
  for (int i = 0; i < 500 && renders < before + 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (*file)->Stop();
  std::lock_guard lock(mu);
  // Exactly one message is expected, although the last write, made by Stop, fails too.
  EXPECT_EQ(errors,
            std::vector<std::string>{"cannot write " + path + ": No such file or directory"});
}

}  // namespace
}  // namespace kestralux::server
