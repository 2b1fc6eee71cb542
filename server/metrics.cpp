/*
 * Renders a Metrics value as Prometheus text and keeps a file of that text up to date.
 * FormatMetrics walks a table of counter families, then writes the remaining values one by one
 * through the same two helpers. MetricsFile::Start writes the file once in the caller's thread,
 * then starts a thread that rewrites it after each interval or soon after WriteSoon. Stop ends
 * that thread and writes a last time. The mutex guards the flags stopping_ and soon_, while
 * rendering and disk work happen outside it.
 */
#include "server/metrics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace kestralux::server {
namespace {

constexpr std::string_view kPrefix = "kestralux_test_server_";

// One series: the counter it shows and its labels ("" for none).
struct Series {
  Count count;
  std::string labels;
};

// The counter families; a family's series sit together, as the format asks.
struct Family {
  std::string_view name;
  std::string_view help;
  std::vector<Series> series;
};

// Rebuilt for each rendering because two labels depend on `m`. A Count with no series here does
// not appear in the output, so a new one needs a row.
std::vector<Family> counterFamilies(const Metrics& m) {
  // The SIP ports are labelled with the numbers they are bound to, which
  // are what an operator's firewall rules name.
  const std::string standard = fmt::format("port=\"{}\"", m.SIPPort);
  const std::string alternate = fmt::format("port=\"{}\"", m.AlternatePort);
  return {
      {"sessions_opened_total", "Media sessions opened.", {{Count::SessionsOpened, ""}}},
      {"sessions_ended_total",
       "Media sessions ended, by reason.",
       {{Count::SessionsEndedDuration, "reason=\"duration\""},
        {Count::SessionsEndedIdle, "reason=\"idle\""},
        {Count::SessionsEndedDone, "reason=\"done\""},
        {Count::SessionsEndedStopped, "reason=\"stopped\""}}},
      {"sessions_refused_total",
       "Media sessions a client could not open because the server or its address was full.",
       {{Count::SessionsRefused, ""}}},
      {"echoes_total", "Media packets echoed.", {{Count::Echoes, ""}}},
      {"hello_replies_total",
       "Media hellos answered: granted a session, or told that the server is full.",
       {{Count::HellosGranted, "result=\"granted\""}, {Count::HellosFull, "result=\"full\""}}},
      {"hellos_limited_total",
       "Media hellos left unanswered: too many replies towards that address and port, that "
       "address, or that session.",
       {{Count::HellosLimited, ""}}},
      {"binding_replies_total",
       "NAT binding test answers sent: tokens granted, answers at once, and late answers after "
       "the delay asked for.",
       {{Count::BindingGrants, "phase=\"grant\""},
        {Count::BindingAtOnce, "phase=\"at_once\""},
        {Count::BindingLate, "phase=\"late\""}}},
      {"binding_refused_total",
       "NAT binding test requests refused: unanswered for a wrong token or too many replies "
       "towards that address, or answered without a late answer for want of room or for a delay "
       "too long.",
       {{Count::BindingRefusedToken, "reason=\"bad_token\""},
        {Count::BindingRefusedLimited, "reason=\"limited\""},
        {Count::BindingRefusedFull, "reason=\"full\""},
        {Count::BindingRefusedDelay, "reason=\"delay\""}}},
      {"sip_answers_total",
       "SIP probes answered, by the port they arrived on.",
       {{Count::SIPAnswersStandard, standard}, {Count::SIPAnswersAlternate, alternate}}},
      {"sip_refused_total",
       "Valid SIP probes left unanswered, by the limit they met.",
       {{Count::SIPRefusedSource, "reason=\"source\""},
        {Count::SIPRefusedAddress, "reason=\"address\""},
        {Count::SIPRefusedBudget, "reason=\"budget\""}}},
      {"datagrams_ignored_total",
       "Datagrams ignored: not a probe or media packet we answer, a wrong media token, or sent "
       "to a broadcast or multicast address.",
       {{Count::IgnoredMalformed, "reason=\"malformed\""},
        {Count::IgnoredBadToken, "reason=\"bad_token\""},
        {Count::IgnoredNotUnicast, "reason=\"not_unicast\""}}},
      {"load_connections_total",
       "Busy-line test TCP connections accepted, refused with the reason told, or closed "
       "without a word for want of an opening with a live media session's token.",
       {{Count::LoadAccepted, "result=\"accepted\""},
        {Count::LoadRefusedOff, "result=\"off\""},
        {Count::LoadRefusedBusy, "result=\"busy\""},
        {Count::LoadRefusedTooMany, "result=\"too_many\""},
        {Count::LoadUnproven, "result=\"unproven\""}}},
      {"load_bytes_total",
       "Busy-line test bytes: read from uploads, and zeros sent on downloads.",
       {{Count::LoadBytesUp, "direction=\"upload\""},
        {Count::LoadBytesDown, "direction=\"download\""}}},
  };
}

// Writes the two header lines that come before a family's samples; for workers the second is "#
// TYPE kestralux_test_server_workers gauge". The help text goes in unescaped, so it must hold no
// backslash or line feed.
void family(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  fmt::format_to(std::back_inserter(out), "# HELP {}{} {}\n# TYPE {}{} {}\n", kPrefix, name, help,
                 kPrefix, name, type);
}

void sample(std::string& out, std::string_view name, std::string_view labels, auto value) {
  if (labels.empty()) {
    fmt::format_to(std::back_inserter(out), "{}{} {}\n", kPrefix, name, value);
  } else {
    // Doubled braces are literal ones in fmt: sessions_ended_total with reason="idle" and 3
    // becomes kestralux_test_server_sessions_ended_total{reason="idle"} 3. The labels go in as
    // they are, so the caller quotes and escapes them.
    fmt::format_to(std::back_inserter(out), "{}{}{{{}}} {}\n", kPrefix, name, labels, value);
  }
}

// A label value as the format has it: backslash, quote and line feed escaped.
std::string labelValue(std::string_view v) {
  std::string out;
  for (const char c : v) {
    // A backslash or quote gets a backslash in front and is then appended below, so a"b becomes
    // a\"b. A line feed is replaced whole, hence the continue that skips the append.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

std::string FormatMetrics(const Metrics& m) {
  std::string out;
  for (const auto& f : counterFamilies(m)) {
    family(out, f.name, f.help, "counter");
    for (const auto& s : f.series) {
      sample(out, f.name, s.labels, m.Counts[static_cast<std::size_t>(s.count)]);
    }
  }
  family(out, "log_lines_dropped_total", "Log lines dropped because standard error fell behind.",
         "counter");
  sample(out, "log_lines_dropped_total", "", m.LogLinesDropped);
  family(out, "sessions_active", "Media sessions open now.", "gauge");
  sample(out, "sessions_active", "", m.SessionsActive);
  family(out, "max_sessions", "Media sessions allowed at once (-max-sessions).", "gauge");
  sample(out, "max_sessions", "", m.MaxSessions);
  family(out, "max_sessions_per_address",
         "Media sessions allowed at once from one client address (-max-sessions-per-address).",
         "gauge");
  sample(out, "max_sessions_per_address", "", m.MaxSessionsPerAddress);
  family(out, "bindings_pending", "NAT binding test late answers waiting to be sent.", "gauge");
  sample(out, "bindings_pending", "", m.BindingsPending);
  family(out, "max_bindings_pending",
         "NAT binding test late answers allowed to wait at once (-max-bindings-pending; 0: the "
         "test is off).",
         "gauge");
  sample(out, "max_bindings_pending", "", m.MaxBindingsPending);
  family(out, "max_bindings_pending_per_address",
         "NAT binding test late answers allowed to wait at once towards one client address "
         "(-max-bindings-pending-per-address; 0: the test is off).",
         "gauge");
  sample(out, "max_bindings_pending_per_address", "", m.MaxBindingsPendingPerAddress);
  family(out, "max_load_mbps",
         "Busy-line test egress budget of all downloads, in Mbit/s (-max-load-mbps; 0: the test "
         "is off).",
         "gauge");
  sample(out, "max_load_mbps", "", m.MaxLoadMbps);
  family(out, "workers", "Worker threads, each with its own sockets.", "gauge");
  sample(out, "workers", "", m.Workers);
  family(out, "start_time_seconds", "When the server started, in seconds since 1970.", "gauge");
  sample(out, "start_time_seconds", "", fmt::format("{:.3f}", m.StartTime));
  family(out, "build_info", "The server's version, in a label.", "gauge");
  // The sample is a constant 1 and the label carries the information; the version is free text, so
  // it is escaped first.
  sample(out, "build_info", fmt::format("version=\"{}\"", labelValue(m.Version)), 1);
  return out;
}

std::expected<void, Error> WriteFileAtomically(const std::string& path, std::string_view text) {
  const auto failed = [&path](int err) {
    return std::unexpected(Error{fmt::format("cannot write {}: {}", path, std::strerror(err))});
  };
  // Beside `path`, hidden: mkostemp creates it with O_EXCL under a name no
  // one can guess.
  const std::size_t nameAt = path.rfind('/') + 1;  // 0 when there is no directory
  // The same directory keeps both names on one file system, which rename needs. For /run/a.prom
  // the template is /run/.a.prom.XXXXXX, for plain a.prom it is .a.prom.XXXXXX.
  std::string temporary = path.substr(0, nameAt) + "." + path.substr(nameAt) + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return failed(errno);
  // The error number comes in as an argument, so errno is read before close and unlink can change
  // it.
  const auto discard = [&](int err) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return failed(err);
  };
  // Readable by the collector, whatever the umask and mkostemp's 0600.
  if (::fchmod(fd, 0644) != 0) return discard(errno);
  // write may take only part: if 4,096 of 10,000 bytes go out, the next round starts at offset
  // 4,096 with 5,904 left. An empty text skips the loop and leaves an empty file.
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return discard(n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  // On disk before it takes the name, so a crash leaves the old file or the new one, whole.
  if (::fsync(fd) != 0) return discard(errno);
  // close comes first, and its failure skips the rename, so `path` keeps its old content. This
  // branch does not use discard, which would close the descriptor a second time.
  if (::close(fd) != 0 || std::rename(temporary.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return failed(err);
  }
  return {};
}

MetricsFile::MetricsFile(std::string path, Render render, OnError onError,
                         std::chrono::milliseconds every)
    : path_(std::move(path)),
      render_(std::move(render)),
      onError_(std::move(onError)),
      every_(every) {}

std::expected<std::unique_ptr<MetricsFile>, Error> MetricsFile::Start(
    std::string path, Render render, OnError onError, std::chrono::milliseconds every) {
  std::unique_ptr<MetricsFile> file(
      new MetricsFile(std::move(path), std::move(render), std::move(onError), every));
  // The first write runs in the caller's thread, so a bad path is returned as an error and does
  // not reach onError_. The object is then destroyed without ever having had a thread.
  if (auto ok = WriteFileAtomically(file->path_, file->render_()); !ok) {
    return std::unexpected(ok.error());
  }
  // The thread keeps the raw pointer, which stays valid when the unique_ptr is moved; the
  // destructor joins the thread before the members go.
  file->thread_ = std::thread([f = file.get()] { f->loop(); });
  return file;
}

MetricsFile::~MetricsFile() {
  Stop();
}

// Asks for a write and returns without waiting for it. Calls made before the thread wakes merge
// into one write; a call during a write stays noted, because loop clears soon_ beforehand, and
// brings another right after.
void MetricsFile::WriteSoon() {
  {
    std::lock_guard lock(mu_);
    soon_ = true;
  }
  wake_.notify_all();
}

void MetricsFile::Stop() {
  {
    std::lock_guard lock(mu_);
    // Later calls, such as the destructor's after an explicit Stop, end here, so the thread is
    // joined once and the last file is written once.
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  // A file that never started (its first write failed) is left as it is.
  if (!thread_.joinable()) return;
  // The join must come before the last write, because write() changes failing_ without a lock.
  // render_ runs once more after it, so what it reads must still exist.
  thread_.join();
  write();
}

// Reports only the first of a run of failures: fail, fail, success, fail calls onError_ twice. A
// failure leaves the thread running, and the next round tries again.
bool MetricsFile::write() {
  auto ok = WriteFileAtomically(path_, render_());
  if (!ok && !failing_ && onError_) onError_(ok.error());
  failing_ = !ok;
  return ok.has_value();
}

void MetricsFile::loop() {
  std::unique_lock lock(mu_);
  while (true) {
    // Woken early by WriteSoon or Stop; Stop writes the last file itself.
    wake_.wait_for(lock, every_, [this] { return stopping_ || soon_; });
    if (stopping_) return;
    soon_ = false;
    // Released so that a slow render or fsync does not hold up WriteSoon, or Stop as it sets its
    // flag.
    lock.unlock();
    write();
    lock.lock();
  }
}

}  // namespace kestralux::server
