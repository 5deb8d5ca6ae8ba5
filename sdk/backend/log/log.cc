#include "sdk/backend/log/log.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "base/json_writer.h"

namespace sdk::log {
namespace {

constexpr std::string_view kLevelNames[] = {"trace", "debug", "info", "warn", "error"};
constexpr std::string_view kWarnText = "logging contained values that don't serialize to json";

// The base members in byte order of their names ("@l" < "@m" < "@t").
enum BaseMember { kBaseLevel, kBaseMessage, kBaseTimestamp, kBaseCount };
constexpr std::string_view kBaseNames[kBaseCount] = {"@level", "@message", "@timestamp"};

// Bytes that JSON strings carry as they are: printable ASCII except the quote, the backslash
// and the HTML characters. Anything else (controls, "<>&", non-ASCII that must be checked as
// UTF-8) goes through base::AppendJsonString.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0x20; c < 0x80; ++c) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = false;
  return t;
}();

// Whether any of the eight bytes of `w` is not a plain byte: a control, a byte from 0x80 on,
// or one of " \\ < > &. Exact (the classic "has zero byte" and "has less than" word tests).
bool WordNeedsEscape(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  uint64_t bad = w & kHigh;
  bad |= (w - kOnes * 0x20) & ~w & kHigh;
  bad |= has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'));
  bad |= has_zero(w ^ (kOnes * '<')) | has_zero(w ^ (kOnes * '>')) | has_zero(w ^ (kOnes * '&'));
  return bad != 0;
}

bool IsPlain(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (WordNeedsEscape(w)) return false;
  }
  for (; i < s.size(); ++i) {
    if (!kPlainByte[static_cast<unsigned char>(s[i])]) return false;
  }
  return true;
}

// Appends `prefix`, `s` as a JSON string (byte for byte as base::AppendJsonString writes it),
// then `suffix`. Most log texts need no escaping: checking them eight bytes at a time and
// copying them in one piece is several times faster than escaping byte by byte.
void AppendString(std::string* out, std::string_view s, std::string_view prefix = {},
                  std::string_view suffix = {}) {
  if (!IsPlain(s)) {
    out->append(prefix);
    base::AppendJsonString(out, s);
    out->append(suffix);
    return;
  }
  const size_t at = out->size();
  out->resize(at + prefix.size() + s.size() + suffix.size() + 2);
  char* p = out->data() + at;
  // Empty views may have no data pointer, which memcpy must not see even for zero bytes.
  auto put = [&p](std::string_view v) {
    if (!v.empty()) std::memcpy(p, v.data(), v.size());
    p += v.size();
  };
  put(prefix);
  *p++ = '"';
  put(s);
  *p++ = '"';
  put(suffix);
}

bool IsBaseName(std::string_view name) {
  return name.size() >= 6 && name[0] == '@' &&
         (name == kBaseNames[0] || name == kBaseNames[1] || name == kBaseNames[2]);
}

void AppendDigits(char* p, unsigned v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// The local calendar text of one second ("2031-04-05T06:07:08") and its zone ("Z" or
// "+02:00"). The zone offset can only change at a second boundary, so one conversion per
// second and thread serves every line of that second.
struct SecondCache {
  int64_t second = std::numeric_limits<int64_t>::min();
  char text[32] = {};
  size_t text_len = 0;
  char zone[8] = {};
  size_t zone_len = 0;
};

void FillSecond(SecondCache& c, int64_t second) {
  c.second = second;
  time_t t = static_cast<time_t>(second);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr && gmtime_r(&t, &tm) == nullptr) {
    tm = {};
    tm.tm_year = 70;
    tm.tm_mday = 1;
  }
  // Years outside 0..9999 are written with as many digits as they need.
  int year = tm.tm_year + 1900;
  char* p = c.text;
  if (year >= 0 && year <= 9999) {
    AppendDigits(p, static_cast<unsigned>(year), 4);
    p += 4;
  } else {
    p = std::to_chars(p, c.text + 12, year).ptr;
  }
  char rest[15] = {'-', 0, 0, '-', 0, 0, 'T', 0, 0, ':', 0, 0, ':', 0, 0};
  AppendDigits(rest + 1, static_cast<unsigned>(tm.tm_mon + 1), 2);
  AppendDigits(rest + 4, static_cast<unsigned>(tm.tm_mday), 2);
  AppendDigits(rest + 7, static_cast<unsigned>(tm.tm_hour), 2);
  AppendDigits(rest + 10, static_cast<unsigned>(tm.tm_min), 2);
  AppendDigits(rest + 13, static_cast<unsigned>(std::min(tm.tm_sec, 59)), 2);
  std::memcpy(p, rest, sizeof rest);
  c.text_len = static_cast<size_t>(p - c.text) + sizeof rest;

  long offset_minutes = tm.tm_gmtoff / 60;
  if (offset_minutes == 0) {
    c.zone[0] = 'Z';
    c.zone_len = 1;
  } else {
    long a = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    c.zone[0] = offset_minutes < 0 ? '-' : '+';
    AppendDigits(c.zone + 1, static_cast<unsigned>(a / 60 % 100), 2);
    c.zone[3] = ':';
    AppendDigits(c.zone + 4, static_cast<unsigned>(a % 60), 2);
    c.zone_len = 6;
  }
}

