/*
 * Parses the level filter spec into prefix directives and publishes the result through an atomic
 * pointer, which every event then reads without taking a lock. `enabled` answers from that filter,
 * or from the info threshold before `init` has run. `write` builds one JSON line by hand, so the
 * keys keep their fixed order, and hands it to the shared standard-output writer. Each filter
 * built by `init` stays owned by `g_filters`, so a pointer a reader has loaded stays valid.
 */
#include "support/log.hpp"

#include "support/stdout.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace scheduler::log {
namespace {

// A level threshold: events below it are dropped. One past Error switches a
// target off.
constexpr int kOff = static_cast<int>(Level::Error) + 1;
// The threshold used before `init` runs, and by a default-built Filter when the spec is null or
// invalid.
constexpr int kInfo = static_cast<int>(Level::Info);

// One "target=level" item. The prefix is compared by plain `starts_with` against the event's
// target, so "scheduler::db" also covers any target that begins with those bytes.
struct Directive {
  std::string prefix;
  int threshold;
};

struct Filter {
  // Longest prefix first, so the first match is the most specific one.
  std::vector<Directive> directives;
  // Applies to targets that no directive names.
  int default_threshold = kInfo;
  // The lowest threshold anywhere: a level below it is dropped without
  // looking at the target.
  int min_threshold = kInfo;
};

// Strips ASCII blanks only; an all-blank item becomes empty and is skipped by the caller.
std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

// Case-insensitive through a lower-cased copy. Any other word yields nothing, and that makes the
// whole spec invalid.
std::optional<int> parse_threshold(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace") return static_cast<int>(Level::Trace);
  if (lower == "debug") return static_cast<int>(Level::Debug);
  if (lower == "info") return static_cast<int>(Level::Info);
  if (lower == "warn") return static_cast<int>(Level::Warn);
  if (lower == "error") return static_cast<int>(Level::Error);
  if (lower == "off") return kOff;
  return std::nullopt;
}

// Nothing when any item is invalid: the caller then falls back to "info".
std::optional<Filter> parse_filter(std::string_view text) {
  Filter filter;
  std::optional<int> bare_level;
  bool any_item = false;
  while (true) {
    const auto comma = text.find(',');
    // With no comma left, `substr(0, npos)` takes the rest as the last item. Empty items are
    // skipped, so "info,,x=debug," parses.
    const std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) {
      any_item = true;
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        auto threshold = parse_threshold(item);
        if (!threshold) return std::nullopt;
        // A later bare level replaces an earlier one.
        bare_level = threshold;
      } else {
        const std::string_view target = trim(item.substr(0, eq));
        auto threshold = parse_threshold(trim(item.substr(eq + 1)));
        if (target.empty() || !threshold) return std::nullopt;
        // A repeated target keeps a single directive holding its last level.
        auto same = std::ranges::find(filter.directives, target, &Directive::prefix);
        if (same != filter.directives.end()) {
          same->threshold = *threshold;
        } else {
          filter.directives.push_back({std::string(target), *threshold});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // A spec of only commas or blanks counts as invalid.
  if (!any_item) return std::nullopt;
  // As with the usual directive syntax, naming only targets leaves every
  // other target silent.
  filter.default_threshold = bare_level.value_or(kOff);
  // Example: "warn,scheduler=info,scheduler::db=debug" gives [scheduler::db→1, scheduler→2],
  // default 3 and min 1. Two different prefixes of equal length can never both match one target,
  // so their order does not matter.
  std::ranges::stable_sort(filter.directives, [](const Directive& a, const Directive& b) {
    return a.prefix.size() > b.prefix.size();
  });
  filter.min_threshold = filter.default_threshold;
  for (const auto& d : filter.directives) filter.min_threshold = std::min(filter.min_threshold, d.threshold);
  return filter;
}

// Filters are never freed while the process runs: a reader on another thread
// may still hold the previous one when init() is called again (tests do).
std::mutex g_filters_mutex;
std::vector<std::unique_ptr<const Filter>> g_filters;  // guarded by g_filters_mutex
std::atomic<const Filter*> g_filter{nullptr};

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

void append_timestamp(std::string& out) {
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const auto micros = (now - secs).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

void append_json(std::string& out, const nlohmann::json& value) {
  out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_json_string(std::string& out, std::string_view text) {
  append_json(out, nlohmann::json(std::string(text)));
}

}  // namespace

// The pointer is published and its owner stored under one lock. The release store pairs with the
// acquire load in `enabled`, so a reader never sees a half-built Filter.
void init(const char* filter_spec) {
  auto parsed = filter_spec != nullptr ? parse_filter(filter_spec) : std::nullopt;
  auto filter = std::make_unique<const Filter>(parsed ? std::move(*parsed) : Filter{});
  std::lock_guard lock(g_filters_mutex);
  g_filter.store(filter.get(), std::memory_order_release);
  g_filters.push_back(std::move(filter));
}

bool enabled(Level level, std::string_view target) {
  const int l = static_cast<int>(level);
  const Filter* filter = g_filter.load(std::memory_order_acquire);
  if (filter == nullptr) return l >= kInfo;
  // This lets trace and debug events skip the prefix loop whenever no directive enables them.
  if (l < filter->min_threshold) return false;
  for (const auto& d : filter->directives) {
    if (target.starts_with(d.prefix)) return l >= d.threshold;
  }
  return l >= filter->default_threshold;
}

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (!enabled(level, target)) return;
  std::string line;
  // 128 bytes covers the fixed keys, the level and the 27-character timestamp.
  line.reserve(128 + message.size());
  line += R"({"timestamp":")";
  append_timestamp(line);
  line += R"(","level":")";
  line += level_name(level);
  line += R"(","fields":{"message":)";
  append_json_string(line, message);
  // Fields follow "message" in the order the caller gave them.
  for (const auto& [key, value] : fields) {
    line += ',';
    append_json_string(line, key);
    line += ':';
    append_json(line, value);
  }
  line += R"(},"target":)";
  append_json_string(line, target);
  line += "}\n";
  // One call per line: `write_whole` holds the stdout lock for the whole text.
  support::write_whole(line);
}

}  // namespace scheduler::log
