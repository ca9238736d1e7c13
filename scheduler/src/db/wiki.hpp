#pragma once

// Wiki storage: the row records of the wiki tables with their readers, reading one
// live page, a page's tags (list and replace), and the two listings that rebuild the
// full-text index at start-up.

#include <cstdint>
#include <optional>
#include <string>

#include "support/time.hpp"

namespace scheduler::db::wiki {

// One row of wiki_pages (live or soft-deleted; reads by key only see live ones).
struct WikiPage {
    std::string id;
    std::string project_id;
    std::string slug;
    std::string title;
    std::string body;
    std::int64_t revision_number = 0;
    std::optional<std::string> created_by;
    std::optional<std::string> updated_by;
    support::UtcTime created_at{};
    support::UtcTime updated_at{};
};

}  // namespace scheduler::db::wiki