// Appends the quoted timestamp: local time with six fractional digits and the zone.
void AppendTimestamp(std::string* out, std::chrono::system_clock::time_point now) {
  thread_local SecondCache cache;
  int64_t us = std::chrono::floor<std::chrono::microseconds>(now.time_since_epoch()).count();
  int64_t second = us / 1'000'000;
  int64_t frac = us % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    --second;
  }
  if (second != cache.second) FillSecond(cache, second);
  char buf[64];
  size_t n = 0;
  buf[n++] = '"';
  std::memcpy(buf + n, cache.text, cache.text_len);
  n += cache.text_len;
  buf[n++] = '.';
  AppendDigits(buf + n, static_cast<unsigned>(frac), 6);
  n += 6;
  std::memcpy(buf + n, cache.zone, cache.zone_len);
  n += cache.zone_len;
  buf[n++] = '"';
  out->append(buf, n);
}

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

template <class Int>
void AppendInt(std::string* out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

// Appends `v` as a JSON value; false when it has no JSON form.
bool AppendValueJson(std::string* out, const Value& v) {
  return std::visit(Overloaded{
                        [&](std::nullptr_t) {
                          out->append("null");
                          return true;
                        },
                        [&](const std::string& s) {
                          AppendString(out, s);
                          return true;
                        },
                        [&](int64_t i) {
                          AppendInt(out, i);
                          return true;
                        },
                        [&](uint64_t i) {
                          AppendInt(out, i);
                          return true;
                        },
                        [&](double d) { return base::AppendJsonDouble(out, d); },
                        [&](bool b) {
                          out->append(b ? "true" : "false");
                          return true;
                        },
                        [&](const base::Error& e) {
                          if (e.ok()) {
                            out->append("null");
                          } else {
                            AppendString(out, e.Message());
                          }
                          return true;
                        },
                        [&](const RawJson& r) { return base::AppendCompactJson(out, r.json); },
                        [&](const std::vector<std::string>& list) {
                          out->push_back('[');
                          for (size_t i = 0; i < list.size(); ++i) {
                            if (i > 0) out->push_back(',');
                            AppendString(out, list[i]);
                          }
                          out->push_back(']');
                          return true;
                        },
                    },
                    v.rep());
}

// The shortest general text of a double as Go's "%v" prints it: plain decimal for exponents
// from -4 to 5, otherwise "d.ddde+XX".
std::string DoubleText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  size_t e = s.find('e');
  int exp = 0;
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6) {
    std::string out(s.substr(0, e));
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// One field or base member of a line, for sorting by name.
struct Entry {
  std::string_view name;
  uint32_t order;  // position among the fields; later wins among equal names
  const Value* value;
};

constexpr size_t kStackEntries = 48;

// The base member's name and colon, with and without a leading comma.
constexpr std::string_view kBaseKeys[kBaseCount][2] = {
    {"\"@level\":", ",\"@level\":"},
    {"\"@message\":", ",\"@message\":"},
    {"\"@timestamp\":", ",\"@timestamp\":"},
};

void AppendBase(std::string* out, bool comma, int member, Level level, std::string_view message,
                std::chrono::system_clock::time_point now) {
  out->append(kBaseKeys[member][comma ? 1 : 0]);
  switch (member) {
    case kBaseLevel:
      AppendString(out, LevelName(level));
      break;
    case kBaseMessage:
      AppendString(out, message);
      break;
    default:
      AppendTimestamp(out, now);
      break;
  }
}

}  // namespace

