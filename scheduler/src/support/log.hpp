#pragma once

// Process-wide structured logger: one JSON object per line on standard output,
// keys "timestamp", "level", "fields" ("message" first, then the event's fields
// in the order given), "target". The level filter is set once at start-up from
// LOOMWRIGHT_LOG (comma-separated items, each a level or target=level; the
// longest matching target prefix wins; unset or invalid means info).
// Levels are trace, debug, info, warn, error and off, in any letter case. A
// bare level covers the targets that no item names; when only targets are
// named, every other target is silent ("scheduler::db=debug" logs nothing of
// `loomwright`).
//
//   log::info("scheduler::db::migrations", "migrations applied", {{"count", 3}});

#include <initializer_list>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace scheduler::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// One structured field of a log event. Written in the order given.
using Field = std::pair<std::string_view, nlohmann::json>;
using Fields = std::initializer_list<Field>;

// Installs the filter from the value of LOOMWRIGHT_LOG (nullptr: unset).
// Safe to call once before any other thread logs; before it runs the filter is "info".
void init(const char* filter_spec);

// Whether an event at this level for this target passes the filter. Cheap.
bool enabled(Level level, std::string_view target);

// Writes one event if it passes the filter. Thread-safe; a line is never interleaved.
void write(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void trace(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Error, t, m, f); }

}  // namespace scheduler::log
