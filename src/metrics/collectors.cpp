// The process and run-time collectors, read from /proc at each scrape.
#include "metrics/collectors.h"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>

namespace korvo::metrics {

namespace {

// Plain pointers to string literals let the table be constexpr and stay valid for the life of the
// program.
struct Fam {
  const char* name;
  const char* help;
  pb::MetricType type;
};

// The order here is the order of Describe; the registry sorts the exposition by name anyway.
constexpr Fam kCPU{"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", pb::COUNTER};
constexpr Fam kOpenFDs{"process_open_fds", "Number of open file descriptors.", pb::GAUGE};
constexpr Fam kMaxFDs{"process_max_fds", "Maximum number of open file descriptors.", pb::GAUGE};
constexpr Fam kVirt{"process_virtual_memory_bytes", "Virtual memory size in bytes.", pb::GAUGE};
constexpr Fam kVirtMax{"process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.",
                       pb::GAUGE};
constexpr Fam kRSS{"process_resident_memory_bytes", "Resident memory size in bytes.", pb::GAUGE};
constexpr Fam kStart{"process_start_time_seconds", "Start time of the process since unix epoch in seconds.", pb::GAUGE};
constexpr Fam kRecv{"process_network_receive_bytes_total", "Number of bytes received by the process over the network.",
                    pb::COUNTER};
constexpr Fam kSent{"process_network_transmit_bytes_total", "Number of bytes sent by the process over the network.",
                    pb::COUNTER};

constexpr Fam kThreads{"runtime_threads", "Number of operating-system threads in the process.", pb::GAUGE};
constexpr Fam kHeapSys{"runtime_heap_system_bytes", "Bytes of memory the C allocator has obtained from the system.",
                       pb::GAUGE};
constexpr Fam kHeapInuse{"runtime_heap_inuse_bytes", "Bytes in blocks the C allocator has handed out and not taken back.",
                         pb::GAUGE};
constexpr Fam kHeapFree{"runtime_heap_free_bytes", "Bytes the C allocator holds in free blocks.", pb::GAUGE};
constexpr Fam kHeapMapped{"runtime_heap_mapped_blocks", "Number of blocks the C allocator has mapped directly from the system.",
                          pb::GAUGE};
// The value is a constant 1; what it has to tell is in the labels that Collect attaches.
constexpr Fam kInfo{"runtime_info", "Information about the compiler that built the program.", pb::GAUGE};

// Labels are not part of Fam, so the names given here must be kept equal by hand to those that
// Collect sets on the metric.
Desc desc(const Fam& f, std::vector<std::string> labels = {}) { return Desc{f.name, f.help, f.type, std::move(labels)}; }

// Appends a family holding a single metric and returns that metric so that labels can be added.
// Finish with the pointer before the next add(), since growing the vector may move the families. A
// type other than COUNTER is stored as a gauge.
pb::Metric* add(std::vector<pb::MetricFamily>& out, const Fam& fam, double v) {
  pb::MetricFamily& f = out.emplace_back();
  f.set_name(fam.name);
  f.set_help(fam.help);
  f.set_type(fam.type);
  pb::Metric* m = f.add_metric();
  if (fam.type == pb::COUNTER) {
    m->mutable_counter()->set_value(v);
  } else {
    m->mutable_gauge()->set_value(v);
  }
  return m;
}

// Streams to the end of the file instead of asking for its size first, because files in /proc
// commonly report a size of zero. An empty file gives an empty string; only a failed open or read
// gives nullopt.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// The whole text must be a decimal number. Empty text, a sign, trailing characters as in "12kB"
// and values over 64 bits all give nullopt.
std::optional<uint64_t> parseU64(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The results are views into s, so the text must outlive them. Runs of separators count as one.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') ++i;
    // Trailing white space brings the scan to the end with nothing collected; this test keeps an
    // empty field out of the result.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The soft limit named (e.g. "Max open files") in a /proc limits table; "unlimited" is the
// largest value a limit can have.
std::optional<double> softLimit(const std::string& limits, std::string_view name) {
  std::istringstream in(limits);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(name)) continue;
    // What follows the name is the soft limit, the hard limit and sometimes a unit, so the first
    // field is the one wanted. The name itself contains spaces and has to be cut off before
    // splitting.
    std::vector<std::string_view> f = fields(std::string_view(line).substr(name.size()));
    if (f.empty()) return std::nullopt;
    // A double cannot hold 2^64 - 1 exactly, so the exported figure is 2^64.
    if (f[0] == "unlimited") return static_cast<double>(std::numeric_limits<uint64_t>::max());
    if (auto v = parseU64(f[0])) return static_cast<double>(*v);
    return std::nullopt;
  }
  return std::nullopt;
}

// The value under a header in the two-line "Prefix: names..." / "Prefix: values..." layout of
// /proc/net/netstat.
std::optional<uint64_t> netstatValue(const std::string& netstat, std::string_view prefix, std::string_view name) {
  std::istringstream in(netstat);
  std::string names, values;
  while (std::getline(in, names)) {
    // The second line is read only if the first has the prefix. Other lines are therefore passed
    // one at a time, and the scan finds the wanted pair wherever it starts.
    if (!names.starts_with(prefix) || !std::getline(in, values) || !values.starts_with(prefix)) continue;
    std::vector<std::string_view> n = fields(names), v = fields(values);
    // Column 0 is the prefix itself. Names and values are matched by position: for "IpExt: A B"
    // over "IpExt: 5 7", B is at index 2 and gives 7. The shorter row sets the bound.
    for (size_t i = 1; i < n.size() && i < v.size(); ++i) {
      if (n[i] == name) return parseU64(v[i]);
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<Desc> ProcessCollector::Describe() const {
  return {desc(kCPU), desc(kOpenFDs), desc(kMaxFDs), desc(kVirt), desc(kVirtMax),
          desc(kRSS), desc(kStart),   desc(kRecv),   desc(kSent)};
}

Status ProcessCollector::Collect(std::vector<pb::MetricFamily>& out) const {
  // sysconf returns -1 on failure, hence the ticks > 0 tests before each division.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double pageSize = static_cast<double>(sysconf(_SC_PAGESIZE));

  if (auto stat = readFile(self_ + "/stat")) {
    // The command name is in parentheses and may itself hold spaces or parentheses; the
    // fields that follow the last ')' start with the state (field 3).
    size_t close = stat->rfind(')');
    std::vector<std::string_view> f;
    if (close != std::string::npos) f = fields(std::string_view(*stat).substr(close + 1));
    // The highest index used is 21. Without a ')' in the text f stays empty, and all the values
    // from this file are skipped.
    if (f.size() > 21) {
      // f[0] is field 3, so f[i] is field i + 3: user time is field 14, system time 15, start time
      // 22, virtual size 23 and resident size 24.
      auto utime = parseU64(f[11]), stime = parseU64(f[12]), start = parseU64(f[19]), vsize = parseU64(f[20]),
           rss = parseU64(f[21]);
      // Both times are in clock ticks: 250 + 50 ticks at 100 per second give 3 seconds.
      if (utime && stime && ticks > 0) add(out, kCPU, static_cast<double>(*utime + *stime) / ticks);
      if (vsize) add(out, kVirt, static_cast<double>(*vsize));
      // The kernel gives the resident size in pages, but the virtual size in bytes.
      if (rss) add(out, kRSS, static_cast<double>(*rss) * pageSize);
      // The start time is in ticks since boot, so the boot time in epoch seconds has to be added:
      // boot at 1000 and a start of 4500 ticks, at 100 per second, give 1045.
      if (start && ticks > 0) {
        if (auto sys = readFile(stat_)) {
          std::istringstream in(*sys);
          for (std::string line; std::getline(in, line);) {
            if (!line.starts_with("btime ")) continue;
            std::vector<std::string_view> b = fields(std::string_view(line).substr(6));
            if (auto boot = b.empty() ? std::nullopt : parseU64(b[0])) {
              add(out, kStart, static_cast<double>(*boot) + static_cast<double>(*start) / ticks);
            }
            break;
          }
        }
      }
    }
  }

  if (DIR* d = opendir((self_ + "/fd").c_str())) {
    double n = 0;
    while (dirent* e = readdir(d)) {
      // Skips "." and "..", as descriptor entries are named by number. When self_ is the calling
      // process, the count includes the descriptor that opendir itself holds.
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    add(out, kOpenFDs, n);
  }

  if (auto limits = readFile(self_ + "/limits")) {
    if (auto v = softLimit(*limits, "Max open files")) add(out, kMaxFDs, *v);
    if (auto v = softLimit(*limits, "Max address space")) add(out, kVirtMax, *v);
  }

  if (auto netstat = readFile(self_ + "/net/netstat")) {
    if (auto v = netstatValue(*netstat, "IpExt:", "InOctets")) add(out, kRecv, static_cast<double>(*v));
    if (auto v = netstatValue(*netstat, "IpExt:", "OutOctets")) add(out, kSent, static_cast<double>(*v));
  }
  return {};
}

// Clang also defines __GNUC__, so it must be tested first or it would be reported as gcc.
// RuntimeCollector::Collect splits the result at its first space, so the name must not contain
// one.
std::string CompilerVersion() {
#if defined(__clang__)
  return fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("gcc {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

std::vector<Desc> RuntimeCollector::Describe() const {
  return {desc(kThreads), desc(kHeapSys), desc(kHeapInuse), desc(kHeapFree), desc(kHeapMapped),
          desc(kInfo, {"compiler", "version"})};
}

Status RuntimeCollector::Collect(std::vector<pb::MetricFamily>& out) const {
  if (auto status = readFile("/proc/self/status")) {
    std::istringstream in(*status);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("Threads:")) continue;
      std::vector<std::string_view> f = fields(std::string_view(line).substr(8));
      if (!f.empty()) {
        if (auto v = parseU64(f[0])) add(out, kThreads, static_cast<double>(*v));
      }
      break;
    }
  }

  // mallinfo2 has size_t fields, where the older mallinfo has int fields that wrap on large heaps.
  struct mallinfo2 mi = ::mallinfo2();
  // Directly mapped blocks (hblkhd) are counted apart from the arena, so they are added both here
  // and to the bytes in use. With an arena of 1000, 700 of it in use and 300 free, and 500 mapped,
  // the figures are 1500, 1200 and 300.
  add(out, kHeapSys, static_cast<double>(mi.arena + mi.hblkhd));
  add(out, kHeapInuse, static_cast<double>(mi.uordblks + mi.hblkhd));
  add(out, kHeapFree, static_cast<double>(mi.fordblks));
  add(out, kHeapMapped, static_cast<double>(mi.hblks));

  std::string v = CompilerVersion();
  // Text without a space, such as "unknown", gives npos: the compiler label then takes all of it
  // and the version label is empty.
  size_t sp = v.find(' ');
  pb::Metric* m = add(out, kInfo, 1);
  pb::LabelPair* l = m->add_label();
  l->set_name("compiler");
  l->set_value(v.substr(0, sp));
  l = m->add_label();
  l->set_name("version");
  l->set_value(sp == std::string::npos ? "" : v.substr(sp + 1));
  return {};
}

}  // namespace korvo::metrics