std::string_view LevelName(Level level) {
  auto i = static_cast<size_t>(level);
  return i < std::size(kLevelNames) ? kLevelNames[i] : std::string_view("info");
}

std::string Value::Text() const {
  return std::visit(
      Overloaded{
          [](std::nullptr_t) { return std::string("<nil>"); },
          [](const std::string& s) { return s; },
          [](int64_t i) { return std::to_string(i); },
          [](uint64_t i) { return std::to_string(i); },
          [](double d) { return DoubleText(d); },
          [](bool b) { return std::string(b ? "true" : "false"); },
          [](const base::Error& e) { return e.ok() ? std::string("<nil>") : e.Message(); },
          [](const RawJson& r) { return r.json; },
          [](const std::vector<std::string>& list) {
            std::string out = "[";
            for (size_t i = 0; i < list.size(); ++i) {
              if (i > 0) out += ' ';
              out += list[i];
            }
            out += ']';
            return out;
          },
      },
      rep_);
}

void AppendLine(std::string* out, Level level, std::string_view message,
                std::span<const Field> logger_fields, std::span<const Field> call_fields,
                std::chrono::system_clock::time_point now) {
  AppendLine(out, level, message, logger_fields, {}, call_fields, now);
}

void AppendLine(std::string* out, Level level, std::string_view message,
                std::span<const Field> logger_fields, std::span<const Field> context_fields,
                std::span<const Field> call_fields, std::chrono::system_clock::time_point now) {
  const size_t total = logger_fields.size() + context_fields.size() + call_fields.size();
  Entry stack_entries[kStackEntries];
  std::unique_ptr<Entry[]> heap_entries;
  Entry* entries = stack_entries;
  if (total > kStackEntries) {
    heap_entries = std::make_unique<Entry[]>(total);
    entries = heap_entries.get();
  }
  size_t n = 0;
  uint32_t order = 0;
  for (std::span<const Field> list : {logger_fields, context_fields, call_fields}) {
    for (const Field& f : list) {
      if (!IsBaseName(f.name)) entries[n++] = Entry{f.name, order, &f.value};
      ++order;
    }
  }
  std::sort(entries, entries + n, [](const Entry& a, const Entry& b) {
    int c = a.name.compare(b.name);
    return c != 0 ? c < 0 : a.order < b.order;
  });

  const size_t mark = out->size();
  out->reserve(mark + 96 + message.size() + 32 * n);
  out->push_back('{');
  int next_base = 0;
  bool first = true;
  bool ok = true;
  for (size_t i = 0; i < n; ++i) {
    // Of a run of equal names only the last (latest) entry is written.
    if (i + 1 < n && entries[i + 1].name == entries[i].name) continue;
    while (next_base < kBaseCount && kBaseNames[next_base] < entries[i].name) {
      AppendBase(out, !first, next_base++, level, message, now);
      first = false;
    }
    AppendString(out, entries[i].name, first ? "" : ",", ":");
    first = false;
    if (!AppendValueJson(out, *entries[i].value)) {
      ok = false;
      break;
    }
  }
  if (ok) {
    while (next_base < kBaseCount) {
      AppendBase(out, !first, next_base++, level, message, now);
      first = false;
    }
  } else {
    out->resize(mark);
    out->push_back('{');
    for (int b = 0; b < kBaseCount; ++b) AppendBase(out, b > 0, b, level, message, now);
    AppendString(out, kWarnText, ",\"@warn\":");
  }
  out->append("}\n");
}

std::string FormatLine(Level level, std::string_view message, const Fields& logger_fields,
                       const Fields& call_fields, std::chrono::system_clock::time_point now) {
  std::string out;
  AppendLine(&out, level, message, logger_fields, call_fields, now);
  return out;
}

namespace {

// Writes `text` (whole lines) to `fd`, resuming after partial writes and interruptions. When
// the descriptor refuses a line, the rest of that line is dropped and the next one is tried, as
// if each line had been written on its own.
void WriteLines(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t w = ::write(fd, text.data(), text.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      size_t nl = text.find('\n');
      text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
      continue;
    }
    text.remove_prefix(static_cast<size_t>(w));
  }
}

}  // namespace

FdSink::~FdSink() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  work_cv_.notify_one();
  if (writer_.joinable()) writer_.join();
}

void FdSink::StartWriterLocked() {
  started_ = true;
  try {
    writer_ = std::thread([this] { RunWriter(); });
  } catch (const std::system_error&) {
    // Out of threads: callers write their own lines, as a synchronous sink would.
    direct_ = true;
  }
}

void FdSink::WriteLine(std::string_view line) {
  if (line.empty()) return;
  bool wake = false;
  {
    std::unique_lock<std::mutex> l(mu_);
    if (!started_) StartWriterLocked();
    if (direct_) {
      WriteLines(fd_, line);
      return;
    }
    // A line longer than the bound goes in alone once the buffer is empty.
    done_cv_.wait(
        l, [&] { return pending_.empty() || pending_.size() + line.size() <= kMaxPendingBytes; });
    const size_t before = pending_.size();
    pending_.append(line);
    queued_ += line.size();
    // Only an idle writer needs a wake-up, or a lingering one once a full batch is waiting; a
    // busy one takes the line with its next batch.
    wake = writer_idle_ || (lingering_ && before < kBatchBytes && pending_.size() >= kBatchBytes);
    writer_idle_ = false;
  }
  if (wake) work_cv_.notify_one();
}

void FdSink::WaitWrittenLocked(std::unique_lock<std::mutex>& l) {
  const uint64_t target = queued_;
  if (finished_ >= target) return;
  ++flush_waiters_;
  if (lingering_) work_cv_.notify_one();
  done_cv_.wait(l, [&] { return finished_ >= target; });
  --flush_waiters_;
}

void FdSink::Flush() {
  std::unique_lock<std::mutex> l(mu_);
  WaitWrittenLocked(l);
}

void FdSink::SetFd(int fd) {
  std::unique_lock<std::mutex> l(mu_);
  WaitWrittenLocked(l);
  fd_ = fd;
}

void FdSink::RunWriter() {
  // Name the thread so that it can be told apart in a debugger and in /proc.
  pthread_setname_np(pthread_self(), "stridewell-log");
  std::string batch;
  // When lines were last taken; while that is recent, this thread looks for new lines on its
  // own every kLinger instead of being woken for them.
  std::chrono::steady_clock::time_point last_batch{};
  std::unique_lock<std::mutex> l(mu_);
  while (true) {
    if (pending_.empty()) {
      if (stop_) return;
      if (std::chrono::steady_clock::now() - last_batch >= kActiveWindow) {
        writer_idle_ = true;
        work_cv_.wait(l, [&] { return !pending_.empty() || stop_; });
        writer_idle_ = false;
        continue;
      }
    }
    // Gather lines for a batch: a busy process writes, and wakes its reader, about once per
    // kLinger, and no caller pays for waking this thread.
    if (!stop_ && flush_waiters_ == 0 && pending_.size() < kBatchBytes) {
      lingering_ = true;
      work_cv_.wait_for(l, kLinger, [&] {
        return stop_ || flush_waiters_ > 0 || pending_.size() >= kBatchBytes;
      });
      lingering_ = false;
    }
    if (pending_.empty()) continue;
    // Take everything pending; the emptied buffer keeps the batch's old capacity, so neither
    // side allocates once both have grown.
    batch.swap(pending_);
    const int fd = fd_;
    l.unlock();
    done_cv_.notify_all();  // room in the buffer again
    WriteLines(fd, batch);
    l.lock();
    last_batch = std::chrono::steady_clock::now();
    finished_ += batch.size();
    batch.clear();
    if (batch.capacity() > kMaxPendingBytes) batch.shrink_to_fit();
    done_cv_.notify_all();  // Flush and SetFd wait for this
  }
}

void MemorySink::WriteLine(std::string_view line) {
  std::lock_guard<std::mutex> g(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard<std::mutex> g(mu_);
  return lines_;
}

void MemorySink::Clear() {
  std::lock_guard<std::mutex> g(mu_);
  lines_.clear();
}

Logger::Logger(std::shared_ptr<Sink> sink, Level min_level, const base::Clock* clock)
    : sink_(std::move(sink)), min_level_(min_level), clock_(clock) {}

void Logger::WriteFields(Level level, std::string_view msg,
                         std::span<const Field> call_fields) const {
  if (level < min_level_ || sink_ == nullptr) return;
  // One buffer per thread, taken out while in use so that a sink that logs does not write
  // into the line being built.
  thread_local std::string spare;
  std::string line = std::move(spare);
  line.clear();
  std::span<const Field> context_fields;
  if (context_fields_ != nullptr) context_fields = *context_fields_;
  AppendLine(&line, level, msg, fields_, context_fields, call_fields, clock_->Now());
  sink_->WriteLine(line);
  constexpr size_t kKeepCapacity = size_t{64} * 1024;
  if (line.capacity() <= kKeepCapacity) spare = std::move(line);
}

namespace {

// `a` then `b` then `c`, sorted by name; of equal names the last one stays.
Fields MergeFields(std::span<const Field> a, std::span<const Field> b, std::span<const Field> c) {
  Fields merged;
  merged.reserve(a.size() + b.size() + c.size());
  merged.insert(merged.end(), a.begin(), a.end());
  merged.insert(merged.end(), b.begin(), b.end());
  merged.insert(merged.end(), c.begin(), c.end());
  std::stable_sort(merged.begin(), merged.end(),
                   [](const Field& x, const Field& y) { return x.name < y.name; });
  Fields unique;
  unique.reserve(merged.size());
  for (size_t i = 0; i < merged.size(); ++i) {
    if (i + 1 < merged.size() && merged[i + 1].name == merged[i].name) continue;
    unique.push_back(std::move(merged[i]));
  }
  return unique;
}

}  // namespace

Fields Logger::fields() const {
  if (context_fields_ == nullptr) return fields_;
  return MergeFields(fields_, *context_fields_, {});
}

Logger Logger::WithFields(const Fields& fields) const {
  Logger out = *this;
  if (fields.empty()) return out;
  std::span<const Field> context_fields;
  if (context_fields_ != nullptr) context_fields = *context_fields_;
  out.fields_ = MergeFields(fields_, context_fields, fields);
  out.context_fields_ = nullptr;
  out.context_ = base::Context();
  return out;
}

Logger Logger::FromContext(const base::Context& ctx) const {
  const Fields& fields = ContextualAttributes(ctx);
  if (fields.empty()) return *this;
  if (context_fields_ != nullptr) return WithFields(fields);  // a second context: fold in
  Logger out = *this;
  out.context_fields_ = &fields;
  out.context_ = ctx;
  return out;
}

FdSink& DefaultSink() {
  // Never destroyed: loggers may write until the last moment. Normal exits write what is still
  // queued first.
  static FdSink* sink = [] {
    auto* s = new FdSink(STDERR_FILENO);
    std::atexit([] { DefaultSink().Flush(); });
    return s;
  }();
  return *sink;
}

const Logger& DefaultLogger() {
  // The sink outlives every logger, so the logger holds it without owning it.
  static const Logger* logger =
      new Logger(std::shared_ptr<Sink>(std::shared_ptr<Sink>(), &DefaultSink()), Level::kDebug);
  return *logger;
}

base::Context WithContextualAttributes(const base::Context& ctx, Fields&& fields) {
  if (ContextualAttributes(ctx).empty()) return ctx.WithValue(ContextualFields{std::move(fields)});
  return WithContextualAttributes(ctx, std::as_const(fields));
}

base::Context WithContextualAttributes(const base::Context& ctx, const Fields& fields) {
  ContextualFields next;
  const Fields& existing = ContextualAttributes(ctx);
  next.fields.reserve(existing.size() + fields.size());
  next.fields.insert(next.fields.end(), existing.begin(), existing.end());
  next.fields.insert(next.fields.end(), fields.begin(), fields.end());
  return ctx.WithValue(std::move(next));
}

const Fields& ContextualAttributes(const base::Context& ctx) {
  static const Fields kEmpty;
  const ContextualFields* v = ctx.Value<ContextualFields>();
  return v == nullptr ? kEmpty : v->fields;
}

}  // namespace sdk::log
